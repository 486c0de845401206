"""What the row route of the LMM's group regressions (weights more than 2^16 apart) costs, and
that no other LMM fit pays for it, for two builds side by side: `y ~ x + z + (1 | g)` and
`y ~ x + (1 + x | g)` by REML with Satterthwaite df, 100, 1,000, 10,000 and 100,000 rows in
groups of 10, without weights, with ordinary weights (0.5..2) and with three rows weighted 1e10.
Uses the interleaving harness of bench/scale_checks_cost.py: each round runs every build once,
in its own process pinned to one core; a process times the best of 3 calls of each fit.

Measured (8 cores shared with five other builds, so ranges are wide; 9bf1731's cached build
against this tree, core 6, 3 rounds, medians in ms): no weights and ordinary weights unchanged
within the noise (intercept 100 rows 0.29/0.25, 100,000 rows 284/260; ordinary weights 100,000
rows 370/343); rows weighted 1e10 (the row route) cost more: intercept 1,000 rows 0.88/1.49,
10,000 rows 23/60, 100,000 rows 404/683; slopes 10,000 rows 82/100, 100,000 rows 1034/1162
(before the plain root replaced hypot in the rotations; after it, a separate interleaved run of
`y ~ x + z + (1 | g)` with Satterthwaite at 10,000 rows gave 7.5-12.2 old and 9.7-15.9 new).
The old build's fits at these weights are not the optimum (their df drift from 1e8).

With --ratios, the intercept-only case alone, where the row route's cost shows against the cross-
product route it replaced: `y ~ x + (1 | g)` by REML with Satterthwaite df, 100..100,000 rows in
groups of 10, three rows weighted 7e4 (just past 2^16), 1e6 and 1e8 (where the old answers were
still right), and at 1e8 the same rows in groups of unequal sizes, in no order. A process times
the best of 15 calls (5 at 100,000 rows); the builds' processes run in turns, and each case's
ratio B / A per round is summarised by its least and median value.

Measured with --ratios (9bf1731's cached build as A against this tree as B, core 7, the machine
loaded by other builds; two runs of 10 and 12 rounds, median ratios): 100 rows 0.85-0.95 (unequal
groups 0.87 and 1.34, the latter's least 0.52: the core's bimodal speed); 1,000 rows 0.89-0.99;
10,000 rows 0.91-1.03; 100,000 rows 0.95-1.05. Before Gentleman's rotations and the classes the
same harness gave 1.04-1.20 at 1,000-10,000 rows.

Usage (from the repository root):
    .venv/bin/python bench/lmm_heavy_rows_cost.py PYTHON_A PYTHON_B [rounds] [core]
    .venv/bin/python bench/lmm_heavy_rows_cost.py --ratios PYTHON_A PYTHON_B [rounds] [core]
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

# The children's shared head: each timing is the least of `calls` calls, in ms.
HEAD = r"""
import json, time
import numpy as np
from veltra import _native

def best(f, calls=3):
    times = []
    for _ in range(calls):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)
"""

CHILD = HEAD + r"""
out = {}
for rows in (100, 1000, 10000, 100000):
    rng = np.random.default_rng(rows)
    G = rows // 10
    g = np.repeat(np.arange(G), 10)
    x = rng.normal(size=rows); z = rng.normal(size=rows)
    u = rng.normal(0, 0.7, G); v = rng.normal(0, 0.3, G)
    y = 1 + 0.5 * x - 0.2 * z + u[g] + v[g] * x + rng.normal(size=rows)
    cols = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
    fac = {"g": ([str(i) for i in range(G)], g.tolist())}
    ordinary = rng.uniform(0.5, 2.0, rows).tolist()
    heavy = [1.0] * rows
    for i in (3, rows // 2 + 1, rows - 5):
        heavy[i] = 1e10
    for wname, w in (("none", None), ("ordinary", ordinary), ("heavy", heavy)):
        for fname, formula in (("intercept", "y ~ x + z + (1 | g)"), ("slope", "y ~ x + (1 + x | g)")):
            out[f"{fname}_{wname}_{rows}"] = best(lambda: _native.fit(
                formula, cols, fac, "gaussian", "identity", "hessian", 1, None, w, None, None,
                True, True))
print(json.dumps(out))
"""

INTERCEPT_CHILD = HEAD + r"""
out = {}
for rows in (100, 1000, 10000, 100000):
    rng = np.random.default_rng(rows)
    G = rows // 10
    g = np.repeat(np.arange(G), 10)
    x = rng.normal(size=rows)
    u = rng.normal(0, 0.7, G)
    y = 1 + 0.5 * x + u[g] + rng.normal(size=rows)
    cols = {"y": y.tolist(), "x": x.tolist()}
    fac = {"g": ([str(i) for i in range(G)], g.tolist())}
    for ratio in (7e4, 1e6, 1e8):
        w = [1.0] * rows
        for i in (3, rows // 2 + 1, rows - 5):
            w[i] = ratio
        out[f"{rows} rows, {ratio:g}"] = best(lambda: _native.fit(
            "y ~ x + (1 | g)", cols, fac, "gaussian", "identity", "hessian", 1, None, w, None,
            None, True, True), 15 if rows < 100000 else 5)
    # Groups of unequal sizes, the rows in no order: every group its own class.
    gu = rng.integers(0, G, rows)
    facu = {"g": ([str(i) for i in range(G)], gu.tolist())}
    colsu = {"y": (1 + 0.5 * x + u[gu] + rng.normal(size=rows)).tolist(), "x": x.tolist()}
    out[f"{rows} rows, 1e8, unequal groups"] = best(lambda: _native.fit(
        "y ~ x + (1 | g)", colsu, facu, "gaussian", "identity", "hessian", 1, None, w, None,
        None, True, True), 15 if rows < 100000 else 5)
print(json.dumps(out))
"""


def compare_ratios(child, argv):
    """Runs `child` with the interpreters argv[1] (A) and argv[2] (B) in turns, argv[3] rounds
    (8) on core argv[4] (7); prints each timing's median per build, the least and median of the
    per-round ratios B / A, and the ratio of the two builds' fastest runs."""
    a, b = argv[1], argv[2]
    rounds = int(argv[3]) if len(argv) > 3 else 8
    core = argv[4] if len(argv) > 4 else "7"
    runs = {a: [], b: []}
    for _ in range(rounds):
        for py in (a, b):
            out = subprocess.run(["taskset", "-c", core, py, "-c", child], capture_output=True,
                                 text=True, check=True, cwd="/tmp")
            runs[py].append(json.loads(out.stdout))
    print(f"A = {a}\nB = {b}")
    for key in runs[a][0]:
        ta = sorted(r[key] for r in runs[a])
        tb = sorted(r[key] for r in runs[b])
        ratios = sorted(rb[key] / ra[key] for ra, rb in zip(runs[a], runs[b]))
        print(f"  {key}: A {ta[len(ta) // 2]:.3f} ms, B {tb[len(tb) // 2]:.3f} ms, "
              f"B/A least {ratios[0]:.3f}, median {ratios[len(ratios) // 2]:.3f}, "
              f"of the fastest runs {tb[0] / ta[0]:.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--ratios":
        compare_ratios(INTERCEPT_CHILD, sys.argv[1:])
    else:
        compare_builds(CHILD, sys.argv)
