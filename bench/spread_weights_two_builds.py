"""What fits with far-apart weights cost on several builds, interleaved on one core: least squares
of 100,000 rows with one weight of 1e-20 among weights of 1 (more than 2^52 apart: the rows go
through the banded rotations), the same with one weight of 1e20, a Poisson GLM of 100,000 rows
with one weight of 1e12, and a binomial probit fit of a cbind response at 100,000 rows,
`cbind(s, fl) ~ x * f1 + z` (its converged fit has a row of no successes with a mean near 0, which
asks the separation test). Each round runs every build once, in its own process pinned to one
core; a process times the best of 7 calls of each fit (ms).

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, for example ~/.cache/veltra-two-builds/<commit>/venv/bin/python):
    .venv/bin/python bench/spread_weights_two_builds.py PY_A PY_B [PY_C ...] [--rounds R] [--core C]
"""
import json
import subprocess
import sys

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

rng = np.random.default_rng(90)
n = 100000
x = rng.normal(size=n); z = rng.normal(size=n); f1 = rng.integers(0, 4, n)
y = 1 + 0.5 * x - 0.2 * z + 0.3 * f1 + rng.normal(size=n)
fac = {"f1": (["a", "b", "c", "d"], f1.tolist())}
num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
w_tiny = np.ones(n); w_tiny[17] = 1e-20
w_big = np.ones(n); w_big[17] = 1e20
cnt = rng.poisson(np.exp(0.3 + 0.4 * x)).astype(float); cnt[17] = max(cnt[17], 1.0)
w_glm = np.ones(n); w_glm[17] = 1e12
trials = rng.integers(1, 30, n)
from math import erf, sqrt
eta = -0.5 + 0.8 * x + 0.2 * z + 0.1 * f1 - 0.3 * x * (f1 == 2)
prob = 0.5 * (1 + np.vectorize(erf)(eta / sqrt(2)))
s = rng.binomial(trials, prob).astype(float); fl = trials - s
cb = {"s": s.tolist(), "fl": fl.tolist(), "x": x.tolist(), "z": z.tolist()}

def best(f):
    f()
    times = []
    for _ in range(7):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

out = {
    "ls_one_weight_1e-20": best(lambda: _native.fit("y ~ x + z + f1", num, fac, "gaussian", "identity",
                                                    "hessian", 1, None, w_tiny.tolist(), None, None, False, None)),
    "ls_one_weight_1e20": best(lambda: _native.fit("y ~ x + z + f1", num, fac, "gaussian", "identity",
                                                   "hessian", 1, None, w_big.tolist(), None, None, False, None)),
    "poisson_one_weight_1e12": best(lambda: _native.fit("y ~ x + z + f1", {"y": cnt.tolist(), "x": x.tolist(), "z": z.tolist()},
                                                        fac, "poisson", "log", "hessian", 1, None, w_glm.tolist(), None, None, False, None)),
    "probit_cbind": best(lambda: _native.fit("cbind(s, fl) ~ x * f1 + z", cb, fac, "binomial", "probit",
                                             "hessian", 1, None, None, None, None, False, None)),
}
print(json.dumps(out))
"""


def main(argv):
    pys, rounds, core = [], 5, "5"
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        elif a == "--core":
            core = next(it)
        else:
            pys.append(a)
    results = {py: [] for py in pys}
    for _ in range(rounds):
        for py in pys:
            out = subprocess.run(["taskset", "-c", core, py, "-c", CHILD], capture_output=True,
                                 text=True, check=True, cwd="/tmp")
            results[py].append(json.loads(out.stdout))
    keys = list(results[pys[0]][0])
    for key in keys:
        print(key)
        for py in pys:
            v = sorted(r[key] for r in results[py])
            print(f"  {py}: median {v[len(v) // 2]:.2f} ms, range {v[0]:.2f}-{v[-1]:.2f}")


if __name__ == "__main__":
    main(sys.argv)
