#!/usr/bin/env bash
# bench/dfs.sh [BUILD] [SECONDS] [PROCS]: clasoak's throughput in a local
# folder, through one GlusterFS client, and through two (half the workers
# on each, the second client across a veth link; scripts/dfs-lib.sh), with
# the system calls each kind of operation makes. Over a network file system
# every call is a round trip, so calls per operation are the cost. Needs
# root, FUSE and network namespaces, and a build with the tests (clasoak):
#   bash bench/dfs.sh build/dev 30 8
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
secs=${2:-30}
procs=${3:-8}
soak=$build/tests/soak/clasoak

say() { echo "dfs-bench: $*"; }
skip() { say "skipped: $*"; exit 77; }
die() { say "FAILED: $*"; exit 1; }
# shellcheck source=scripts/dfs-lib.sh
. scripts/dfs-lib.sh

[ -x "$soak" ] || die "$soak is missing (build the tests first)"
dfs_prepare
local_dir=
trap 'rm -rf "$local_dir"; dfs_down' EXIT
dfs_up

run() { # label folder [second folder]
  local out ops
  mkdir -p "$2"
  out=$(timeout $((secs + 300)) "$soak" "$2" "$secs" "$procs" ${3:+"$3"}) || die "$1: $out"
  ops=$(sed -n 's/.*s, \([0-9]*\) operations.*/\1/p' <<<"$out" | head -1)
  printf '%-22s %10d ops/s   %s\n' "$1" $((ops / secs)) "$(sed -n 's/^soak: system calls per operation //p' <<<"$out")"
}

local_dir=$(mktemp -d "${TMPDIR:-/tmp}/cladfs-local.XXXXXX")
echo "$procs processes, $secs s each; calls as pread/pwrite/fcntl/other (stat, fstat, fsync) per operation"
run "local folder" "$local_dir/t"
run "one GlusterFS client" "$m1/one"
run "two GlusterFS clients" "$m1/two" "$m2/two"
