# shellcheck shell=bash
# scripts/dfs-lib.sh: two GlusterFS clients of one volume on this machine,
# for scripts/dfs-test.sh and bench/dfs.sh (sourced, not run).
#
# A server (glusterd and a one-brick volume in a temporary folder) runs in a
# network namespace of its own; the first client mounts the volume from
# inside that namespace, the second from another namespace joined to it by a
# veth pair, so its traffic crosses a link that can be cut (dfs_cut,
# dfs_heal). Both mounts stay visible here: nsenter --net changes the
# network namespace only. Traffic stays between the addresses of the two
# namespaces made here.
#
# The caller defines say, skip (ends with status 77) and die (status 1),
# calls dfs_prepare, sets "trap dfs_down EXIT", and calls dfs_up; then
# $dfs_tmp is the temporary folder and $m1, $m2 are the two mounts.

readonly DFS_VOL=cladfs DFS_NS_S=cladfs-srv DFS_NS_C=cladfs-cli
readonly DFS_IP_S=10.217.15.1 DFS_IP_C=10.217.15.2 # a /30 of their own, only in the namespaces
dfs_tmp='' m1='' m2=''

# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

dfs_gluster() { timeout 30 gluster --mode=script "$@"; }

# Root, the packages (installed as .ci/run installs its own; another apt may
# hold the lock: wait and retry a bounded number of times), FUSE, network
# namespaces, and no glusterd of someone else's; skip (77) without them.
dfs_prepare() {
  [ "$(id -u)" = 0 ] || skip "needs root (mounts and network namespaces)"
  local need=() pkg try
  for pkg in glusterfs-server glusterfs-client iproute2; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    for try in 1 2 3 4 5 6; do
      apt-get update </dev/null >/dev/null &&
        apt-get install -y --no-install-recommends "${need[@]}" </dev/null >/dev/null && break
      [ "$try" = 6 ] && die "cannot install ${need[*]}"
      sleep 10
    done
  fi
  { [ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null; } || skip "FUSE is not available (/dev/fuse)"
  local probe=cladfs-probe-$$
  ip netns add "$probe" 2>/dev/null || skip "network namespaces are not available"
  ip netns del "$probe"
  # One glusterd a machine: the gluster command finds it by a fixed socket.
  if grep -sqx glusterd /proc/[0-9]*/comm; then skip "another glusterd is running on this machine"; fi
}

dfs_mount() { # namespace mount-point log-name [extra options]
  timeout 30 nsenter --net="/run/netns/$1" mount -t glusterfs \
    -o "${4:+$4,}log-file=$dfs_tmp/log/$3" "$DFS_IP_S:/$DFS_VOL" "$2"
}

dfs_up() {
  dfs_tmp=$(mktemp -d "${TMPDIR:-/tmp}/cladfs.XXXXXX")
  m1=$dfs_tmp/m1 m2=$dfs_tmp/m2
  # -- the network: server namespace <-> client namespace over a veth pair
  ip netns add $DFS_NS_S
  ip netns add $DFS_NS_C
  ip link add cladfs-s type veth peer name cladfs-c
  ip link set cladfs-s netns $DFS_NS_S
  ip link set cladfs-c netns $DFS_NS_C
  ip -n $DFS_NS_S addr add $DFS_IP_S/30 dev cladfs-s
  ip -n $DFS_NS_C addr add $DFS_IP_C/30 dev cladfs-c
  local ns
  for ns in $DFS_NS_S $DFS_NS_C; do ip -n "$ns" link set lo up; done
  ip -n $DFS_NS_S link set cladfs-s up
  ip -n $DFS_NS_C link set cladfs-c up

  # -- the server: glusterd with its state in the temporary folder
  mkdir -p "$dfs_tmp/glusterd" "$dfs_tmp/brick" "$dfs_tmp/log" "$m1" "$m2"
  cat >"$dfs_tmp/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dfs_tmp/glusterd
    option transport-type socket
    option transport.socket.bind-address $DFS_IP_S
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  nsenter --net=/run/netns/$DFS_NS_S glusterd -f "$dfs_tmp/glusterd.vol" -p "$dfs_tmp/glusterd.pid" \
    -l "$dfs_tmp/log/glusterd.log"
  await 300 dfs_gluster volume list || die "glusterd does not answer (see $dfs_tmp/log/glusterd.log)"

  local brick=$DFS_IP_S:$dfs_tmp/brick/b out opt
  if ! out=$(dfs_gluster volume create $DFS_VOL "$brick" 2>&1); then
    case $out in
      *force*) dfs_gluster volume create $DFS_VOL "$brick" force >/dev/null || die "volume create (force) failed" ;;
      *) die "volume create failed: $out" ;;
    esac
  fi
  # The settings a shared table needs (docs/sharing.md, "Sharing a table across
  # machines"): no client-side write, read or file-length caching (with
  # stat-prefetch on, the second client saw a killed writer's key files at
  # old lengths and refused the journal), and a client that lost
  # its connection may not write through descriptors whose locks it lost.
  # The short timeouts let a lost client's lock go in seconds.
  # To show what each missing setting does to a shared table (docs/sharing.md),
  # DFS_UNSAFE=defaults leaves volume and mounts at GlusterFS's defaults,
  # =mounts leaves out direct-io-mode only, =locks client.strict-locks only.
  local unsafe=${DFS_UNSAFE:-none}
  local safe=("performance.write-behind off" "performance.quick-read off" "performance.stat-prefetch off")
  [ "$unsafe" = locks ] || safe+=("client.strict-locks on")
  safe+=("network.ping-timeout 5" "server.tcp-user-timeout 5" "server.keepalive-time 2"
    "server.keepalive-interval 1" "server.keepalive-count 3")
  [ "$unsafe" = defaults ] && safe=()
  for opt in "${safe[@]}"; do
    # shellcheck disable=SC2086
    dfs_gluster volume set $DFS_VOL $opt >/dev/null || die "volume set $opt failed"
  done
  dfs_gluster volume start $DFS_VOL >/dev/null || die "volume start failed"

  local dio=direct-io-mode=enable
  case $unsafe in defaults | mounts) dio= ;; esac
  await 100 dfs_mount $DFS_NS_S "$m1" m1.log $dio || die "mounting in $DFS_NS_S failed (see $dfs_tmp/log/m1.log)"
  await 100 dfs_mount $DFS_NS_C "$m2" m2.log $dio || die "mounting in $DFS_NS_C failed (see $dfs_tmp/log/m2.log)"
  echo probe >"$m1/probe"
  [ "$(cat "$m2/probe")" = probe ] || die "the two mounts do not show the same volume"
  rm -f "$m1/probe"
}

