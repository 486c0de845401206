"""What the last check of every fit costs (fit/guard.cpp: the deviance summed again at the
reported coefficients and the scores there, one pass over the rows), for two builds side by
side: least squares (plain and weighted) and GLMs (Poisson, logit, probit, Gamma log) `y ~ x + z
+ f` at 100, 1,000, 10,000 and 100,000 rows. Uses the interleaving harness of
bench/scale_checks_cost.py: each round runs every build once, in its own process pinned to one
core; a process times the best of 5 calls of each fit, in thread CPU time.

Usage (from the repository root):
    .venv/bin/python bench/guard_cost.py PYTHON_A PYTHON_B [rounds] [core]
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
    for _ in range(5):
        t = time.thread_time(); f(); times.append(time.thread_time() - t)
    return 1e3 * min(times)

CASES = [("ls", "gaussian", "identity", False), ("ls_weighted", "gaussian", "identity", True),
         ("poisson", "poisson", "log", False), ("logit", "binomial", "logit", False),
         ("probit", "binomial", "probit", True), ("gamma", "gamma", "log", False)]
out = {}
for rows in (100, 1000, 10000, 100000):
    rng = np.random.default_rng(17)
    x = rng.normal(size=rows); z = rng.normal(size=rows); f = rng.integers(0, 3, rows)
    eta = 0.3 + 0.4 * x - 0.2 * z + np.array([0, 0.2, -0.1])[f]
    w = rng.uniform(0.5, 2.0, rows).tolist()
    ys = {"gaussian": eta + rng.normal(size=rows), "poisson": rng.poisson(np.exp(eta)),
          "binomial": (rng.random(rows) < 0.5 * (1 + np.tanh(eta))).astype(float),
          "gamma": rng.gamma(2.0, np.exp(eta) / 2.0)}
    fac = {"f": (["a", "b", "c"], f.tolist())}
    for name, family, link, weighted in CASES:
        num = {"y": np.asarray(ys[family], dtype=float).tolist(), "x": x.tolist(), "z": z.tolist()}
        out[f"{name}_{rows}"] = best(lambda: _native.fit(
            "y ~ x + z + f", num, fac, family, link, "hessian", 1, None, w if weighted else None,
            None, None, False, None))
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
