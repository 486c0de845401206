"""What a fit's likelihood-ratio tables cost, for two builds side by side: the harness of
glm_lrt_start_cost.py and lrt_refit_cost.py. Each round runs every build once, in its own process
pinned to one core; the process times the call with the tables and the call with Wald tables (one
call each to warm up, then the median of the repeats), and their difference is the tables' cost
(the sub-model refits and their starts).

A build is an interpreter whose environment has a built `veltra` (for example another worktree's
.venv/bin/python), or a folder holding a `veltra` package (for example a copy of build/py's
installed module), run by this interpreter with the folder on PYTHONPATH.

The child script is given this folder as sys.argv[1], so that it can import `time_tables`; it
fits its model in `call(test)` and ends with `time_tables(call, TEST, repeats, ROWS)`.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def time_tables(call, tables, repeats, rows):
    """In the child: prints as JSON the median times of call(tables) and call("Wald") and the
    statistics of the two tables named by `rows` from the last call with `tables`."""
    out = {"word": tables}
    for test in (tables, "Wald"):
        call(test)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            r = call(test)
            times.append(time.perf_counter() - t0)
        out["tables" if test == tables else "wald"] = float(np.median(times))
        if test == tables:
            out["rows"] = r[rows[0]]["statistic"] + r[rows[1]]["statistic"]
    print(json.dumps(out))


def run_child(build, child, core):
    """One run of `child` on `build`, pinned to `core`: the JSON object it prints."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    python = build
    if os.path.isdir(build):
        python = sys.executable
        env["PYTHONPATH"] = build
    text = subprocess.run(["taskset", "-c", core, python, "-c", child, HERE], env=env, check=True,
                          capture_output=True, text=True).stdout
    return json.loads(text)


def compare_builds(child, argv):
    """Runs `child` on the builds argv[1] and argv[2], interleaved, argv[3] rounds (5) on core
    argv[4] (5); prints per build the medians and ranges of the two calls and of their
    difference, in ms, and the tables' statistics of the last round."""
    builds = argv[1:3]
    rounds = int(argv[3]) if len(argv) > 3 else 5
    core = argv[4] if len(argv) > 4 else "5"
    results = {b: [] for b in builds}
    for _ in range(rounds):
        for b in builds:
            results[b].append(run_child(b, child, core))

    def spread(values):
        ms = [1e3 * v for v in values]
        return f"{np.median(ms):.1f} ms ({min(ms):.1f}-{max(ms):.1f})"

    for b in builds:
        runs = results[b]
        tables = [r["tables"] for r in runs]
        wald = [r["wald"] for r in runs]
        cost = [t - w for t, w in zip(tables, wald)]
        print(f"{b}: {runs[0]['word']} call {spread(tables)}, Wald call {spread(wald)}, "
              f"tables {spread(cost)}")
        print("   rows", ["%.9f" % v for v in runs[-1]["rows"]])
