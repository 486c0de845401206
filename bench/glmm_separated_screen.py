"""What the screen for groups that separate a binomial GLMM's data costs.

Ordinary fits (seeded y ~ x + (1 | g) designs in which no level has all its responses at 0 or
all at 1 and the fixed effects with the groups do not separate the data; binomial logit and
probit, and Poisson) pay an O(n) look at the levels' responses after an interior optimum and
must not get slower. The same designs with one level's responses all 0 pay a look along the
exact profile further out (one to six exact-profile solves, until the profile is 4 deviance
units above the settled value) and, on small designs, a separation test of the other levels'
rows; designs whose groups separate the data (tests/reference/glmm_separated) pay restarts
further out (a run of the stages each) where those say they can gain.

Usage (from the repository root, one core):
    taskset -c K .venv/bin/python bench/glmm_separated_screen.py [repetitions]
Run the same script with an older build's interpreter, interleaved, to compare.

Measured (8-core machine, load 2-4, one core, three interleaved rounds, median of 7 calls,
medians of the rounds; milliseconds, 71f7dff (before the screen) / 3bb7400 (restarts after any
level at one end) / now (restarts only where the look, the separation of the other levels' rows
or a row held back says they can gain); evaluations in brackets):
    ordinary designs: evaluations and log-likelihoods identical, times within the noise
      logit n=60 0.63 / 0.72 / 0.75   logit n=200 1.52 / 1.64 / 1.72
      probit n=2000 24.9 / 24.5 / 25.5   probit n=400 5.3 / 4.9 / 5.6   poisson n=300 4.2 / 4.1 / 4.4
    one level all 0 (no better optimum found; the look's exact-profile solves cost several
    evaluations each):
      logit n=60 0.79 [17] / 4.25 [76] / 1.12 [21]   logit n=200 1.51 [13] / 7.60 [66] / 1.86 [16]
      probit n=2000 24.9 [14] / 140 [78] / 26.9 [16]   probit n=400 6.35 [18] / 40.0 [80] / 7.90 [21]
    separated designs 2 and 7: 1.77 / 19.2 / 18.7 and 1.55 / 28.4 / 28.6 (reaching -11.798166 and
      -4.428863 where the cold fits stopped at -11.835002 and -5.663930); design 61 162 / 164 / 158.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from timing import median_time  # noqa: E402

from veltra import _native  # noqa: E402
import test_glmm_separated_groups as separated  # noqa: E402


def ordinary(seed, n, groups, family, link):
    rng = np.random.default_rng(seed)
    while True:
        g = rng.integers(0, groups, n)
        x = rng.normal(0.0, 1.0, n)
        eta = 0.2 + 0.6 * x + rng.normal(0.0, 0.8, groups)[g]
        if family == "poisson":
            y = rng.poisson(np.exp(eta)).astype(float)
            break
        if link == "logit":
            p = 1.0 / (1.0 + np.exp(-eta))
        else:
            p = np.array([0.5 * (1.0 + math.erf(v / math.sqrt(2.0))) for v in eta])
        y = (rng.random(n) < p).astype(float)
        # No level with all its responses at one end.
        if all(0.0 < y[g == k].mean() < 1.0 for k in range(groups)):
            break
    return dict(formula="y ~ x + (1 | g)", numeric={"y": list(y), "x": list(x)},
                factors={"g": ([f"g{k}" for k in range(groups)], [int(v) for v in g])},
                family=family, link=link)


def call(a):
    return _native.fit(a["formula"], a["numeric"], a["factors"], a["family"], a["link"],
                       "hessian", 1, None, None, None, None, False, None)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    rows = []
    for seed, n, groups, family, link in [(1, 60, 6, "binomial", "logit"),
                                          (2, 200, 20, "binomial", "logit"),
                                          (3, 2000, 40, "binomial", "probit"),
                                          (4, 400, 10, "binomial", "probit"),
                                          (5, 300, 15, "poisson", "log")]:
        name = f"{family[:5]}/{link} n={n} G={groups}"
        rows.append((name, ordinary(seed, n, groups, family, link)))
    # The same designs with one level's responses all set to 0: the groups then separate the
    # data, and the screen restarts further out.
    for name, a in list(rows[:4]):
        b = dict(a, numeric=dict(a["numeric"]))
        codes = a["factors"]["g"][1]
        b["numeric"]["y"] = [0.0 if c == 0 else v for v, c in zip(a["numeric"]["y"], codes)]
        rows.append((name + " g0 all 0", b))
    for design in (2, 7, 61):
        rows.append((f"separated design {design}", design))
    for name, a in rows:
        fn = (lambda d=a: separated.design_fit(d)) if isinstance(a, int) else (lambda a=a: call(a))
        t, r = median_time(fn, repeats)
        print(f"{name:36s} {t * 1000:8.2f} ms  evaluations {r['n_eval']:5d}  "
              f"loglik {r['loglik']:.6f}  converged {r['converged']}")


if __name__ == "__main__":
    main()
