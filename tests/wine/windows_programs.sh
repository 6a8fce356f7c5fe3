#!/usr/bin/env bash
# The Windows programs under Wine, beside the Linux ones:
#  1. the same output, byte for byte, and the same exit status, on the same
#     sample tables: datinfo, keytree, keycheck, cla info, cla export (CSV
#     and JSON lines), also for a folder whose name has national letters;
#  2. several isamtest.exe adding to one table at once: nothing lost;
#  3. Linux isamtest and Windows isamtest.exe adding to one table in one
#     folder at once, each with its own system's locks: nothing lost; and
#     cla.exe rebuild run again and again while isamtest.exe add: nothing
#     lost either;
#  4. cla rebuild and cla.exe rebuild on two copies of one table: the same
#     key files, byte for byte, and nothing else left in the folder; a
#     cla.exe rebuild killed part-way leaves no scratch file.
# Run by scripts/wine-test.sh, which sets up Wine (WINEPREFIX, WINEDEBUG):
#   bash tests/wine/windows_programs.sh WINDOWS_BUILD LINUX_BUILD
# Every program runs under `timeout`: one that hangs is killed and reported
# (status 124), and the run goes on to its end.
set -euo pipefail
win=$(cd "${1:?usage: windows_programs.sh WINDOWS_BUILD LINUX_BUILD}" && pwd)
lin=$(cd "${2:?usage: windows_programs.sh WINDOWS_BUILD LINUX_BUILD}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

linux_tool() { # NAME -> path of the Linux program
  case $1 in
    isamtest) echo "$lin/demo/isamtest" ;;
    *) echo "$lin/tools/$1/$1" ;;
  esac
}
windows_tool() { # NAME -> path of the Windows program
  case $1 in
    isamtest) echo "$win/demo/isamtest.exe" ;;
    *) echo "$win/tools/$1/$1.exe" ;;
  esac
}

# same DIR TOOL ARGS...: runs both programs in DIR with empty input and
# compares standard output and exit status.
same() {
  local dir=$1 tool=$2
  shift 2
  local l_rc=0 w_rc=0
  (cd "$dir" && timeout -k 10 120 "$(linux_tool "$tool")" "$@" </dev/null >"$work/linux.out" 2>"$work/linux.err") ||
    l_rc=$?
  (cd "$dir" && timeout -k 10 120 wine "$(windows_tool "$tool")" "$@" </dev/null >"$work/windows.out" \
    2>"$work/windows.err") || w_rc=$?
  if [ "$l_rc" = 124 ] || [ "$w_rc" = 124 ]; then
    fail "$tool $*: did not end within 120 s (status $l_rc on Linux, $w_rc on Windows)"
  elif ! cmp -s "$work/linux.out" "$work/windows.out"; then
    fail "$tool $*: the outputs differ"
    diff <(od -c "$work/linux.out") <(od -c "$work/windows.out") | head -20 >&2 || true
  elif [ "$l_rc" != "$w_rc" ]; then
    fail "$tool $*: exit status $l_rc on Linux, $w_rc on Windows"
  else
    echo "same: $tool $* ($(wc -c <"$work/linux.out") bytes, status $l_rc)"
  fi
}

# ---- 1. byte-identical output ------------------------------------------
# cla names the file system a table lies on: both read one sample mount
# table, in which the work folder's device (Linux) and device 0:0 (Windows,
# which has no mount table) are the same ext4 file system.
export CLA_MOUNTINFO=$work/mountinfo
printf '28 1 %s / / rw,relatime - ext4 /dev/sample rw\n29 1 0:0 / / rw,relatime - ext4 /dev/sample rw\n' \
  "$(stat -c '%Hd:%Ld' "$work")" >"$CLA_MOUNTINFO"
