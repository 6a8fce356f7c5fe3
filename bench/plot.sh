#!/usr/bin/env bash
# Throughput of add, point lookup and ordered pass against the table size,
# ours beside SQLite, drawn to docs/throughput.png; then adds per second
# against the number of writer processes on one table, beside as many on one
# SQLite database, drawn to docs/writers.png (gnuplot).
#   bash bench/plot.sh [BUILD_DIR] [SIZES...]
#   bash bench/plot.sh writers [BUILD_DIR]     docs/writers.png alone
set -euo pipefail
only_writers=
if [ "${1:-}" = writers ]; then
  only_writers=1
  shift
fi
build=${1:-build/bench}
shift || true
sizes=${*:-1000 10000 100000 1000000}
data=$(mktemp)
trap 'rm -f "$data"' EXIT
mkdir -p docs
if [ -z "$only_writers" ]; then
"$build/bench/cla_bench" sweep $sizes | tee "$data"
gnuplot <<GP
set terminal pngcairo size 900,540 font ",10"
set output "docs/throughput.png"
set title "clalib beside SQLite: operations per second against table size"
set logscale xy
set xlabel "records in the table"
set ylabel "operations (rows) per second"
set key outside right
set grid
plot "$data" using 1:2 with linespoints lw 2 lc rgb "#1f77b4" pt 7 title "add, clalib", \
     "$data" using 1:3 with linespoints lw 2 lc rgb "#1f77b4" pt 6 dt 2 title "add, SQLite", \
     "$data" using 1:4 with linespoints lw 2 lc rgb "#2ca02c" pt 7 title "lookup, clalib", \
     "$data" using 1:5 with linespoints lw 2 lc rgb "#2ca02c" pt 6 dt 2 title "lookup, SQLite", \
     "$data" using 1:6 with linespoints lw 2 lc rgb "#d62728" pt 7 title "ordered pass, clalib", \
     "$data" using 1:7 with linespoints lw 2 lc rgb "#d62728" pt 6 dt 2 title "ordered pass, SQLite"
GP
echo "wrote docs/throughput.png"
fi

# Columns: writers, clalib adds/s, SQLite inserts/s, lock wait p50, p99, max (us).
"$build/bench/lock_bench" --tsv "$data"
gnuplot <<GP
set terminal pngcairo size 900,540 font ",10"
set output "docs/writers.png"
set title "Writer processes adding to one table: total adds per second, and the wait for the data file's lock"
set logscale x 2
set xrange [0.8:20]
set xtics (1, 2, 4, 8, 16)
set xlabel "writer processes at once"
set ylabel "adds (rows) per second, all writers together"
set yrange [0:*]
set y2label "99th percentile wait for the data file's lock (ms)"
set y2range [0:*]
set y2tics
set key bottom left
set grid
plot "$data" using 1:2 with linespoints lw 2 lc rgb "#1f77b4" pt 7 title "clalib", \
     "$data" using 1:3 with linespoints lw 2 lc rgb "#1f77b4" pt 6 dt 2 title "SQLite (WAL)", \
     "$data" using 1:(\$5/1000) axes x1y2 with linespoints lw 1 lc rgb "#d62728" pt 5 title "clalib p99 lock wait"
GP
echo "wrote docs/writers.png"
