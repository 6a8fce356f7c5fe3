#!/usr/bin/env bash
# Throughput of add, point lookup and ordered pass against the table size,
# ours beside SQLite, drawn to docs/throughput.png (gnuplot).
#   bash bench/plot.sh [BUILD_DIR] [SIZES...]
set -euo pipefail
build=${1:-build/bench}
shift || true
sizes=${*:-1000 10000 100000 1000000}
data=$(mktemp)
trap 'rm -f "$data"' EXIT
"$build/bench/cla_bench" sweep $sizes | tee "$data"
mkdir -p docs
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
