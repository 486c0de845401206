"""What fitting an LMM's response over a power of two costs, for two builds side by side: LMMs of
2,000 and 200,000 rows (random intercept, REML, Satterthwaite df) at unit scale, with an offset,
and with the response times 1e100 (fitted over a power of two in a build that does that; the
other build fits it as given). Each round runs every build once, in its own process pinned to
one core; a process times the best of 5 calls of each fit.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`, for example another worktree's .venv/bin/python):
    .venv/bin/python bench/lmm_response_scale_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with other builds, core 3, 12 interleaved rounds; medians and ranges,
ms), 3bb7400 against the build that divides: 2,000 rows 0.71 (0.66-0.85) and 0.75 (0.61-0.84),
with an offset 0.80 (0.71-0.90) and 0.82 (0.65-0.91), times 1e100 0.68 (0.58-0.81) and 0.71
(0.54-0.80); 200,000 rows 76.6 (66.6-78.0) and 74.5 (63.2-78.5), with an offset 88.7 (62.7-93.0)
and 89.2 (80.0-96.2), times 1e100 72.2 (62.5-76.2) and 76.6 (67.6-80.1), with 19 and 18
deviance evaluations (the earlier build stops sooner at 1e100, where its criterion carries
m log s^2). 100 fits of 2,000 rows in one process, 4 interleaved rounds: best 1.18-1.29 and
1.19-1.31 ms a fit.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

rng = np.random.default_rng(13)

def data(m, groups):
    g = rng.integers(0, groups, m); u = rng.normal(0, 0.7, groups); x = rng.normal(size=m)
    y = 1 + 0.5 * x + u[g] + rng.normal(size=m)
    fac = {"g": ([f"g{k}" for k in range(groups)], g.tolist())}
    return y, x, fac

def best(f):
    times = []
    for _ in range(5):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

def lmm(y, x, fac, offset=None):
    return lambda: _native.fit("y ~ x + (1 | g)", {"y": y.tolist(), "x": x.tolist()}, fac,
                               "gaussian", "identity", "hessian", 1, None, None, offset, None,
                               True, True)

out = {}
for m, groups in ((2000, 40), (200000, 400)):
    y, x, fac = data(m, groups)
    off = (0.1 * x).tolist()
    out[f"lmm_{m}"] = best(lmm(y, x, fac))
    out[f"lmm_{m}_offset"] = best(lmm(y, x, fac, off))
    out[f"lmm_{m}_1e100"] = best(lmm(y * 1e100, x, fac))
print(json.dumps(out))
"""


if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
