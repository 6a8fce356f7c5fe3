#!/usr/bin/env bash
# System calls per operation, counted by strace over the whole process: each
# operation runs K times and 0 times on the same tables, and the difference
# divided by K is the cost of one operation (setup and exit cancel out).
# rewrite changes a field no key holds, rekey the text key's field.
#   bash bench/syscalls.sh [BUILD_DIR] [ROWS] [K]
set -euo pipefail
build=${1:-build/bench}
rows=${2:-100000}
k=${3:-2000}
bench="$build/bench/cla_bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

total() { # the "total" line of strace -c: calls in column 4 (3 when no errors column)
  awk '$NF == "total" { print ($4 ~ /^[0-9]+$/ && NF >= 5) ? $4 : $3 }' "$1"
}

"$bench" make "$dir" "$rows"
printf '%-8s %-7s %10s\n' engine op syscalls/op
for engine in ours sqlite; do
  # the rewrites first, while the rows are still those the tables were made with
  for op in rewrite rekey add lookup get pass delete; do
    [ "$engine" = sqlite ] && [ "$op" = get ] && continue
    strace -c -f -o "$dir/k.txt" "$bench" run "$engine" "$op" "$dir" "$k" >/dev/null
    strace -c -f -o "$dir/0.txt" "$bench" run "$engine" "$op" "$dir" 0 >/dev/null
    a=$(total "$dir/k.txt"); b=$(total "$dir/0.txt")
    printf '%-8s %-7s %10.2f\n' "$engine" "$op" "$(echo "($a - $b) / $k" | bc -l)"
  done
done
