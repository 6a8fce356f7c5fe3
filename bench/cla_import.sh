#!/usr/bin/env bash
# Import benchmark for the cla command: a CSV file of N rows (default
# 1,000,000) loaded by 'cla import' into a table made by 'cla create', with
# a unique LONG key and a 20-byte text key with duplicates, beside the
# sqlite3 shell's .import of the same file into a table with the same two
# indexes (made before the rows go in, as the table's keys are). Each run
# (CLA_IMPORT_RUNS, default 3) loads fresh tables, ours then SQLite's, and
# prints the load average it began with; the last lines give each side's
# range and the ratio. Time and peak memory come from /usr/bin/time -v;
# both end with every key in step.
#
#   bench/cla_import.sh [BUILD_DIR] [ROWS] [--atomic]
#
# BUILD_DIR defaults to build/dev (configure and build it first; the
# default build type is optimised). Needs python3 (to write the rows), the
# sqlite3 shell and /usr/bin/time. With CLA_BENCH_TSV set, each run's two
# times are also added to that file as bench/report.sh reads them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rows=${2:-1000000}
atomic=${3:-}
cla=$build/tools/cla/cla
[ -x "$cla" ] || { echo "missing $cla: build $build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/rows.csv" "$rows" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
names = ["Miller & Sons", "acme supplies", "Jones Ltd", "Ivanov", "Smith"]
with open(path, "w", newline="") as f:
    f.write("ID,NAME,QTY,PRICE,DAY\r\n")
    for i in range(1, n + 1):
        # ids in a shuffled order, so the unique key is not filled in order
        f.write("%d,%s %d,%d,%d.%02d,2024-%02d-%02d\r\n" % ((i * 7919) % n + 1, names[i % 5], i % 1000,
                i % 50, i % 100000, i % 100, i % 12 + 1, i % 28 + 1))
PY
cat > "$work/schema.sql" <<'SQL'
CREATE TABLE "orders" ("ID" INTEGER, "NAME" VARCHAR(20), "QTY" SMALLINT, "PRICE" DECIMAL(9,2), "DAY" DATE);
CREATE UNIQUE INDEX "orders_BYID" ON "orders" ("ID");
CREATE INDEX "orders_BYNAME" ON "orders" ("NAME");
SQL
runs=${CLA_IMPORT_RUNS:-3}

measure() { # label, command...: prints a line, leaves the seconds in $secs
  local label=$1
  shift
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null || { cat "$work/time.txt" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  secs=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
  printf '  %-30s %8.2f s  %6.2f us/row  %8d KiB\n' "$label" "$secs" "$(echo "$secs $rows" | awk '{ print $1 * 1e6 / $2 }')" "$rss"
}

echo "rows: $rows ($(du -h "$work/rows.csv" | cut -f1) of CSV), $runs runs"
ours=() theirs=()
for run in $(seq 1 "$runs"); do
  rm -f "$work"/orders.*
  "$cla" create "$work/orders.dat" --schema "$work/schema.sql" >/dev/null
  sqlite3 "$work/orders.db" < "$work/schema.sql"
  echo "run $run (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  measure "cla import ${atomic:-(slices)}" "$cla" import "$work/orders.dat" "$work/rows.csv" $atomic
  ours+=("$secs")
  measure "sqlite3 .import" sqlite3 "$work/orders.db" ".import --csv --skip 1 $work/rows.csv orders"
  theirs+=("$secs")
  if [ -n "${CLA_BENCH_TSV:-}" ]; then
    printf 'cla import of a CSV %s / sqlite3 .import\t%s\t%s\n' "${atomic:-in slices}" "${ours[-1]}" "$secs" >>"$CLA_BENCH_TSV"
  fi
  "$cla" check "$work/orders.dat" | tail -1 | sed 's/^/  /'
  echo "  sqlite3 rows: $(sqlite3 "$work/orders.db" 'SELECT count(*) FROM orders')"
done
range() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd' ' | awk '{ printf "%.2f-%.2f s", $1, $2 }'; }
echo "cla import:      $(range "${ours[@]}")"
echo "sqlite3 .import: $(range "${theirs[@]}")"
paste <(printf '%s\n' "${ours[@]}") <(printf '%s\n' "${theirs[@]}") |
  awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
       END { printf "ours / sqlite3, run by run: %.2f-%.2fx\n", lo, hi }'
