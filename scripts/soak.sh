#!/usr/bin/env bash
# scripts/soak.sh SECONDS [PROCS [EVERY]]: builds clasoak and runs PROCS
# (default 8) processes on one table for SECONDS seconds in a fresh temporary
# folder, then checks that nothing was lost (see tests/soak/soak.cpp). With
# EVERY, one more process runs `cla rebuild` and `cla check` on the table
# every EVERY seconds meanwhile. Not part of the default test run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
procs=${2:-8}
every=${3:-}
build=${SOAK_BUILD:-build/dev}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target clasoak ${every:+cla} >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/clasoak.XXXXXX")
trap 'rm -rf "$dir"' EXIT
if [ -n "$every" ]; then
  "$build/tests/soak/clasoak" "$dir" "$secs" "$procs" "$PWD/$build/tools/cla/cla" "$every"
else
  "$build/tests/soak/clasoak" "$dir" "$secs" "$procs"
fi
