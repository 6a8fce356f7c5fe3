#!/usr/bin/env bash
# Export benchmark for the cla command: a table of N records (default
# 1,000,000) built from the mksample schema, exported to CSV, JSON lines,
# SQLite (a new database and one that holds other tables) and SQL loaded by
# the sqlite3 shell, with time and peak memory (/usr/bin/time -v), and the
# shell's .import of the same rows from the CSV for comparison; then cla
# verify of the SQLite export, by record number and in written order.
#
#   bench/cla_export.sh [BUILD_DIR] [RECORDS]
#
# BUILD_DIR defaults to build/dev (configure and build it first). Needs
# python3 (to write the records), the sqlite3 shell and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
records=${2:-1000000}
cla=$build/tools/cla/cla
mksample=$build/tools/mksample/mksample
for exe in "$cla" "$mksample"; do
  [ -x "$exe" ] || { echo "missing $exe: build $build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$mksample" "$work" >/dev/null
python3 - "$work/orders.dat" "$records" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    head = f.read()
    offset, = struct.unpack_from("<I", head, 21)
    reclen, = struct.unpack_from("<H", head, 19)
    f.truncate(offset)
    f.seek(offset)
    names = [s.ljust(24).encode("cp437") for s in
             ("Müller GmbH", "Smith & Sons", "Ölwerk Nord", "Jones, \"Big\" Ltd", "Ivanov")]
    chunk = []
    for i in range(1, n + 1):
        cents = (i * 7919) % 10**11
        digits = "%011d" % cents
        dec = bytes([(int(digits[0]) if i % 5 else 0x10 | int(digits[0]))]) + \
              bytes(int(digits[k]) << 4 | int(digits[k + 1]) for k in range(1, 11, 2))
        rec = struct.pack("<BI", 0, 0) + struct.pack("<i", i) + names[i % 5] + \
              struct.pack("<i", 72687 + i % 9000) + dec + struct.pack("<d", i / 7.0) + \
              struct.pack("<hB", i % 1000, i % 3) + struct.pack("<12h", *[(i + m) % 500 for m in range(12)]) + \
              struct.pack("<i", 1 + i % 7)
        assert len(rec) == reclen
        chunk.append(rec)
        if len(chunk) == 10000:
            f.write(b"".join(chunk)); chunk = []
    f.write(b"".join(chunk))
    f.seek(5)
    f.write(struct.pack("<I", n))
PY
echo "table: $records records, $(stat -c %s "$work/orders.dat") bytes"

measure() { # label, command...
  local label=$1; shift
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-28s %10s  %8s KiB peak\n' "$label" "$wall" "$rss"
}

measure "cla export csv" "$cla" export "$work/orders.dat" -o "$work/orders.csv"
measure "cla export jsonl" "$cla" export "$work/orders.dat" -f jsonl -o "$work/orders.jsonl"
measure "cla export sqlite" "$cla" export "$work/orders.dat" -f sqlite -o "$work/cla.db"
# Into a database that holds other tables: changed in place, under SQLite's
# own journal, rather than built as a new file.
measure "cla export sqlite, existing" "$cla" export "$work/orders.dat" -f sqlite -o "$work/cla.db" --table again
measure "cla export sql | sqlite3" sh -c "'$cla' export '$work/orders.dat' -f sql | sqlite3 '$work/sql.db'"
measure "sqlite3 .import of the csv" sqlite3 "$work/shell.db" ".mode csv" ".import $work/orders.csv orders"
measure "cla export sqlite, _record" "$cla" export "$work/orders.dat" -f sqlite -o "$work/verify.db" --record-number
measure "cla verify, by record number" "$cla" verify "$work/orders.dat" "$work/verify.db"
measure "cla verify, in written order" "$cla" verify "$work/orders.dat" "$work/cla.db"
rows=$(sqlite3 "$work/shell.db" "SELECT count(*) FROM orders")
echo "rows: cla.db $(sqlite3 "$work/cla.db" 'SELECT count(*) FROM "ORDER"'), shell.db $rows"