# Cuts and restores the second client's link.
dfs_cut() { ip -n $DFS_NS_C link set cladfs-c down; }
dfs_heal() { ip -n $DFS_NS_C link set cladfs-c up; }

# Tears down whatever dfs_up got to; safe to call at any point.
dfs_down() {
  set +e
  [ -n "$dfs_tmp" ] || return 0
  dfs_heal 2>/dev/null # a cut link would hang the unmount
  local m f pid
  for m in "$dfs_tmp"/m*; do
    grep -q " $m fuse" /proc/self/mounts && { timeout 20 umount "$m" || umount -l "$m"; }
  done
  if [ -f "$dfs_tmp/glusterd.pid" ]; then
    timeout 20 gluster --mode=script volume stop $DFS_VOL force >/dev/null 2>&1
    timeout 20 gluster --mode=script volume delete $DFS_VOL >/dev/null 2>&1
    pid=$(cat "$dfs_tmp/glusterd.pid")
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # A brick left running (a failed stop) is found by its pid file.
  for f in "/var/run/gluster/vols/$DFS_VOL"/*.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null && rm -f "$f"
  done
  rmdir /var/run/gluster/vols/$DFS_VOL 2>/dev/null
  ip netns del $DFS_NS_S 2>/dev/null
  ip netns del $DFS_NS_C 2>/dev/null
  rm -f /var/log/glusterfs/bricks/"$(echo "${dfs_tmp#/}" | tr / -)"-brick*.log
  rm -rf "$dfs_tmp"
  dfs_tmp=
}
