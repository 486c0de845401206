"""Times ordinary weighted fits on every road that divides prior weights by a power of four or
checks them (least squares, LMM dense and crossed, Gamma GLM, Poisson GLMM) through the Python
call, and one unweighted LMM for reference. Prints "<fit> <median ms> <min ms>" per fit.

Run one process per build, pinned, alternating builds between rounds:
  taskset -c 5 env PYTHONPATH=<build with veltra/> python bench/weighted_fits.py [reps]
"""

import math
import statistics
import sys
import time

import numpy as np

from veltra import _native


def cases():
    rng = np.random.default_rng(7101)
    n = 2000
    x = rng.standard_normal((n, 4))
    g = rng.integers(0, 40, n)
    h = rng.integers(0, 25, n)
    w = list(rng.uniform(0.3, 3.0, n))
    eta = 0.5 + x @ np.array([0.3, -0.2, 0.1, 0.4]) + rng.normal(0, 0.5, 40)[g]
    cols = {f"x{j}": list(x[:, j]) for j in range(4)}
    factors = {"g": ([f"g{k}" for k in range(40)], [int(v) for v in g]),
               "h": ([f"h{k}" for k in range(25)], [int(v) for v in h])}
    rhs = "x0 + x1 + x2 + x3"
    gauss = {"y": list(eta + rng.standard_normal(n)), **cols}
    gamma = {"y": list(np.exp(eta + 0.3 * rng.standard_normal(n))), **cols}
    pois = {"y": list(rng.poisson(np.exp(eta)).astype(float)), **cols}
    return [
        ("ls_weighted", f"y ~ {rhs}", gauss, {}, "gaussian", "identity", w, None),
        ("lmm_weighted", f"y ~ {rhs} + (1 | g)", gauss, factors, "gaussian", "identity", w, True),
        ("lmm_unweighted", f"y ~ {rhs} + (1 | g)", gauss, factors, "gaussian", "identity", None,
         True),
        ("lmm_crossed_weighted", f"y ~ {rhs} + (1 | g) + (1 | h)", gauss, factors, "gaussian",
         "identity", w, True),
        ("gamma_glm_weighted", f"y ~ {rhs}", gamma, {}, "gamma", "log", w, None),
        ("poisson_glmm_weighted", f"y ~ {rhs} + (1 | g)", pois, factors, "poisson", "log", w,
         None),
    ]


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    for name, formula, numeric, factors, family, link, w, reml in cases():
        times = []
        for _ in range(reps):
            t = time.perf_counter()
            r = _native.fit(formula, numeric, factors, family, link, "hessian", 1, None, w, None,
                            None, False, reml)
            times.append(time.perf_counter() - t)
        assert r["converged"] and math.isfinite(r["loglik"]), name
        print(f"{name} {1e3 * statistics.median(times):.3f} {1e3 * min(times):.3f}")


if __name__ == "__main__":
    main()
