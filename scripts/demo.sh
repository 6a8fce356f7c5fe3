#!/bin/sh
# Builds a Release tree, writes the sample table and dumps its header.
# Run from anywhere inside a clone: paths are taken from the script's place.
set -e
cd "$(dirname "$0")/.."

run() {
  echo "\$ $*"
  "$@"
}

run cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_TESTS=OFF
run cmake --build build/demo
run build/demo/tools/mksample/mksample out/sample
run build/demo/tools/datinfo/datinfo out/sample/orders.dat
echo
