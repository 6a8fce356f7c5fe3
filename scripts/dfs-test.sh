#!/usr/bin/env bash
# scripts/dfs-test.sh [BUILD]: one table shared by two machines through
# GlusterFS, on this machine alone: two clients of one volume, the second
# across a veth link that can be cut (scripts/dfs-lib.sh). Then:
#   1. the family lock across the mounts: a holder on one, a refused
#      attempt on the other, a granted one after the holder let go;
#   2. clasoak for SOAK_SECONDS (default 60) with half its workers on each
#      mount: nothing lost, no strays, every key sound;
#   3. cla check through both mounts, and cla info quiet on them but warning
#      about a third mount made without direct-io-mode=enable;
#   4. a writer on the first mount killed (SIGKILL) at a write of a
#      transaction's commit, in each of DFS_KILLS rounds (default 8), and the
#      next program on the second mount locks the table and recovers it:
#      every committed record there through every key, nothing of a killed
#      transaction unless its commit had returned, key_verify and cla check
#      clean through both mounts;
#   5. a partition: the link is cut while a client on the second mount holds
#      the lock; the other client gets the lock once the server has dropped
#      the lost one and adds records; the cut-off client's writes fail, also
#      after the link is back; both mounts check clean and find the records.
# Everything is torn down whatever happens. Exit status 0 when every step
# passed, 1 when one failed, 77 when this machine cannot run the test (no
# FUSE, no network namespaces, not root, a glusterd of its own running),
# with one line saying why.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
secs=${SOAK_SECONDS:-60}

say() { echo "dfs-test: $*"; }
skip() { say "skipped: $*"; exit 77; }
die() { say "FAILED: $*"; exit 1; }
# shellcheck source=scripts/dfs-lib.sh
. scripts/dfs-lib.sh

dfs_prepare
for t in clasoak cladfs; do
  [ -x "$build/tests/soak/$t" ] || die "$build/tests/soak/$t is missing (build the tests first)"
done
[ -x "$build/tools/cla/cla" ] || die "$build/tools/cla/cla is missing"
soak=$build/tests/soak/clasoak
dfs=$build/tests/soak/cladfs
cla=$build/tools/cla/cla

