#!/usr/bin/env bash
# Import benchmark for the cla command: a CSV file of N rows (default
# 1,000,000) loaded by 'cla import' into a table made by 'cla create', with
# a unique LONG key and a 20-byte text key with duplicates, beside the
# sqlite3 shell's .import of the same file into a table with the same two
# indexes (made before the rows go in, as the table's keys are). Time and
# peak memory come from /usr/bin/time -v; both end with every key in step.
#
#   bench/cla_import.sh [BUILD_DIR] [ROWS] [--atomic]
#
# BUILD_DIR defaults to build/dev (configure and build it first). Needs
# python3 (to write the rows), the sqlite3 shell and /usr/bin/time.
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
"$cla" create "$work/orders.dat" --schema "$work/schema.sql" >/dev/null

measure() { # label, command...
  local label=$1
  shift
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-34s %10s  %8d KiB\n' "$label" "$wall" "$rss"
}

echo "rows: $rows ($(du -h "$work/rows.csv" | cut -f1) of CSV)"
measure "cla import ${atomic:-(slices)}" "$cla" import "$work/orders.dat" "$work/rows.csv" $atomic
sqlite3 "$work/orders.db" < "$work/schema.sql"
measure "sqlite3 .import" sqlite3 "$work/orders.db" ".import --csv --skip 1 $work/rows.csv orders"
"$cla" check "$work/orders.dat" | tail -1
echo "sqlite3 rows: $(sqlite3 "$work/orders.db" 'SELECT count(*) FROM orders')"