sample=$work/sample
"$lin/tools/mksample/mksample" "$sample" >/dev/null
national="$work/Tabellen-Zürich-Ærø"
mkdir -p "$national"
cp "$sample"/* "$national/"

for dir in "$sample" "$national"; do
  same "$dir" datinfo orders.dat
  same "$dir" datinfo tst.dat
  for k in orders.k01 orders.k02 tst.k01; do
    [ -f "$dir/$k" ] && same "$dir" keytree "$k"
  done
  same "$dir" keycheck orders.dat
  same "$dir" cla info orders.dat
  same "$dir" cla info orders.dat --json
  same "$dir" cla export orders.dat --format csv
  same "$dir" cla export orders.dat --format jsonl
done
# the name with national letters as the programs' argument, not only the folder
same "$work" datinfo "$(basename "$national")/orders.dat"
same "$work" cla info "$(basename "$national")/orders.dat"
# failures end alike
same "$sample" datinfo missing.dat
same "$sample" keytree missing.k01
same "$sample" cla info missing.dat

# ---- 2 and 3. several writers at once ----------------------------------
records() { # the table's live records, read by the Linux cla
  timeout -k 10 60 "$(linux_tool cla)" info "$1/tst.dat" --json | sed -n 's/^ *"live": \([0-9]*\),*$/\1/p'
}

# writers DIR COUNT NWIN LINUX_COUNT: NWIN isamtest.exe at once, each adding
# COUNT - 1 records to DIR/tst.dat; with LINUX_COUNT > 0 the Linux isamtest
# adds LINUX_COUNT - 1 records again and again for as long as any Windows
# writer runs. Then every process must have succeeded, the table must hold
# every record, the keys must agree with the records (keycheck and cla
# check, the Linux programs), and the writers must really have overlapped:
# all Windows writers alive once the table had grown, and Linux runs made
# while Windows writers were adding. With REBUILDS 1, cla.exe rebuild runs
# again and again instead, while the writers hold the table open and add.
writers() {
  local dir=$1 count=$2 nwin=$3 lcount=$4 rebuilds=${5:-0}
  local before pids=() i ok=1
  before=$(records "$dir")
  for ((i = 0; i < nwin; i++)); do
    (cd "$dir" && echo "$count" | timeout -k 10 600 wine "$(windows_tool isamtest)" >/dev/null 2>"$work/writer$i.err") &
    pids+=($!)
  done
  local linux_runs=0 linux_during=0 all_alive_growing=0 alive n rebuilt=0
  while :; do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -eq 0 ] && break
    n=$(records "$dir")
    [ "$alive" -eq "$nwin" ] && [ "${n:-0}" -gt "$before" ] && all_alive_growing=1
    if [ "$lcount" -gt 0 ]; then
      if ! (cd "$dir" && echo "$lcount" | timeout -k 10 120 "$(linux_tool isamtest)" >/dev/null 2>"$work/linux.err"); then
        fail "Linux isamtest failed: $(tr '\n' ' ' <"$work/linux.err")"
        ok=0
        break
      fi
      linux_runs=$((linux_runs + 1))
      [ "${n:-0}" -gt "$before" ] && linux_during=$((linux_during + 1))
    elif [ "$rebuilds" = 1 ]; then
      if ! (cd "$dir" && timeout -k 10 300 wine "$(windows_tool cla)" rebuild tst.dat </dev/null >/dev/null 2>"$work/rebuild.err"); then
        fail "cla.exe rebuild beside the writers failed: $(tr '\n' ' ' <"$work/rebuild.err")"
        ok=0
        break
      fi
      [ "${n:-0}" -gt "$before" ] && rebuilt=$((rebuilt + 1))
    else
      sleep 0.05
    fi
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      fail "isamtest.exe $i failed: $(tr '\n' ' ' <"$work/writer$i.err")"
      ok=0
    fi
  done
  local what="$nwin isamtest.exe" want got
  [ "$lcount" -gt 0 ] && what="$what and $linux_runs Linux isamtest runs ($linux_during while Windows writers were adding)"
  [ "$rebuilds" = 1 ] && what="$what and $rebuilt cla.exe rebuilds while they were adding"
  want=$((before + nwin * (count - 1) + linux_runs * (lcount - 1)))
  got=$(records "$dir")
  if [ "$got" != "$want" ]; then
    fail "$what: $got records in the table, $want expected"
    ok=0
  fi
  if ! (cd "$dir" && timeout -k 10 120 "$(linux_tool cla)" check tst.dat >"$work/check.out" 2>&1); then
    fail "$what: cla check: $(cat "$work/check.out")"
    ok=0
  fi
  if ! (cd "$dir" && timeout -k 10 120 "$(linux_tool keycheck)" tst.dat </dev/null >"$work/keycheck.out" 2>&1); then
    fail "$what: keycheck: $(cat "$work/keycheck.out")"
    ok=0
  fi
  if [ "$nwin" -gt 1 ] && [ "$all_alive_growing" = 0 ]; then
    fail "$what: the Windows writers did not overlap; raise the count"
    ok=0
  fi
  if [ "$lcount" -gt 0 ] && [ "$linux_during" -lt 3 ]; then
    fail "$what: too few Linux runs overlapped the Windows writers"
    ok=0
  fi
  if [ "$rebuilds" = 1 ] && [ "$rebuilt" -lt 3 ]; then
    fail "$what: too few rebuilds overlapped the writers"
    ok=0
  fi
  [ "$ok" = 1 ] && echo "writers, $what: $got records, every one in its key, nothing lost"
  return 0
}

multi=$work/multi
mkdir -p "$multi"
cp "$sample"/tst.* "$multi/"
writers "$multi" 2001 4 0

mixed=$work/mixed
mkdir -p "$mixed"
cp "$sample"/tst.* "$mixed/"
writers "$mixed" 2001 2 201

rebuilding=$work/rebuilding
mkdir -p "$rebuilding"
cp "$sample"/tst.* "$rebuilding/"
writers "$rebuilding" 1001 2 0 1

# ---- 4. the same rebuilt key files ---------------------------------------
# rebuilt_alike DIR TABLE [KEYFILE]: copies DIR's files twice (KEYFILE
# removed from both, so that it is created), runs cla rebuild on one copy
# and cla.exe rebuild on the other; output, status, the folders' names and
# every key file must be the same.
rebuilt_alike() {
  local src=$1 table=$2 gone=${3:-} side l_rc=0 w_rc=0 f ok=1
  for side in linux windows; do
    rm -rf "$work/rebuild-$side"
    mkdir "$work/rebuild-$side"
    cp "$src"/* "$work/rebuild-$side/"
    [ -n "$gone" ] && rm "$work/rebuild-$side/$gone"
  done
  (cd "$work/rebuild-linux" && timeout -k 10 120 "$(linux_tool cla)" rebuild "$table" </dev/null >"$work/linux.out" 2>&1) || l_rc=$?
  (cd "$work/rebuild-windows" && timeout -k 10 120 wine "$(windows_tool cla)" rebuild "$table" </dev/null >"$work/windows.out" 2>&1) ||
    w_rc=$?
  if ! cmp -s "$work/linux.out" "$work/windows.out" || [ "$l_rc" != "$w_rc" ] || [ "$l_rc" != 0 ]; then
    fail "cla rebuild $table: status $l_rc on Linux, $w_rc on Windows; $(cat "$work/linux.out") / $(cat "$work/windows.out")"
    ok=0
  fi
  if [ "$(cd "$work/rebuild-linux" && ls -A)" != "$(cd "$work/rebuild-windows" && ls -A)" ]; then
    fail "cla rebuild $table: the folders differ: $(ls -A "$work/rebuild-windows" | tr '\n' ' ')"
    ok=0
  fi
  for f in "$work/rebuild-linux/${table%.*}".k*; do
    if ! cmp -s "$f" "$work/rebuild-windows/${f##*/}"; then
      fail "cla rebuild $table: ${f##*/} differs"
      ok=0
    fi
  done
  [ "$ok" = 1 ] && echo "same: cla rebuild $table${gone:+ ($gone created)}: $(tr '\n' ' ' <"$work/linux.out")"
  return 0
}
rebuilt_alike "$sample" orders.dat
rebuilt_alike "$national" orders.dat orders.k02
rebuilt_alike "$multi" tst.dat tst.k01

