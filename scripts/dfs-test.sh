#!/usr/bin/env bash
# scripts/dfs-test.sh [BUILD]: one table shared by two machines through
# GlusterFS, on this machine alone. A server (glusterd and a one-brick volume
# in a temporary folder) runs in a network namespace of its own; the first
# client mounts the volume from inside that namespace, the second from
# another namespace joined to it by a veth pair, so its traffic crosses a
# link that can be cut. Both mounts stay visible here (nsenter --net keeps
# this mount namespace). Then:
#   1. the family lock across the mounts: a holder on one, a refused
#      attempt on the other, a granted one after the holder let go;
#   2. clasoak for SOAK_SECONDS (default 60) with half its workers on each
#      mount: nothing lost, no strays, every key sound;
#   3. cla check through both mounts;
#   4. a partition: the link is cut while a client on the second mount holds
#      the lock; the other client gets the lock once the server has dropped
#      the lost one and adds records; the cut-off client's writes fail, also
#      after the link is back; both mounts check clean and find the records.
# Everything is torn down whatever happens. Traffic stays between addresses
# inside the two namespaces made here. Exit status 0 when every step passed,
# 1 when one failed, 77 when this machine cannot run the test (no FUSE, no
# network namespaces, not root), with one line saying why.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
secs=${SOAK_SECONDS:-60}
readonly SKIP=77 VOL=cladfs NS_S=cladfs-srv NS_C=cladfs-cli
readonly IP_S=10.217.15.1 IP_C=10.217.15.2 # a /30 of their own, only in the namespaces

say() { echo "dfs-test: $*"; }
skip() { say "skipped: $*"; exit $SKIP; }
die() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root (mounts and network namespaces)"

# The packages, as .ci/run installs its own (another apt may hold the lock:
# wait and retry, a bounded number of times).
need=()
for pkg in glusterfs-server glusterfs-client iproute2; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for try in 1 2 3 4 5 6; do
    apt-get update </dev/null >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" </dev/null >/dev/null && break
    [ "$try" = 6 ] && die "cannot install ${need[*]}"
    sleep 10
  done
fi

