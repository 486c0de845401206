"""What GLM fits of every family and link cost on two builds, interleaved on one core, at 100,
1,000, 10,000 and 100,000 rows (`y ~ x + f`; binary responses for the binomial links, a weighted
cloglog fit beside them with prior weights uniform on [0.5, 2]), and the saturated fit of a 2 x 6
table of trials (12 rows, 12 coefficients): a fit's median time in ms over repeats within a run;
the median and range of those over the rounds.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/glm_links_two_builds.py PY_OLD PY_NEW [rounds] [core]

Measured (8-core Intel Xeon, AVX-512 routes, load 15-24 from other builds; 7 rounds on core 6),
d6ddf54 against the tree that fits saturated binomial and Poisson models and forms the cloglog
steps' deviance with every digit of ln mu where heavy success rows need it; the fastest round's
median fit in ms (the medians over rounds swing by up to 1.4x both ways at this load):
    rows       100          1,000        10,000        100,000
    logit      0.09  0.09   0.30  0.30   3.22  3.09    36.56  38.60
    probit     0.11  0.11   0.50  0.49   5.12  5.10    55.72  56.72
    cloglog    0.12  0.12   0.53  0.54   5.62  5.59    57.21  63.33
    cloglog w  0.12  0.12   0.58  0.59   6.44  6.14    68.58  65.36
    Poisson    0.10  0.10   0.40  0.40   4.18  4.03    46.26  43.86
    Gamma log  0.11  0.11   0.45  0.47   4.70  4.66    48.81  50.09
    Gamma inv  0.11  0.11   0.39  0.39   4.14  4.04    42.86  45.49
    IG log     0.11  0.11   0.39  0.40   3.84  3.63    43.37  41.01
    IG inv sq  0.10  0.10   0.32  0.31   3.16  3.04    34.45  35.04
    NB         1.26  1.23   8.55  8.46   94.7  96.4    966.1  961.5
  The saturated 2 x 6 table: 0.09 ms refused before, 0.14 ms fitted now. The cloglog and logit
  fits at 100,000 rows again, alone, 8 interleaved runs of the best of 7: cloglog median 91.6 ms
  old and 92.9 new (fastest 89.3, 88.9), logit 56.4 and 56.8 (fastest 54.0, 53.2): no difference
  beyond the load's noise.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

def design(n, seed=5):
    rng = np.random.default_rng(seed)
    f = rng.integers(0, 3, n); x = rng.normal(size=n)
    eta = 0.3 + 0.4 * x + np.array([0, 0.2, -0.1])[f]
    mu = np.exp(0.2 * eta)
    ys = {"logit": rng.binomial(1, 1 / (1 + np.exp(-eta))), "probit": rng.binomial(1, 1 / (1 + np.exp(-eta))),
          "cloglog": rng.binomial(1, 1 - np.exp(-np.exp(eta - 0.5))),
          "poisson": rng.poisson(np.exp(eta)), "gamma": rng.gamma(4.0, mu / 4.0),
          "inversegaussian": rng.wald(mu, 8.0), "negativebinomial": rng.negative_binomial(2.5, 2.5 / (2.5 + np.exp(eta)))}
    fac = {"f": (["a", "b", "c"], f.tolist())}
    return {k: v.astype(float).tolist() for k, v in ys.items()}, x.tolist(), fac, rng.uniform(0.5, 2, n).tolist()

CASES = [("logit", "binomial", "logit", "logit", False), ("probit", "binomial", "probit", "probit", False),
         ("cloglog", "binomial", "cloglog", "cloglog", False), ("cloglog_w", "binomial", "cloglog", "cloglog", True),
         ("poisson", "poisson", "log", "poisson", False), ("gamma_log", "gamma", "log", "gamma", False),
         ("gamma_inverse", "gamma", "inverse", "gamma", False),
         ("ig_log", "inversegaussian", "log", "inversegaussian", False),
         ("ig_inverse_squared", "inversegaussian", "inverse_squared", "inversegaussian", False),
         ("nb", "negativebinomial", "log", "negativebinomial", False)]

def timed(call, reps):
    call()
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter(); call(); ts.append(time.perf_counter() - t0)
    return sorted(ts)[len(ts) // 2] * 1e3

out = {}
for n in (100, 1000, 10000, 100000):
    ys, x, fac, w = design(n)
    for name, family, link, response, weighted in CASES:
        num = {"y": ys[response], "x": x}
        call = lambda: _native.fit("y ~ x + f", num, fac, family, link, "hessian", 1, None,
                                   w if weighted else None, None, None, False, None)
        out[f"{name}_{n}"] = timed(call, {100: 30, 1000: 20, 10000: 5, 100000: 3}[n])
s = [67, 170, 76, 57, 105, 158, 95, 29, 77, 67, 46, 141]; fl = [116, 181, 91, 143, 279, 157, 33, 177, 160, 40, 26, 90]
tab = {"a": (["0", "1"], [0, 1] * 6), "b": ([str(i) for i in range(6)], [i // 2 for i in range(12)])}
num = {"s": [float(v) for v in s], "f": [float(v) for v in fl]}
out["saturated_2x6"] = timed(lambda: _native.fit("cbind(s, f) ~ a * b", num, tab, "binomial", "logit", "hessian",
                                                 1, None, None, None, None, False, None), 30)
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
