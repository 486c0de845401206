"""What ordinary fits cost on two builds, interleaved on one core: least squares, Poisson and
logit GLMs, an LMM, Poisson and logit GLMMs by Laplace and a logit GLMM by 5-node quadrature, at
100 and 100,000 rows (a fit's median time in ms over repeats within a run; the median and
range of those over the rounds).

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/ordinary_fits_two_builds.py PY_OLD PY_NEW [rounds] [core]

Measured (8-core Intel Xeon, AVX-512 routes, load 2-5; 9 rounds; medians in ms, the two runs on
cores 6 and 4 at once), b3fb515 / 528d214 / the tree with the vector row update, the fit driver
in stage files, the large-tail Schur gradient and the far-offset mends:
    fit            100 rows: b3fb515  new   528d214  new      100,000 rows: b3fb515  new      528d214  new
    least squares            0.06     0.06  0.06     0.06                   20.08    21.71    21.42    20.58
    Poisson GLM              0.08     0.07  0.07     0.07                   46.55    46.43    41.96    47.27
    logit GLM                0.07     0.06  0.07     0.06                   37.96    36.58    33.83    37.55
    LMM                      0.08     0.08  0.08     0.07                   23.44    24.39    24.80    24.58
    Poisson GLMM             1.61     1.63  1.60     1.60                 1349.2   1270.6   1302.7   1306.3
    logit GLMM               0.57     0.56  0.55     0.55                  461.7    432.1    458.1    453.8
    logit GLMM, 5 nodes      0.68     0.68  0.66     0.67                  742.4    726.5    774.9    710.4
  The fastest rounds agree within 5% everywhere; the large GLMs' 5-13% behind 528d214 is in
  b3fb515 already.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

def design(n, seed=3, levels=None):
    rng = np.random.default_rng(seed)
    levels = levels or max(10, n // 20)
    g = rng.integers(0, levels, n); f = rng.integers(0, 3, n); x = rng.normal(size=n)
    u = rng.normal(0, 0.5, levels)[g]
    eta = 0.3 + 0.4 * x + np.array([0, 0.2, -0.1])[f] + u
    ys = {"gaussian": eta + rng.normal(size=n), "poisson": rng.poisson(np.exp(eta)).astype(float),
          "binomial": rng.binomial(1, 1 / (1 + np.exp(-eta))).astype(float)}
    fac = {"g": ([f"g{i}" for i in range(levels)], g.tolist()), "f": (["a", "b", "c"], f.tolist())}
    return ys, x.tolist(), fac

CASES = [("ls", "y ~ x + f", "gaussian", "identity", 1), ("poisson_glm", "y ~ x + f", "poisson", "log", 1),
         ("logit_glm", "y ~ x + f", "binomial", "logit", 1), ("lmm", "y ~ x + f + (1 | g)", "gaussian", "identity", 1),
         ("poisson_glmm", "y ~ x + f + (1 | g)", "poisson", "log", 1),
         ("logit_glmm", "y ~ x + f + (1 | g)", "binomial", "logit", 1),
         ("logit_agq5", "y ~ x + f + (1 | g)", "binomial", "logit", 5)]
out = {}
for n in (100, 100000):
    ys, x, fac = design(n)
    for name, formula, family, link, nagq in CASES:
        num = {"y": ys[family].tolist(), "x": x}
        call = lambda: _native.fit(formula, num, fac, family, link, "hessian", nagq, None, None,
                                   None, None, False, None)
        call()
        reps = 30 if n == 100 else 3
        ts = []
        for _ in range(reps):
            t0 = time.perf_counter(); call(); ts.append(time.perf_counter() - t0)
        out[f"{name}_{n}"] = sorted(ts)[len(ts) // 2] * 1e3
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
