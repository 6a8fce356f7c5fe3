#!/usr/bin/env bash
# The threaded tests (tests/threads_test.cpp) built alone with clang under
# ThreadSanitizer and run: the first race it reports fails the run.
#   scripts/tsan-test.sh [BUILD_DIR]     (default build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/tsan}
jobs=${CLA_JOBS:-$(nproc 2>/dev/null || echo 2)}
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$dir" -j "$jobs" --target clalib_thread_tests
# The sanitizer's runtime wants a narrower spread of addresses than some
# kernels give a program: without randomisation where that may be turned off.
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "${norandom[@]}" "$dir/tests/clalib_thread_tests"
