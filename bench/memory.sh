#!/usr/bin/env bash
# Peak memory (maximum resident set size, /usr/bin/time -v) of add, lookup,
# pass and keycheck on tables of 10^4, 10^5 and 10^6 rows.
#   bash bench/memory.sh [BUILD_DIR] [K]
set -euo pipefail
build=${1:-build/bench}
k=${2:-10000}
bench="$build/bench/cla_bench"
keycheck="$build/tools/keycheck/keycheck"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null </dev/null | awk -F': ' '/Maximum resident/ { print $2 }'; }

printf '%-9s %-8s %-9s %12s\n' rows engine op "peak KiB"
for rows in 10000 100000 1000000; do
  "$bench" make "$dir" "$rows"
  for engine in ours sqlite; do
    for op in add lookup pass; do
      printf '%-9s %-8s %-9s %12s\n' "$rows" "$engine" "$op" "$(peak "$bench" run "$engine" "$op" "$dir" "$k")"
    done
  done
  if [ -x "$keycheck" ]; then
    printf '%-9s %-8s %-9s %12s\n' "$rows" ours keycheck "$(cd "$dir" && peak "$OLDPWD/$keycheck" t.dat)"
  fi
  printf '%-9s %-8s %-9s %12s\n' "$rows" sqlite integrity "$(peak "$bench" run sqlite keycheck "$dir" 0)"
done
