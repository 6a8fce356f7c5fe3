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
set -euo pipefail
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
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start=$(date +%s)
bash scripts/sqlite-source.sh build/deps/sqlite
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCLA_WERROR=ON \
  -DCLA_SQLITE_SOURCE="$PWD/build/deps/sqlite" -DCLA_GTEST_SOURCE=/usr/src/googletest >/dev/null
# The prefix is made before the build: the test list is read by running the
# test program under Wine at the end of its build.
wineboot --init >/dev/null 2>&1 </dev/null
wineserver -w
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
ctest --test-dir build/win -j "$jobs" --output-on-failure --timeout 600 -E "$left_out" </dev/null
echo "wine-test.sh: test suite done at $(($(date +%s) - start)) s"

bash tests/wine/windows_programs.sh build/win "$linux_build" </dev/null
echo "wine-test.sh: all done in $(($(date +%s) - start)) s"
