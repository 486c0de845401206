"""What the reported deviance of a binomial cloglog GLM costs, for two builds side by side. Every
converged cloglog fit scans its means once; one whose success rows within 1e-4 of 1 weigh more
than its deviance forms X beta and one logarithm and two exponentials a row once more. Fits: 2,000
and 100,000 rows `y ~ x + z` with every mean below 0.9995 ("plain") and with a steep slope
("steep": about 5% of the rows within 1e-4 of 1, far less weight than the deviance, so the scan
only), the 20-row heavy-row fit (`y ~ x + f`, one y = 1 row weighted 1e16) and a 2,000-row fit
with one y = 1 row weighted 1e14 (both formed again). Uses the interleaving harness of
bench/scale_checks_cost.py: each round runs every build once, in its own process pinned to one
core; a process times the best of 7 calls of each fit, in thread CPU time.

Usage (from the repository root):
    .venv/bin/python bench/cloglog_report_cost.py PYTHON_A PYTHON_B [rounds] [core]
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
    for _ in range(7):
        t = time.thread_time(); f(); times.append(time.thread_time() - t)
    return 1e3 * min(times)

def fit(formula, num, fac, w):
    return lambda: _native.fit(formula, num, fac, "binomial", "cloglog", "hessian", 1, None, w,
                               None, None, False, None)

rng = np.random.default_rng(11)
out = {}
for rows in (2000, 100000):
    x = rng.normal(size=rows); z = rng.normal(size=rows)
    for name, slope in (("plain", 0.3), ("steep", 1.2)):
        eta = np.clip(0.2 + slope * x - 0.2 * z, -30, 2.0 if name == "plain" else 30)
        y = (rng.random(rows) < 1 - np.exp(-np.exp(eta))).astype(float)
        out[f"{name}_{rows}"] = best(fit("y ~ x + z", {"y": y.tolist(), "x": x.tolist(),
                                                       "z": z.tolist()}, {}, None))
X = [0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2, 1.5, -1.0,
     0.4, -0.6, 1.9]
B = [1.0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1]
F = (["a", "b", "c"], [i % 3 for i in range(20)])
w = [1.0] * 20
w[4] = 1e16
out["heavy_20"] = best(fit("y ~ x + f", {"y": B, "x": X}, {"f": F}, w))
x = rng.normal(size=2000)
y = (rng.random(2000) < 1 - np.exp(-np.exp(0.2 + 0.4 * x))).astype(float)
y[7] = 1.0
w = [1.0] * 2000
w[7] = 1e14
out["heavy_2000"] = best(fit("y ~ x", {"y": y.tolist(), "x": x.tolist()}, {}, w))
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
