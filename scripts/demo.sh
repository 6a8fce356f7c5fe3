#!/bin/sh
# The main job: builds a Release tree, writes the sample tables with our own
# code, and runs every tool on them. Run from anywhere inside a clone.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/release

run() {
  echo "\$ $*"
  "$@"
  echo
}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_TESTS=OFF >/dev/null
cmake --build build/release

echo
run "$bin/tools/mksample/mksample" out/sample
cd out/sample

# isamtest fills tst.dat through the object layer; then the maintenance tools.
echo '$ echo 5 | isamtest'
echo 5 | "$bin/demo/isamtest"
echo
run "$bin/tools/datinfo/datinfo" tst.dat
run "$bin/tools/keytree/keytree" tst.k01
run "$bin/tools/keycheck/keycheck" tst.dat

# The orders table: its header, a key tree, a check, then a key file lost and
# rebuilt from the records.
run "$bin/tools/datinfo/datinfo" orders.dat
run "$bin/tools/keytree/keytree" orders.k01
run "$bin/tools/keycheck/keycheck" orders.dat
rm orders.k02
echo '$ rm orders.k02; printf y | keycheck orders.dat'
printf y | "$bin/tools/keycheck/keycheck" orders.dat || true
echo
echo
run "$bin/tools/keycheck/keycheck" orders.dat

if [ -x "$bin/tools/cla/cla" ]; then
  run "$bin/tools/cla/cla" info orders.dat
  run "$bin/tools/cla/cla" export orders.dat --format csv
  run "$bin/tools/cla/cla" check orders.dat
fi
