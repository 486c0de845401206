"""What ordinary and heavy-weighted GLM fits cost on two builds, interleaved on one core:
Poisson, logit, cloglog, Gamma log and Gamma inverse, y ~ x + f, at 100, 1,000, 10,000 and
100,000 rows, without weights, with weights uniform on 0.5..2, with one row weighted 1e20 (the
rotations' road) and 1e30 (where the deviance at the optimum is resolved, past 2^74). A fit's median
time in ms over repeats within a run; the median and range of those over the rounds.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/glm_extreme_response_cost.py PY_OLD PY_NEW [rounds] [core]

Measured (8-core machine shared with other builds, load 10-40; 5 rounds on core 7; ratios of
the fastest round, new over 61da808, in two runs): without weights, weights on 0.5..2 and one row
at 1e20, every family and size 0.92-1.09, the two runs' noise (those fits take the same road
as before, bar a flag test). One row at 1e30: Poisson 1.06-1.15, Gamma log 1.01-1.10, Gamma
inverse 1.04-1.10 at 1,000 rows and more, logit and cloglog 0.93-1.04: the deviance resolved at
the optimum (one more pass of rotations and the rows' deviances), where the summed deviance
carried the heavy row's rounding times its weight.

Measured again once the deviance at the optimum read tail rows from eta and Gamma fits took
their Pearson statistic there (load 4-7; 5 rounds on core 6, fastest round, new over 61da808):
without weights, weights on 0.5..2 and one row at 1e20 0.85-1.03; one row at 1e30 Poisson
1.07-1.13, logit and cloglog 0.97-1.03, Gamma inverse 0.98-1.08, Gamma log 0.99-1.06 and 1.22
at 100,000 rows. The same build before and after that change (8 rounds alternating, core 6,
fastest repeat): one row at 1e30 0.975-1.021 at 100 and 1,000 rows, the unweighted control
0.971-1.027; at 10,000 and 100,000 rows the control itself spans 0.73-1.34 under that load.
The Pearson statistic alone (the same build with and without it, 5 rounds, core 3): Gamma log
and inverse one row at 1e30 0.986-1.032 (it reuses the deviance's regression where the last
evaluation's weights were the Fisher weights).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

FAMILIES = [("poisson", "log"), ("binomial", "logit"), ("binomial", "cloglog"), ("gamma", "log"),
            ("gamma", "inverse")]

def data(n, family, link):
    rng = np.random.default_rng(7)
    f = rng.integers(0, 3, n); x = rng.normal(size=n)
    eta = 0.3 + 0.4 * x + np.array([0, 0.2, -0.1])[f]
    if family == "poisson":
        y = rng.poisson(np.exp(eta)).astype(float)
    elif family == "binomial":
        y = rng.binomial(1, 1 / (1 + np.exp(-eta))).astype(float)
    elif link == "log":
        y = rng.gamma(4.0, np.exp(eta) / 4.0)
    else:
        y = rng.gamma(4.0, 1 / (1 + 0.15 * eta) / 4.0)
    fac = {"f": (["a", "b", "c"], f.tolist())}
    weights = {"none": None, "uniform": rng.uniform(0.5, 2, n).tolist()}
    w = np.ones(n); w[n // 2] = 1e20
    weights["heavy1e20"] = w.tolist()
    w = np.ones(n); w[n // 2] = 1e30
    weights["heavy1e30"] = w.tolist()
    return {"y": y.tolist(), "x": x.tolist()}, fac, weights

out = {}
for n in (100, 1000, 10000, 100000):
    for family, link in FAMILIES:
        num, fac, weights = data(n, family, link)
        for wname, w in weights.items():
            call = lambda: _native.fit("y ~ x + f", num, fac, family, link, "hessian", 1, None, w,
                                       None, None, False, None)
            call()
            reps = 20 if n <= 1000 else (5 if n == 10000 else 3)
            ts = []
            for _ in range(reps):
                t0 = time.perf_counter(); call(); ts.append(time.perf_counter() - t0)
            out[f"{family}_{link}_{wname}_{n}"] = sorted(ts)[len(ts) // 2] * 1e3
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
