"""What the scale checks after a fit cost, for two builds side by side: a weighted least-squares
fit of 200,000 rows (the summary's sums over the weights divided by a power of two), an LMM of
2,000 rows (the response's spread and the residual variance tested against the normal doubles)
and a weighted Poisson GLMM of 2,000 rows (the weights' information and the precision flag).
Each round runs every build once, in its own process pinned to one core; a process times the
best of 5 calls of each fit.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`, for example another worktree's .venv/bin/python):
    .venv/bin/python bench/scale_checks_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with other builds, core 5, 6 interleaved rounds; medians and ranges,
ms), 71f7dff against the build with the checks: weighted least squares 191.4 (179.1-206.7) and
194.0 (172.3-207.0); LMM 0.66 (0.55-0.71) and 0.70 (0.62-0.71); weighted Poisson GLMM 41.4
(39.7-42.0) and 41.1 (37.2-41.6). Most of the least-squares call is the conversion of the
columns.
"""
import json
import subprocess
import sys

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

rng = np.random.default_rng(11)
n = 200000
x = rng.normal(size=n); z = rng.normal(size=n); w = rng.uniform(0.2, 3.0, n)
y = 1 + 0.5 * x - 0.2 * z + rng.normal(size=n)
ls = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
m = 2000
g = rng.integers(0, 40, m); u = rng.normal(0, 0.7, 40); xm = rng.normal(size=m)
ym = 1 + 0.5 * xm + u[g] + rng.normal(size=m)
cnt = rng.poisson(np.exp(0.3 + 0.4 * xm + u[g])).astype(float)
fac = {"g": ([f"g{k}" for k in range(40)], g.tolist())}
wm = rng.uniform(0.5, 2.0, m).tolist()

def best(f):
    times = []
    for _ in range(5):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

out = {
    "ls_weighted": best(lambda: _native.fit("y ~ x + z", ls, {}, "gaussian", "identity", "hessian",
                                            1, None, w.tolist(), None, None, False, None)),
    "lmm": best(lambda: _native.fit("y ~ x + (1 | g)", {"y": ym.tolist(), "x": xm.tolist()}, fac,
                                    "gaussian", "identity", "hessian", 1, None, None, None, None,
                                    True, True)),
    "glmm_weighted": best(lambda: _native.fit("y ~ x + (1 | g)", {"y": cnt.tolist(), "x": xm.tolist()},
                                              fac, "poisson", "log", "hessian", 1, None, wm, None,
                                              None, False, None)),
}
print(json.dumps(out))
"""


def compare_builds(child, argv, digits=2):
    """Runs `child` (a script printing a JSON object of timings) with the two interpreters
    argv[1] and argv[2], interleaved, argv[3] rounds (6) on core argv[4] (5); prints each
    timing's median and range per interpreter, in ms to `digits` decimals."""
    a, b = argv[1], argv[2]
    rounds = int(argv[3]) if len(argv) > 3 else 6
    core = argv[4] if len(argv) > 4 else "5"
    results = {a: [], b: []}
    for _ in range(rounds):
        for py in (a, b):
            out = subprocess.run(["taskset", "-c", core, py, "-c", child], capture_output=True,
                                 text=True, check=True, cwd="/tmp")
            results[py].append(json.loads(out.stdout))
    for py in (a, b):
        print(py)
        for key in results[py][0]:
            v = sorted(r[key] for r in results[py])
            lo, mid, hi = v[0], v[len(v) // 2], v[-1]
            print(f"  {key}: median {mid:.{digits}f} ms, range {lo:.{digits}f}-{hi:.{digits}f}")


if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
