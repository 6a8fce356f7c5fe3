#!/usr/bin/env bash
# Every benchmark of docs/performance.md in one go, each three times, ours
# beside SQLite in the same run, and the tables of docs/performance.md
# written from that run (between its "report" and "writers" markers): each figure a range
# over the runs, every ratio our time over SQLite's (below 1 means faster),
# the writers' rates turned into times per add the same way, with the
# machine, its load average during the runs and the date. Then the system
# calls and peak memory (counts, one run) and the plots (where gnuplot is).
#
#   bash bench/report.sh [BUILD_DIR]        (a Release build with -DCLA_BENCH=ON)
#
# Sizes, from the environment:
#   CLA_REPORT_QUICK=1      a quick run: 10,000 rows, rebuild over 100,000,
#                           4,000 adds for the writers, no plots
#   CLA_REPORT_ROWS         rows of the main table (100000)
#   CLA_REPORT_BIG          rows of the rebuild and check tables (1000000)
#   CLA_REPORT_HUGE         rows of a second rebuild table (unset: none;
#                           10000000 takes about 5 GB under /tmp)
#   CLA_REPORT_WRITERS      adds in all in the writers benchmark (32000)
#   CLA_REPORT_RUNS         runs of each benchmark (3)
#   CLA_REPORT_OUT          the file whose tables are rewritten
#                           (docs/performance.md; "-" prints them only)
#   CLA_REPORT_KEEP         a folder to keep the raw figures and the log in
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
quick=${CLA_REPORT_QUICK:-}
rows=${CLA_REPORT_ROWS:-$([ -n "$quick" ] && echo 10000 || echo 100000)}
big=${CLA_REPORT_BIG:-$([ -n "$quick" ] && echo 100000 || echo 1000000)}
huge=${CLA_REPORT_HUGE:-}
writers=${CLA_REPORT_WRITERS:-$([ -n "$quick" ] && echo 4000 || echo 32000)}
runs=${CLA_REPORT_RUNS:-3}
out=${CLA_REPORT_OUT:-docs/performance.md}
bench=$build/bench
# the code measured, taken before this run writes its own plots and tables
commit=$(git describe --always --dirty 2>/dev/null || echo unknown)
for exe in cla_bench sql_bench lock_bench; do
  [ -x "$bench/$exe" ] || { echo "missing $bench/$exe: build with -DCMAKE_BUILD_TYPE=Release -DCLA_BENCH=ON" >&2; exit 1; }
done
work=$(mktemp -d)
finish() {
  [ -n "${CLA_REPORT_KEEP:-}" ] && mkdir -p "$CLA_REPORT_KEEP" && cp -r "$work"/. "$CLA_REPORT_KEEP"/
  rm -rf "$work"
}
trap finish EXIT
log=$work/log.txt

load() { cut -d' ' -f1 /proc/loadavg >>"$work/load.txt"; }
step() { echo "== run $1/$runs: $2" | tee -a "$log" >&2; }

for run in $(seq 1 "$runs"); do
  tsv=$work/run$run.tsv
  load
  step "$run" "cla_bench all $rows $big"
  CLA_BENCH_TSV=$tsv "$bench/cla_bench" all "$rows" "$big" >>"$log"
  load
  step "$run" "cla_bench rebuild $big"
  CLA_BENCH_TSV=$tsv "$bench/cla_bench" rebuild "$big" >>"$log"
  if [ -n "$huge" ]; then
    load
    step "$run" "cla_bench rebuild $huge"
    CLA_BENCH_TSV=$work/huge$run.tsv "$bench/cla_bench" rebuild "$huge" >>"$log"
  fi
  load
  step "$run" "cla_bench check $big"
  CLA_BENCH_TSV=$tsv "$bench/cla_bench" check "$big" >>"$log"
  load
  step "$run" "cla_import.sh $big"
  CLA_IMPORT_RUNS=1 CLA_BENCH_TSV=$tsv bash bench/cla_import.sh "$build" "$big" >>"$log"
  load
  step "$run" "sql_bench $rows 20000"
  CLA_BENCH_TSV=$tsv "$bench/sql_bench" "$rows" 20000 >>"$log"
  load
  step "$run" "lock_bench --total $writers"
  "$bench/lock_bench" --total "$writers" --tsv "$work/writers$run.tsv" >>"$log"
  load
done

echo "== system calls per operation" >&2
bash bench/syscalls.sh "$build" "$rows" 2000 >"$work/syscalls.txt"
echo "== peak memory" >&2
bash bench/memory.sh "$build" >"$work/memory.txt"
if [ -z "$quick" ] && command -v gnuplot >/dev/null; then
  echo "== plots" >&2
  bash bench/plot.sh "$build" >>"$log"
fi

cores=$(nproc)
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
sqlite=$(sed -n 's/^rows [0-9]*, SQLite //p' "$log" | head -1)
python3 - "$work" "$runs" "$out" "$rows" "$big" "${huge:-0}" "$writers" "$cores" "$model" "$mem" "$sqlite" "$commit" <<'PY'
import datetime, os, re, sys
work, runs, out, rows, big, huge, writers, cores, model, mem, sqlite, commit = sys.argv[1:]
runs, rows, big, huge, writers = int(runs), int(rows), int(big), int(huge), int(writers)

def read_tsv(name):
    rows_ = {}
    order = []
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return order, rows_
    for line in open(path):
        what, ours, sq = line.rstrip("\n").split("\t")
        if what not in rows_:
            order.append(what)
            rows_[what] = []
        rows_[what].append((float(ours), float(sq)))
    return order, rows_

