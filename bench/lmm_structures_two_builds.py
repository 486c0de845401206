"""What ordinary LMMs cost on two builds, interleaved on one core: one grouping, nested and
crossed intercepts, with balanced and unbalanced groups, with and without the Satterthwaite df,
at 100, 1,000, 10,000 and 100,000 rows (a fit's median time in ms over repeats within a run;
the median and range of those over the rounds).

  single      y ~ x + f + (1 | g)           n/20 groups, rows drawn at random
  single_bal  y ~ x + f + (1 | g)           n/20 groups of 20 rows
  nested      y ~ x + f + (1 | g/h)         n/40 groups x 4 cells, rows drawn at random
  nested_bal  y ~ x + f + (1 | g/h)         n/40 groups x 4 cells of 10 rows
  crossed     y ~ x + f + (1 | g) + (1 | h) min(n/20, 300) x 12 levels, rows drawn at random
Each name with "_df" is the same fit with the Satterthwaite df.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/lmm_structures_two_builds.py PY_OLD PY_NEW [rounds] [core]

Measured (8-core machine shared with other builds, load about 20; 15 rounds on core 6; ms),
61da808 against the tree whose dense deviance eliminates intercept-only groupings by cell means
(the balanced collapse and, for q = 1, the family route replaced), new / old of the medians and
of the fastest rounds:
    rows      single      single_bal  nested      nested_bal  crossed     (without / with df)
    100       0.79 0.96   0.87 0.87   0.93 0.85   0.99 0.99   1.01 0.94   medians
    1,000     0.99 0.81   0.85 0.84   0.74 0.76   0.92 1.00   0.92 0.95
    10,000    0.95 0.95   1.04 1.05   0.97 0.96   0.99 1.03   0.95 0.94
    100,000   0.89 0.88   0.96 0.95   0.89 0.92   0.98 1.02   0.98 1.00
    100       0.96 0.97   0.98 0.99   0.96 0.96   0.93 0.93   1.01 1.01   fastest
    1,000     0.94 0.94   0.98 0.98   0.88 0.85   0.96 0.95   0.94 0.96
    10,000    0.93 0.88   0.92 0.95   0.86 0.88   1.03 1.06   0.93 0.91
    100,000   0.91 0.88   0.94 1.02   0.91 0.90   0.95 0.97   1.01 0.97
  (e.g. nested at 100,000 rows: 137.0 -> 121.5 ms median, 87.7 -> 79.6 fastest.) Nothing is
  slower beyond the rounds' own spread (5-40% on this load).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

def design(kind, n, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n); f = rng.integers(0, 3, n)
    if kind.startswith("single"):
        G = max(5, n // 20)
        g = np.repeat(np.arange(G), n // G)[:n] if kind.endswith("bal") else rng.integers(0, G, n)
        g = np.concatenate([g, rng.integers(0, G, n - len(g))]).astype(int)
        h = np.zeros(n, dtype=int); H = 1
        form = "y ~ x + f + (1 | g)"
        u = rng.normal(0, 0.8, G)[g]
    elif kind.startswith("nested"):
        G = max(3, n // 40); H = 4
        if kind.endswith("bal"):
            cell = np.repeat(np.arange(G * H), n // (G * H))
            cell = np.concatenate([cell, np.full(n - len(cell), G * H - 1)])
        else:
            cell = rng.integers(0, G * H, n)
        g = cell // H; h = cell % H
        form = "y ~ x + f + (1 | g/h)"
        u = rng.normal(0, 0.8, G)[g] + rng.normal(0, 0.5, G * H)[cell]
    else:
        G = max(5, min(n // 20, 300)); H = 12
        g = rng.integers(0, G, n); h = rng.integers(0, H, n)
        form = "y ~ x + f + (1 | g) + (1 | h)"
        u = rng.normal(0, 0.8, G)[g] + rng.normal(0, 0.5, H)[h]
    y = 0.3 + 0.4 * x + np.array([0, 0.2, -0.1])[f] + u + rng.normal(size=n)
    fac = {"g": ([f"g{i}" for i in range(G)], g.tolist()), "h": ([f"h{i}" for i in range(H)], h.tolist()),
           "f": (["a", "b", "c"], f.tolist())}
    return form, {"y": y.tolist(), "x": x.tolist()}, fac

out = {}
for n in (100, 1000, 10000, 100000):
    for kind in ("single", "single_bal", "nested", "nested_bal", "crossed"):
        form, num, fac = design(kind, n)
        for satt in (False, True):
            call = lambda: _native.fit(form, num, fac, "gaussian", "identity", "hessian", 1, None,
                                       None, None, None, satt, True)
            call()
            reps = {100: 30, 1000: 10, 10000: 5, 100000: 3}[n]
            ts = []
            for _ in range(reps):
                t0 = time.perf_counter(); call(); ts.append(time.perf_counter() - t0)
            out[f"{kind}{'_df' if satt else ''}_{n}"] = sorted(ts)[len(ts) // 2] * 1e3
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
