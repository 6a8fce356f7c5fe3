#!/usr/bin/env bash
# cla sync on a table of N records (default 1,000,000), into SQLite and,
# where the server programs are installed, into a PostgreSQL cluster made
# here in a temporary folder (Unix socket only; as root the server runs as
# nobody):
#   - the first copy (time, peak memory), and for PostgreSQL beside
#     "cla export -f pgcopy | psql" of the same table;
#   - a round that finds nothing changed (time of the round, peak memory of
#     the whole run);
#   - the visibility lag with 4 writers making 1,000 changes a second;
#   - the writers' rate flat out without and with the sync following.
#
#   bash bench/sync.sh [BUILD_DIR] [RECORDS]
#
# BUILD_DIR (default build/bench) is configured with -DCLA_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
records=${2:-1000000}
cla=$PWD/$build/tools/cla/cla
bench=$PWD/$build/bench/sync_bench
for exe in "$cla" "$bench"; do
  [ -x "$exe" ] || { echo "missing $exe: build $build with -DCLA_BENCH=ON first" >&2; exit 1; }
done
work=$(mktemp -d)
pg=""
cleanup() {
  if [ -n "$pg" ]; then as_server "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
as_server() { if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
peak() { awk -F': ' '/Maximum resident/ { print $2 }' "$1"; }
elapsed() { awk -F': ' '/Elapsed \(wall/ { print $2 }' "$1"; }

"$bench" make "$work" "$records"
echo "table: $records records of $(( $(stat -c %s "$work/t.dat") / records )) bytes"

targets=("$work/t.db")
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | tail -1 || true)
if [ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] && command -v psql >/dev/null; then
  mkdir "$work/pg"
  [ "$(id -u)" = 0 ] && chown nobody "$work/pg" && chmod 755 "$work"
  as_server "$pgbin/initdb" -D "$work/pg/data" -A trust -U cla -E UTF8 --no-sync >/dev/null
  as_server "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
    -o "-c listen_addresses='' -k $work/pg -c fsync=on" start >/dev/null
  pg="host=$work/pg user=cla"
  psql -X -q -h "$work/pg" -U cla -d postgres -c "CREATE DATABASE s" -c "CREATE DATABASE e"
  targets+=("$pg dbname=s")
else
  echo "PostgreSQL: no server programs here; SQLite only"
fi

for to in "${targets[@]}"; do
  echo "== target: $to"
  ( cd "$work" && /usr/bin/time -v "$cla" sync t.dat --to "$to" --table t --verbose 2>"$work/time" )
  echo "first copy: $(elapsed "$work/time") wall, peak $(peak "$work/time") KiB"
  ( cd "$work" && /usr/bin/time -v "$cla" sync t.dat --to "$to" --table t --verbose 2>"$work/time" )
  echo "idle round run: $(elapsed "$work/time") wall, peak $(peak "$work/time") KiB"
  "$bench" lag "$work" "$to" 20
  "$bench" writers "$work" "$to" 5
done

if [ -n "$pg" ]; then
  echo "== cla export -f pgcopy | psql"
  ( cd "$work" && /usr/bin/time -v bash -c "'$cla' export t.dat --record-number -f pgcopy --table t | psql -X -q -h '$work/pg' -U cla -d e" 2>"$work/time" )
  echo "export | psql: $(elapsed "$work/time") wall"
fi
