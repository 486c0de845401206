"""What the checks for fits at the extremes cost on ordinary fits, for two builds side by side:
a weighted least-squares fit of 20,000 rows (the weights' spread is read once), and GLMs of
2,000 rows with weights and an offset (Poisson, logit, Gamma with the inverse link, probit,
negative binomial; a failed fit alone pays for the second start or the cause's scan), and plain
GLMs of 100 and 100,000 rows (Poisson, logit, probit, Gamma log, negative binomial). Uses the interleaving harness of
bench/scale_checks_cost.py: each round runs every build once, in its own process pinned to one
core; a process times the best of 5 calls of each fit.

Usage (from the repository root):
    .venv/bin/python bench/extremes_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (Intel Xeon with AVX-512, 8 cores shared with other builds, core 4; medians and ranges,
ms). 528d214 against this tree, 10 rounds: weighted least squares 7.47 (6.05-7.77) and 6.95
(6.22-8.73); Poisson 1.22 (1.01-1.30) and 1.23 (1.02-1.27); logit 1.07 (0.91-1.15) and 1.17
(0.99-1.26); Gamma inverse 1.77 (1.62-1.99) and 1.78 (1.64-1.89). 9bf1731 against this tree,
8 rounds: 6.32 (5.71-6.77) and 6.89 (6.14-10.63); 1.27 (1.18-1.34) and 1.23 (1.10-1.36); 1.26
(1.10-1.34) and 1.21 (1.16-1.33); 1.93 (1.86-1.97) and 1.90 (1.80-1.97): the logit's step from
528d214 is in 9bf1731 already.

With the plain GLMs (core 3, 10 rounds), 528d214 against this tree: weighted least squares 5.45
and 5.10; the 2,000-row fits: Poisson 0.79 and 0.74, logit 0.66 and 0.71, Gamma inverse 1.19 and
1.19, probit 1.01 and 1.03, negative binomial 18.70 and 18.14; 100 rows: Poisson, logit, probit
0.08/0.07/0.08 on both, Gamma log 0.09 and 0.09, negative binomial 0.76 and 0.75; 100,000 rows:
Poisson 45.43 and 44.94, logit 33.95 and 34.35, probit 54.95 and 55.44, Gamma log 60.86 and
55.24, negative binomial 904.88 and 871.23 (ranges overlap throughout).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

rng = np.random.default_rng(5)
n = 20000
x = rng.normal(size=n); z = rng.normal(size=n); w = rng.uniform(0.2, 3.0, n).tolist()
y = 1 + 0.5 * x - 0.2 * z + rng.normal(size=n)
ls = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
m = 2000
xm = rng.normal(size=m); wm = rng.uniform(0.5, 2.0, m).tolist(); off = (0.1 * rng.normal(size=m)).tolist()
cnt = {"y": rng.poisson(np.exp(0.3 + 0.4 * xm)).astype(float).tolist(), "x": xm.tolist()}
yb = {"y": (rng.random(m) < 1 / (1 + np.exp(-0.2 - xm))).astype(float).tolist(), "x": xm.tolist()}
yg = {"y": (rng.gamma(3.0, 1 / 3.0, m) / (1.0 + 0.1 * (xm + 3))).tolist(), "x": xm.tolist()}

def best(f):
    times = []
    for _ in range(5):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

def glm(data, family, link):
    return lambda: _native.fit("y ~ x", data, {}, family, link, "hessian", 1, None, wm, off,
                               None, False, None)

out = {
    "ls_weighted": best(lambda: _native.fit("y ~ x + z", ls, {}, "gaussian", "identity", "hessian",
                                            1, None, w, None, None, False, None)),
    "poisson": best(glm(cnt, "poisson", "log")),
    "logit": best(glm(yb, "binomial", "logit")),
    "gamma_inverse": best(glm(yg, "gamma", "inverse")),
    "probit": best(glm(yb, "binomial", "probit")),
    "negative_binomial": best(glm(cnt, "negativebinomial", "log")),
}

# Plain GLMs (no weights or offset) of 100 and 100,000 rows with two covariates.
for rows in (100, 100000):
    xs = rng.normal(size=rows); zs = rng.normal(size=rows)
    lin = 0.3 + 0.4 * xs - 0.2 * zs
    sets = {
        "poisson": ({"y": rng.poisson(np.exp(lin)).astype(float).tolist()}, "poisson", "log"),
        "logit": ({"y": (rng.random(rows) < 1 / (1 + np.exp(-lin))).astype(float).tolist()},
                  "binomial", "logit"),
        "probit": ({"y": (rng.random(rows) < 1 / (1 + np.exp(-lin))).astype(float).tolist()},
                   "binomial", "probit"),
        "gamma_log": ({"y": (rng.gamma(3.0, 1 / 3.0, rows) * np.exp(lin)).tolist()}, "gamma",
                      "log"),
        "negative_binomial": ({"y": rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(lin))
                                                          ).astype(float).tolist()},
                              "negativebinomial", "log"),
    }
    for name, (data, family, link) in sets.items():
        data = dict(data, x=xs.tolist(), z=zs.tolist())
        out[f"{name}_{rows}"] = best(lambda: _native.fit("y ~ x + z", data, {}, family, link,
                                                         "hessian", 1, None, None, None, None,
                                                         False, None))
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
