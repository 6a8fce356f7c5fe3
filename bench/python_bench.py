#!/usr/bin/env python3
"""Python module benchmark: iterating N records into dicts, and a pandas
frame of them, against Python's sqlite3 and pandas.read_sql_query on the
same rows in a native SQLite table (made by `cla export -f sqlite`).

    /usr/bin/python3 bench/python_bench.py [BUILD_DIR] [RECORDS]

BUILD_DIR defaults to build/dev (configured with the tests, so that
pyfixture is built); RECORDS to 1,000,000. Best of three runs each."""
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
records = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
sys.path.insert(0, os.path.join(build, "python", "pkg"))
import clalib  # noqa: E402


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        n = fn()
        times.append(time.perf_counter() - t0)
        assert n == records, n
    return min(times)


with tempfile.TemporaryDirectory() as work:
    subprocess.run([os.path.join(build, "python", "pyfixture"), "big", work, str(records)], check=True)
    table = os.path.join(work, "big.dat")
    db = os.path.join(work, "big.db")
    subprocess.run([os.path.join(build, "tools", "cla", "cla"), "export", "-f", "sqlite", "-o", db, table],
                   check=True)
    conn = sqlite3.connect(db)
    name = conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchone()[0]
    query = f'SELECT * FROM "{name}"'

    def cla_dicts():
        with clalib.open(table) as t:
            return sum(1 for rec in t if rec.as_dict())

    def sqlite_dicts():
        cur = conn.execute(query)
        names = [d[0] for d in cur.description]
        return sum(1 for row in cur if dict(zip(names, row)))

    results = [("iterate into dicts", best(cla_dicts), best(sqlite_dicts), 1.5)]
    try:
        import pandas
        def cla_frame():
            with clalib.open(table) as t:
                return len(t.to_pandas())

        def sql_frame():
            return len(pandas.read_sql_query(query, conn))

        results.append(("to_pandas vs read_sql_query", best(cla_frame), best(sql_frame), 1.0))
    except ImportError:
        print("pandas is not installed: no frame figures")

    print(f"{records:,} records, best of 3 (seconds)")
    print(f"{'':30} {'clalib':>8} {'sqlite3':>8} {'ratio':>6} {'target':>7}")
    for what, ours, theirs, target in results:
        print(f"{what:30} {ours:8.3f} {theirs:8.3f} {ours / theirs:6.2f} {target:6.1f}x")
