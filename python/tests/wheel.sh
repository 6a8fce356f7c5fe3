#!/usr/bin/env bash
# The module as users install it: a wheel built from a copy of the source
# tree with the interpreter's own build tools (no network, no isolation),
# installed into a fresh virtual environment that imports it and reads a
# table; and `cmake --install` of the built module into a prefix.
#   wheel.sh PYTHON SOURCE_DIR WORK_DIR BUILD_DIR
set -euo pipefail
py=$1 src=$2 work=$3 build=$4
rm -rf "$work"
mkdir -p "$work/src"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./python/build -cf - . | tar -C "$work/src" -xf -

CMAKE_BUILD_PARALLEL_LEVEL=4 "$py" -m build --no-isolation --wheel --outdir "$work/dist" "$work/src/python" \
  >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
wheel=$(ls "$work"/dist/clalib-*.whl)
"$py" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-deps --quiet "$wheel"
"$build/python/pyfixture" types "$work"
(cd "$work" && "$work/venv/bin/python" -c '
import clalib, os, sys
assert clalib.__file__.startswith(sys.prefix + "/") and "site-packages" in clalib.__file__, clalib.__file__
assert os.path.exists(os.path.join(os.path.dirname(clalib.__file__), "clalib.pyi"))
with clalib.open("types.dat") as t:
    assert len(t) == 38
print("wheel: imported from", clalib.__file__)
')

cmake --install "$build" --component python --prefix "$work/inst" >/dev/null
so=$(find "$work/inst" -name 'clalib*.so' | head -1)
[ -n "$so" ] || { echo "cmake --install put no module under $work/inst"; exit 1; }
[ -f "$(dirname "$so")/clalib.pyi" ] || { echo "cmake --install put no stubs beside $so"; exit 1; }
(cd "$work" && PYTHONPATH=$(dirname "$so") "$py" -c 'import clalib; print("install: imported from", clalib.__file__)')
