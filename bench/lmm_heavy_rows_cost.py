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

Usage (from the repository root):
    .venv/bin/python bench/lmm_heavy_rows_cost.py PYTHON_A PYTHON_B [rounds] [core]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

def best(f):
    times = []
    for _ in range(3):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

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

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
