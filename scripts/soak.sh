#!/usr/bin/env bash
# scripts/soak.sh SECONDS [PROCS]: builds clasoak and runs PROCS (default 8)
# processes on one table for SECONDS seconds in a fresh temporary folder,
# then checks that nothing was lost (see tests/soak/soak.cpp). Not part of
# the default test run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
procs=${2:-8}
build=${SOAK_BUILD:-build/dev}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target clasoak >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/clasoak.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/tests/soak/clasoak" "$dir" "$secs" "$procs"