def gather(prefix):
    order, data = [], {}
    for r in range(1, runs + 1):
        o, d = read_tsv("%s%d.tsv" % (prefix, r))
        for w in o:
            if w not in data:
                order.append(w)
                data[w] = []
            data[w].extend(d[w])
    return order, data

def span(vals, fmt):
    lo, hi = min(vals), max(vals)
    a, b = fmt % lo, fmt % hi
    return a if a == b else a + "–" + b

def times(vals):
    if max(vals) >= 0.01:
        return span(vals, "%.2f") + " s"
    us = [v * 1e6 for v in vals]
    return span(us, "%.2f" if max(us) < 10 else "%.1f") + " µs"

def table(order, data):
    lines = ["| operation | clalib | SQLite | ours / SQLite |", "|---|---|---|---|"]
    for w in order:
        pairs = data[w]
        lines.append("| %s | %s | %s | %s× |" % (w, times([p[0] for p in pairs]), times([p[1] for p in pairs]),
                                               span([p[0] / p[1] for p in pairs], "%.2f")))
    return lines

loads = [float(x) for x in open(os.path.join(work, "load.txt")).read().split()]
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
text = []
text.append("Made by `bash bench/report.sh` on %s at commit %s: %d runs of each benchmark, ours and SQLite %s in the same "
            "run; each figure is the range over the runs, each ratio our time over SQLite's (below 1 means "
            "faster). Machine: %s cores (%s), %s of memory, shared with other work: the 1-minute load "
            "average was %.1f–%.1f during the runs, so both columns move with the load, the ratios less."
            % (now, commit, runs, sqlite, cores, model, mem, min(loads), max(loads)))
text.append("")
text.append("%s rows for add, lookup, pass and delete; %s rows for the rebuild, check and import; the SQL module over %s rows."
            % (format(rows, ","), format(big, ","), format(rows, ",")))
text.append("")
order, data = gather("run")
text += table(order, data)
horder, hdata = gather("huge")
if horder:
    text.append("")
    text.append("The rebuild over %s rows, the same way:" % format(huge, ","))
    text.append("")
    text += table(horder, hdata)
    # growth of the build time from the smaller table, run by run
    for w in horder:
        if w in data and len(data[w]) == len(hdata[w]):
            ours = [h[0] / s_[0] for h, s_ in zip(hdata[w], data[w])]
            theirs = [h[1] / s_[1] for h, s_ in zip(hdata[w], data[w])]
            text.append("")
            text.append("%s: from %s to %s rows our time grows %s× in the same run (SQLite's %s×)."
                        % (w.split(" / ")[0], format(big, ","), format(huge, ","), span(ours, "%.1f"),
                           span(theirs, "%.1f")))

# writers: columns writers, ours adds/s, SQLite inserts/s, wait p50, p99, max (µs)
wr = {}
for r in range(1, runs + 1):
    path = os.path.join(work, "writers%d.tsv" % r)
    for line in open(path):
        f = line.split()
        if not f or not re.match(r"^\d+$", f[0]):
            continue
        wr.setdefault(int(f[0]), []).append([float(x) for x in f[1:6]])
def wait(us):
    return ("%.0f µs" % us) if us < 1000 else ("%.1f ms" % (us / 1000))
def wspan(vals):
    a, b = wait(min(vals)), wait(max(vals))
    return a if a == b else a + "–" + b
main = text
text = []  # the writers' block
text.append("%s adds in all, split over the writer processes (the same run):" % format(writers, ","))
text.append("")
text.append("| writers | clalib per add | SQLite per insert | ours / SQLite | clalib adds/s | SQLite inserts/s | lock wait p50 / p99 / max |")
text.append("|---|---|---|---|---|---|---|")
for n in sorted(wr):
    v = wr[n]
    text.append("| %d | %s µs | %s µs | %s× | %s | %s | %s / %s / %s |" % (
        n, span([1e6 / x[0] for x in v], "%.1f"), span([1e6 / x[1] for x in v], "%.1f"),
        span([x[1] / x[0] for x in v], "%.2f"),
        span([x[0] for x in v], "%.0f"), span([x[1] for x in v], "%.0f"),
        wspan([x[2] for x in v]), wspan([x[3] for x in v]), wspan([x[4] for x in v])))
writers_block = text
text = main
text.append("")
text.append("System calls per operation (`bench/syscalls.sh`, one run; counts do not move with the load):")
text.append("")
text += ["    " + l for l in open(os.path.join(work, "syscalls.txt")).read().splitlines()]
text.append("")
text.append("Peak memory (`bench/memory.sh`, one run):")
text.append("")
text += ["    " + l for l in open(os.path.join(work, "memory.txt")).read().splitlines()]

# The writers' figures go under their own heading: two marked blocks.
blocks = {"report": "\n".join(text), "writers": "\n".join(writers_block)}
if out == "-":
    print("\n\n".join(blocks.values()))
    sys.exit(0)
doc = open(out).read()
for name, block in blocks.items():
    begin, end = "<!-- %s: begin -->" % name, "<!-- %s: end -->" % name
    if begin not in doc or end not in doc:
        sys.exit("%s has no %s markers" % (out, name))
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    doc = head + begin + "\n" + block + "\n" + end + tail
open(out, "w").write(doc)
print("wrote the tables of %s" % out)
PY
