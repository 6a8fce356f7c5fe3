#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows with mingw-w64 and tests it
# under Wine, headless:
#   build/win  the programs, the zip, and the GoogleTest suite (GoogleTest
#              built from /usr/src/googletest), run under Wine by CTest;
#   then tests/wine/windows_programs.sh: the .exe programs against the Linux
#   ones (byte-identical output), several isamtest.exe on one table, and
#   Linux and Windows writers on one table at once.
# Usage: bash scripts/wine-test.sh [LINUX_BUILD]   (default build/werror,
# which scripts/test.sh leaves). Wine gets a prefix of its own in a
# temporary folder, removed at the end; no display is needed.
#
# Wine's server and its service programs are started here, once, with their
# output on /dev/null, and kept up until the end. Left to themselves, the
# first test program to run would start them, they would keep that test's
# output pipe open for as long as they live, and CTest, which waits for the
# pipe to close, would count that test (and its slot) as running until the
# server went away; Debian's wineserver also ends the server the moment no
# program runs, so that the next test had to start it all again.
# The randomised runs take a quarter of their operations here
# (CLA_TEST_SCALE): under Wine every transfer costs a round trip to its
# server. Each keeps the depth of tree and the turns it was written for.
set -euo pipefail
# Wine's loader fails about one start in some thousands, at once and without
# a word under WINEDEBUG=-all ("failed to map the shared user data", with
# errors shown), when the kernel's address randomisation puts the loader's
# heap over the fixed address of Windows' shared user data page; a test, or
# a program a test runs, would then fail for nothing. Without randomisation
# (setarch -R, inherited by every program started from here) it does not
# happen. Where it is not allowed (some containers) the run goes on as it is,
# and a test that Wine did not start is run again (below).
if [ -z "${CLA_WINE_NORANDOM:-}" ] && setarch -R true 2>/dev/null; then
  export CLA_WINE_NORANDOM=1
  exec setarch -R bash "$0" "$@"
fi
if [ -n "${CLA_WINE_NORANDOM:-}" ]; then
  echo "wine-test.sh: address randomisation is off for this run (setarch -R)"
else
  echo "wine-test.sh: address randomisation cannot be turned off here; tests Wine does not start run again"
fi
cd "$(dirname "$0")/.."
linux_build=${1:-build/werror}
jobs=$(nproc 2>/dev/null || echo 2)
[ -x "$linux_build/tools/datinfo/datinfo" ] || {
  echo "wine-test.sh: no Linux build in $linux_build (run scripts/test.sh first)" >&2
  exit 1
}

tmp=$(mktemp -d /tmp/cla-wine.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEARCH=win64
# no Mono or Gecko installer dialogs; no display
export WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
# arguments and file names with national letters pass through as UTF-8
export LC_ALL=C.UTF-8
# (CLA_TEST_SCALE=1 bash scripts/wine-test.sh: the full sizes)
export CLA_TEST_SCALE=${CLA_TEST_SCALE:-0.25}
cleanup() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start=$(date +%s)
bash scripts/sqlite-source.sh build/deps/sqlite
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCLA_WERROR=ON \
  -DCLA_SQLITE_SOURCE="$PWD/build/deps/sqlite" -DCLA_GTEST_SOURCE=/usr/src/googletest >/dev/null
# The prefix is made before the build: the test list is read by running the
# test program under Wine at the end of its build. Then the server that
# stays (until it has had no program for 30 minutes, so that it ends by
# itself should this script be killed) and, through wineboot, its services.
timeout 300 wineboot --init >/dev/null 2>&1 </dev/null ||
  { echo "wine-test.sh: wineboot --init failed or did not end in 300 s (status $?)" >&2; exit 1; }
timeout 120 wineserver -w </dev/null ||
  { echo "wine-test.sh: Wine's server did not end in 120 s after wineboot (status $?)" >&2; exit 1; }
wineserver -p1800 >/dev/null 2>&1 </dev/null
timeout 300 wineboot >/dev/null 2>&1 </dev/null ||
  echo "wine-test.sh: wineboot ended with status $? (the first test will start Wine's services)" >&2
cmake --build build/win -j "$jobs"
cmake --build build/win --target zip
echo "wine-test.sh: cross build done in $(($(date +%s) - start)) s"

# Left out of the Wine run, each for its reason:
# - a key file removed while the table is open: Windows refuses the removal;
# - a full disk made with a Linux mount namespace;
# - bash completion: runs bash;
# - bytes without a character: Windows' code pages give characters to bytes
#   that iconv leaves undefined (cp1252's 0x81, ...).
left_out='^SqlModule\.AMissingKeyFileLeavesTheTableReadOnly$|^ClaTool\.BashCompletion'
left_out+='|^ClaTool\.StandardOutputOnAFullDiskIsStatus1WithAMessage$'
left_out+='|^ClaExport\.BytesWithoutACharacterAreCountedWithTheFirstPlace$'
echo "wine-test.sh: the randomised runs at CLA_TEST_SCALE=$CLA_TEST_SCALE of their sizes"
suite() { ctest --test-dir build/win --output-on-failure --timeout 600 "$@" </dev/null; }
# unstarted NAME: the test failed within a minute without printing a
# "[ RUN      ]" line, so Wine never got the test program to its first test
# (LastTest.log holds each test's output and time).
unstarted() {
  awk -v name="$1" '
    index($0, " Testing: ") && substr($0, index($0, " Testing: ") + 10) == name { inside = 1; next }
    !inside { next }
    /^\[ RUN      \]/ { ran = 1 }
    /^Test time = / { secs = $4 + 0 }
    / end time: / { exit }
    END { exit (inside && !ran && secs < 60) ? 0 : 1 }' build/win/Testing/Temporary/LastTest.log
}
if ! suite -j "$jobs" -E "$left_out"; then
  # Tests Wine did not start are run once more, alone, and have to pass
  # then. A test that ran and failed, or timed out, fails the run as it is.
  again=() failed=()
  while IFS= read -r line; do
    name=${line#*:}
    if unstarted "$name"; then again+=("$name"); else failed+=("$name"); fi
  done <build/win/Testing/Temporary/LastTestsFailed.log
  if [ ${#failed[@]} -gt 0 ] || [ ${#again[@]} -eq 0 ]; then
    echo "wine-test.sh: FAILED: ${#failed[@]} tests failed under Wine:" >&2
    printf '  %s\n' "${failed[@]}" >&2
    exit 1
  fi
  echo "wine-test.sh: ======================================================================"
  echo "wine-test.sh: ${#again[@]} tests failed at once without printing a line of their own: Wine"
  echo "wine-test.sh: did not start them. Each runs again, alone, and has to pass this time:"
  printf 'wine-test.sh:   %s\n' "${again[@]}"
  echo "wine-test.sh: ======================================================================"
  # (the same -E: CTest numbers the tests of the run it is given)
  suite --rerun-failed -E "$left_out"
  echo "wine-test.sh: the ${#again[@]} tests Wine had not started passed when run again"
fi
echo "wine-test.sh: test suite done at $(($(date +%s) - start)) s"

# (each program in it has a time limit of its own; this bounds the whole)
timeout -k 10 900 bash tests/wine/windows_programs.sh build/win "$linux_build" </dev/null
echo "wine-test.sh: all done in $(($(date +%s) - start)) s"