{ [ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null; } || skip "FUSE is not available (/dev/fuse)"
probe=cladfs-probe-$$
ip netns add "$probe" 2>/dev/null || skip "network namespaces are not available"
ip netns del "$probe"
if pgrep -x glusterd >/dev/null; then die "another glusterd is running on this machine"; fi

for t in clasoak cladfs; do
  [ -x "$build/tests/soak/$t" ] || die "$build/tests/soak/$t is missing (build the tests first)"
done
[ -x "$build/tools/cla/cla" ] || die "$build/tools/cla/cla is missing"
soak=$build/tests/soak/clasoak
dfs=$build/tests/soak/cladfs
cla=$build/tools/cla/cla

tmp=$(mktemp -d "${TMPDIR:-/tmp}/cladfs.XXXXXX")
m1=$tmp/m1 m2=$tmp/m2
holder=

teardown() {
  set +e
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  ip -n $NS_C link set cladfs-c up 2>/dev/null # a cut link would hang the unmount
  for m in "$m1" "$m2" "$tmp/m3"; do
    mountpoint -q "$m" && { timeout 20 umount "$m" || umount -l "$m"; }
  done
  if [ -f "$tmp/glusterd.pid" ]; then
    timeout 20 gluster --mode=script volume stop $VOL force >/dev/null 2>&1
    timeout 20 gluster --mode=script volume delete $VOL >/dev/null 2>&1
    pid=$(cat "$tmp/glusterd.pid")
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # A brick left running (a failed stop) is found by its pid file.
  for f in /var/run/gluster/vols/$VOL/*.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null && rm -f "$f"
  done
  rmdir /var/run/gluster/vols/$VOL 2>/dev/null
  ip netns del $NS_S 2>/dev/null
  ip netns del $NS_C 2>/dev/null
  rm -f /var/log/glusterfs/bricks/"$(echo "${tmp#/}" | tr / -)"-brick*.log
  rm -rf "$tmp"
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

start=$SECONDS
# -- the network: server namespace <-> client namespace over a veth pair ----
ip netns add $NS_S
ip netns add $NS_C
ip link add cladfs-s type veth peer name cladfs-c
ip link set cladfs-s netns $NS_S
ip link set cladfs-c netns $NS_C
ip -n $NS_S addr add $IP_S/30 dev cladfs-s
ip -n $NS_C addr add $IP_C/30 dev cladfs-c
for ns in $NS_S $NS_C; do ip -n $ns link set lo up; done
ip -n $NS_S link set cladfs-s up
ip -n $NS_C link set cladfs-c up

# -- the server: glusterd with its state in the temporary folder --------------
mkdir -p "$tmp/glusterd" "$tmp/brick" "$tmp/log" "$m1" "$m2"
cat >"$tmp/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $tmp/glusterd
    option transport-type socket
    option transport.socket.bind-address $IP_S
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
nsenter --net=/run/netns/$NS_S glusterd -f "$tmp/glusterd.vol" -p "$tmp/glusterd.pid" -l "$tmp/log/glusterd.log"
g() { timeout 30 gluster --mode=script "$@"; }
await 300 g volume list || die "glusterd does not answer (see $tmp/log/glusterd.log)"

brick=$IP_S:$tmp/brick/b
if ! out=$(g volume create $VOL "$brick" 2>&1); then
  case $out in
    *force*) g volume create $VOL "$brick" force >/dev/null || die "volume create (force) failed" ;;
    *) die "volume create failed: $out" ;;
  esac
fi
# The settings a shared table needs (README, "Sharing a table across
# machines"): no client-side write or read caching, and a client that lost
# its connection may not write through descriptors whose locks it lost. The
# short timeouts let the partition step finish in seconds.
for opt in "performance.write-behind off" "performance.quick-read off" "client.strict-locks on" \
  "network.ping-timeout 5" "server.tcp-user-timeout 5" "server.keepalive-time 2" \
  "server.keepalive-interval 1" "server.keepalive-count 3"; do
  # shellcheck disable=SC2086
  g volume set $VOL $opt >/dev/null || die "volume set $opt failed"
done
g volume start $VOL >/dev/null || die "volume start failed"

mount_in() { # namespace mount-point log
  timeout 30 nsenter --net="/run/netns/$1" mount -t glusterfs \
    -o "direct-io-mode=enable,log-file=$tmp/log/$3" "$IP_S:/$VOL" "$2"
}
await 100 mount_in $NS_S "$m1" m1.log || die "mounting in $NS_S failed (see $tmp/log/m1.log)"
await 100 mount_in $NS_C "$m2" m2.log || die "mounting in $NS_C failed (see $tmp/log/m2.log)"
echo probe >"$m1/probe"
[ "$(cat "$m2/probe")" = probe ] || die "the two mounts do not show the same volume"
rm -f "$m1/probe"
say "volume up, mounted at $m1 and (across the veth link) $m2 in $((SECONDS - start)) s"

# -- 1. the family lock across the mounts ------------------------------------
mkdir "$m1/lock"
"$dfs" make "$m1/lock"
timeout 60 "$dfs" lock "$m1/lock/soak.dat" "$tmp/held" "$tmp/go" &
holder=$!
await 300 test -e "$tmp/held" || die "the holder did not get the lock"
if timeout 30 "$dfs" trylock "$m2/lock/soak.dat"; then die "the lock held through $m1 was granted through $m2"; fi
touch "$tmp/go"
wait "$holder" || die "the holder failed to unlock"
holder=
timeout 30 "$dfs" trylock "$m2/lock/soak.dat" || die "the lock was refused after the holder let go"
say "lock: held through one mount, refused through the other, granted once released"

# -- 2. the soak split across both mounts -------------------------------------
mkdir "$m1/soak"
t0=$SECONDS
out=$(timeout $((secs + 120)) "$soak" "$m1/soak" "$secs" 8 "$m2/soak") || die "soak: $out"
ops=$(sed -n 's/.*s, \([0-9]*\) operations.*/\1/p' <<<"$out")
say "$out"
say "soak: $((ops / secs)) operations per second through the two clients ($((SECONDS - t0)) s)"

# -- 3. cla check through both mounts -----------------------------------------
for m in "$m1" "$m2"; do
  timeout 120 "$cla" check "$m/soak/soak.dat" >"$tmp/check.out" 2>&1 || {
    cat "$tmp/check.out"
    die "cla check through $m"
  }
done
say "cla check: clean through both mounts"

# -- the mount check: quiet on these mounts, a warning on one without
# direct-io-mode=enable (a third mount, for this step only)
for m in "$m1" "$m2"; do
  timeout 60 "$cla" info "$m/soak/soak.dat" >/dev/null 2>"$tmp/info.err" || die "cla info through $m"
  [ ! -s "$tmp/info.err" ] || die "cla info warned about a safe mount: $(cat "$tmp/info.err")"
done
mkdir "$tmp/m3"
timeout 30 nsenter --net=/run/netns/$NS_S mount -t glusterfs -o "log-file=$tmp/log/m3.log" "$IP_S:/$VOL" "$tmp/m3" ||
  die "the third mount failed"
timeout 60 "$cla" info "$tmp/m3/soak/soak.dat" >/dev/null 2>"$tmp/info.err" || true
timeout 20 umount "$tmp/m3" || umount -l "$tmp/m3"
grep -q "mounted without direct-io-mode=enable" "$tmp/info.err" || die "no warning for a mount without direct-io-mode: $(cat "$tmp/info.err")"
say "mount check: $(cat "$tmp/info.err")"

# -- 4. the partition ---------------------------------------------------------
rm -f "$tmp/held" "$tmp/go"
timeout 200 "$dfs" lock "$m2/soak/soak.dat" "$tmp/held" "$tmp/go" write "$tmp/go2" >"$tmp/hold.out" 2>&1 &
holder=$!
await 300 test -e "$tmp/held" || die "the client on $m2 did not get the lock"
ip -n $NS_C link set cladfs-c down
touch "$tmp/go"
t0=$SECONDS
timeout 150 "$dfs" add "$m1/soak/soak.dat" 20 || die "the other client could not add while $m2 was cut off"
say "partition: the other client got the lock $((SECONDS - t0)) s after the cut and added 20 records"
ip -n $NS_C link set cladfs-c up
await 300 timeout 2 stat "$m2/soak/soak.dat" || die "$m2 did not come back after the link"
touch "$tmp/go2"
hold_rc=0
wait "$holder" || hold_rc=$?
holder=
sed 's/^/  /' "$tmp/hold.out"
[ $hold_rc = 0 ] || die "the cut-off client's writes were not all refused (status $hold_rc)"
for m in "$m1" "$m2"; do
  timeout 120 "$cla" check "$m/soak/soak.dat" >"$tmp/check.out" 2>&1 || {
    cat "$tmp/check.out"
    die "cla check through $m after the partition"
  }
  timeout 60 "$dfs" verify "$m/soak/soak.dat" 20 >/dev/null || die "records added during the partition missing through $m"
done
say "partition: the cut-off client's writes failed, the table checks clean through both mounts"
say "passed in $((SECONDS - start)) s"