# A cla.exe rebuild killed while its scratch file is there leaves none: the
# system deletes it with the killed program's handles. 100,000 records, so
# that the scratch file is there long enough to be seen.
killed=$work/killed
mkdir -p "$killed"
cp "$sample"/tst.* "$killed/"
for i in 1 2 3 4 5; do (cd "$killed" && echo 20001 | timeout -k 10 300 "$(linux_tool isamtest)" >/dev/null 2>"$work/linux.err"); done
seen=0
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  (cd "$killed" && exec wine "$(windows_tool cla)" rebuild tst.dat >/dev/null 2>&1) &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    if compgen -G "$killed/*.tmp" >/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  [ "$rc" = 137 ] && seen=$((seen + 1)) # killed before it ended
  [ "$seen" -ge 2 ] && break
done
sleep 0.5 # the killed program's handles are closed by Wine's server
if [ "$seen" = 0 ]; then
  echo "cla.exe rebuild killed: its scratch file was never seen in time; not checked" >&2
elif compgen -G "$killed/*.tmp" >/dev/null; then
  fail "cla.exe rebuild killed $seen times: scratch files left: $(ls "$killed" | tr '\n' ' ')"
elif ! (cd "$killed" && timeout -k 10 300 wine "$(windows_tool cla)" rebuild tst.dat >/dev/null 2>&1 &&
  timeout -k 10 120 "$(linux_tool cla)" check tst.dat >/dev/null 2>&1); then
  fail "cla.exe rebuild after $seen kills: the table does not rebuild and check clean"
else
  echo "cla.exe rebuild killed $seen times while its scratch file was there: none left, rebuilt clean after"
fi

if [ "$failures" -gt 0 ]; then
  echo "windows_programs.sh: $failures failures" >&2
  exit 1
fi
echo "windows_programs.sh: all passed"
