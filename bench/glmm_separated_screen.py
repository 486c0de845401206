"""What the screen for groups that separate a binomial GLMM's data costs.

Ordinary fits (seeded y ~ x + (1 | g) designs in which no level has all its responses at 0 or
all at 1 and the fixed effects with the groups do not separate the data; binomial logit and
probit, and Poisson) pay an O(n) look at the levels' responses after an interior optimum and
must not get slower. The same designs with one level's responses all 0 pay a look along the
exact profile (at the fit without random effects, then further out until the profile is 3
deviance units above the settled value) and, on small designs, a separation test of the other
levels' rows; designs whose groups separate the data (tests/reference/glmm_separated) pay
restarts further out (a run of the stages each) where those say they can gain.

Usage (from the repository root, one core):
    taskset -c K .venv/bin/python bench/glmm_separated_screen.py [repetitions]
Run the same script with an older build's interpreter, interleaved, to compare.

Measured (8-core machine, load 3-4, one core, three interleaved rounds, median of 7 calls,
medians of the rounds; milliseconds, 71f7dff (before the screen) / 3bb7400 (restarts after any
level at one end) / now (restarts only where the look, the separation of the other levels' rows
or a row held back says they can gain); evaluations in brackets):
    ordinary designs: evaluations and log-likelihoods identical, times within the noise
      logit n=60 0.65 / 0.73 / 0.67   logit n=200 1.46 / 1.60 / 1.63
      probit n=2000 25.0 / 25.8 / 24.8   probit n=400 5.2 / 5.2 / 5.6   poisson n=300 4.0 / 3.9 / 4.3
    one level all 0 (no better optimum found; each point of the look is an exact-profile solve,
    several evaluations' cost):
      logit n=60 0.76 [17] / 4.15 [76] / 1.23 [23]   logit n=200 1.46 [13] / 7.84 [66] / 1.94 [17]
      probit n=2000 23.8 [14] / 140 [78] / 29.5 [17]   probit n=400 6.41 [18] / 39.4 [80] / 8.27 [22]
    separated designs 2 and 7: 1.85 / 19.4 / 19.3 and 1.63 / 28.0 / 28.7 (reaching -11.798166 and
      -4.428863 where the cold fits stopped at -11.835002 and -5.663930); design 61 164 / 162 / 166.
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