# The long steps run in sessions of their own, in the background, so that a
# signal reaches the trap at once (wait returns) and teardown ends each of
# them with all its processes (clasoak's workers) by its process group.
spawned=()
spawn() {
  setsid "$@" &
  spawned+=($!)
}
teardown() {
  set +e
  local p
  for p in "${spawned[@]}"; do kill -- -"$p" 2>/dev/null; done
  dfs_down
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

start=$SECONDS
dfs_up
tmp=$dfs_tmp
say "volume up, mounted at $m1 and (across the veth link) $m2 in $((SECONDS - start)) s"

# -- 1. the family lock across the mounts ------------------------------------
mkdir "$m1/lock"
"$dfs" make "$m1/lock"
spawn timeout 60 "$dfs" lock "$m1/lock/soak.dat" "$tmp/held" "$tmp/go"
holder=$!
await 300 test -e "$tmp/held" || die "the holder did not get the lock"
if timeout 30 "$dfs" trylock "$m2/lock/soak.dat"; then die "the lock held through $m1 was granted through $m2"; fi
touch "$tmp/go"
wait "$holder" || die "the holder failed to unlock"
timeout 30 "$dfs" trylock "$m2/lock/soak.dat" || die "the lock was refused after the holder let go"
say "lock: held through one mount, refused through the other, granted once released"

# -- 2. the soak split across both mounts -------------------------------------
mkdir "$m1/soak"
t0=$SECONDS
spawn timeout $((secs + 120)) "$soak" "$m1/soak" "$secs" 8 "$m2/soak" >"$tmp/soak.out" 2>&1
wait $! || die "soak: $(cat "$tmp/soak.out")"
out=$(cat "$tmp/soak.out")
ops=$(sed -n 's/.*s, \([0-9]*\) operations.*/\1/p' <<<"$out")
say "$out"
say "soak: $((ops / secs)) operations per second through the two clients ($((SECONDS - t0)) s)"

# cla check of TABLE (a path inside the volume) through one mount, or dies
# with its report and WHEN.
check_through() { # mount table when
  timeout 120 "$cla" check "$1/$2" >"$tmp/check.out" 2>&1 || {
    cat "$tmp/check.out"
    die "cla check through $1${3:+ $3}"
  }
}

# -- 3. cla check through both mounts -----------------------------------------
for m in "$m1" "$m2"; do check_through "$m" soak/soak.dat; done
say "cla check: clean through both mounts"

# -- the mount check: quiet on these mounts, a warning on one without
# direct-io-mode=enable (a third mount, for this step only)
for m in "$m1" "$m2"; do
  timeout 60 "$cla" info "$m/soak/soak.dat" >/dev/null 2>"$tmp/info.err" || die "cla info through $m"
  [ ! -s "$tmp/info.err" ] || die "cla info warned about a safe mount: $(cat "$tmp/info.err")"
done
mkdir "$tmp/m3"
dfs_mount $DFS_NS_S "$tmp/m3" m3.log || die "the third mount failed"
timeout 60 "$cla" info "$tmp/m3/soak/soak.dat" >/dev/null 2>"$tmp/info.err" || true
timeout 20 umount "$tmp/m3" || umount -l "$tmp/m3"
grep -q "mounted without direct-io-mode=enable" "$tmp/info.err" || die "no warning for a mount without direct-io-mode: $(cat "$tmp/info.err")"
say "mount check: $(cat "$tmp/info.err")"

# -- 4. a writer killed mid-transaction on one client, recovery on the other --
mkdir "$m1/kill"
"$dfs" make "$m1/kill"
t0=$SECONDS
kills=${DFS_KILLS:-8}
for round in $(seq "$kills"); do
  # A seed of its own each round (the kill point, the transactions' sizes);
  # its thousands keep the rounds' record numbers apart.
  seed=$((round * 1000 + RANDOM % 1000)) wrc=0
  # (in a subshell that reports the kill to /dev/null, not to this output)
  (timeout 120 "$dfs" txn "$m1/kill/soak.dat" "$tmp/kill.log" "$seed" >"$tmp/txn.out" 2>&1; exit $?) 2>/dev/null || wrc=$?
  [ $wrc = 137 ] || die "kill round $round (seed $seed): the writer was not killed mid-transaction (status $wrc): $(cat "$tmp/txn.out")"
  timeout 120 "$dfs" recover "$m2/kill/soak.dat" "$tmp/kill.log" >"$tmp/recover.out" 2>&1 || {
    cat "$tmp/recover.out"
    die "kill round $round (seed $seed): the recovery through $m2 did not give back exactly the committed transactions"
  }
  say "kill round $round (seed $seed): $(cat "$tmp/recover.out")"
done
for m in "$m1" "$m2"; do check_through "$m" kill/soak.dat "after the kills"; done
say "kills: $kills writers killed through $m1, each recovered through $m2, cla check clean through both ($((SECONDS - t0)) s)"

# -- 5. the partition ---------------------------------------------------------
rm -f "$tmp/held" "$tmp/go"
spawn timeout 200 "$dfs" lock "$m2/soak/soak.dat" "$tmp/held" "$tmp/go" write "$tmp/go2" >"$tmp/hold.out" 2>&1
holder=$!
await 300 test -e "$tmp/held" || die "the client on $m2 did not get the lock"
dfs_cut
touch "$tmp/go"
t0=$SECONDS
spawn timeout 150 "$dfs" add "$m1/soak/soak.dat" 20
wait $! || die "the other client could not add while $m2 was cut off"
say "partition: the other client got the lock $((SECONDS - t0)) s after the cut and added 20 records"
dfs_heal
await 300 timeout 2 stat "$m2/soak/soak.dat" || die "$m2 did not come back after the link"
touch "$tmp/go2"
hold_rc=0
wait "$holder" || hold_rc=$?
sed 's/^/  /' "$tmp/hold.out"
[ $hold_rc = 0 ] || die "the cut-off client's writes were not all refused (status $hold_rc)"
for m in "$m1" "$m2"; do
  check_through "$m" soak/soak.dat "after the partition"
  timeout 60 "$dfs" verify "$m/soak/soak.dat" 20 >/dev/null || die "records added during the partition missing through $m"
done
say "partition: the cut-off client's writes failed, the table checks clean through both mounts"
say "passed in $((SECONDS - start)) s"
