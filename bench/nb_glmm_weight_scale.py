"""What the negative-binomial GLMM's shape scaling costs: a weighted fit of 2,000 rows and 40
groups with weights of mean about 1.4 (the scale stays 1: the same path, its log shape multiplied
by 1 in every evaluation) and the same fit with its weights times 1e4 and 1e9 (the scaled log
shape and the settled start shape).

Usage (from the repository root), one core, old and new modules interleaved:
    taskset -c K .venv/bin/python bench/nb_glmm_weight_scale.py [repetitions]
Prints, per case, the median seconds of the repetitions, the evaluations and the variance.

Measured (8-core machine shared with other jobs; core 6; three interleaved rounds of 9
repetitions; seconds before / after, "before" the module built from the parent commit):
    weights as drawn   0.067-0.069 / 0.066-0.070  (31 evaluations both, estimates bit-identical)
    weights x 1e4      0.099-0.103 / 0.088-0.093  (75 / 38 evaluations, variance 0.252544 / 0.252540)
    weights x 1e9      0.089-0.092 / 0.107-0.112  (58 / 43 evaluations; both fail, before at a
                       variance of 0.818 with the Hessian's cause, after at 0.253 with the weights')
"""
import sys
import time

import numpy as np

from veltra import _native


def data():
    rng = np.random.default_rng(2024)
    n, groups = 2000, 40
    g = rng.integers(0, groups, n)
    x = rng.standard_normal(n)
    mu = np.exp(0.6 + 0.4 * x + rng.normal(0, 0.6, groups)[g])
    y = rng.negative_binomial(2.5, 2.5 / (2.5 + mu)).astype(float)
    w = rng.uniform(0.3, 2.5, n)
    factors = {"g": ([f"g{k}" for k in range(groups)], [int(a) for a in g])}
    return {"y": list(y), "x": list(x)}, factors, w


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    numeric, factors, w = data()
    for c in (1.0, 1e4, 1e9):
        weights = list(w * c)
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            r = _native.fit("y ~ x + (1 | g)", numeric, factors, "negativebinomial", "log",
                            "hessian", 1, None, weights, None, None, False, None)
            times.append(time.perf_counter() - t0)
        print(f"c={c:g} median {np.median(times):.4f} s  n_eval {r['n_eval']}  "
              f"var {r['varcorr'][0][0]:.6f}  converged {r['converged']}")


if __name__ == "__main__":
    main()
