"""Data of the GLM scan of one zero or extreme response under a heavy prior weight: y ~ x + f,
60 rows (x normal, f three levels), every family and link, one row's response set to zero (a
count, a binomial proportion) or far from its mean (Gamma and inverse Gaussian: 1e-6 and 1e3
times it; Gaussian: 30 units off) and that row weighted 1e4 .. 1e16, every other row 1. Also
the Poisson reproducer of a zero count weighted 1e9 and 1e10 (seed 0, and seeds 1..9 at 1e10).

Writes glm_extreme_response/data.csv, one line per row of each data set (set, family, link, y,
x, f; doubles by repr, which reads back exactly) and glm_extreme_response/cases.csv, one line
per fit (case, set, the heavy row counted from 1, its weight). tests/reference/glm_extreme_response.R
fits each case with R's glm (MASS::glm.nb for the negative binomial).

Run from the repository root: python tests/reference/glm_extreme_response_data.py (numpy only)."""
import os

import numpy as np

from reference_io import write_csv

N = 60
WEIGHTS = [1e4, 1e6, 1e8, 1e10, 1e12, 1e16]
SEEDS = [1, 2]


def logistic(eta):
    return 1 / (1 + np.exp(-eta))


# family, link, the response drawn from eta, and the extreme responses of the heavy row as
# functions of that row's mean (name, value).
FAMILIES = [
    ("gaussian", "identity", lambda rng, eta: eta + rng.normal(size=eta.size),
     [("far", lambda mu: mu + 30.0)]),
    ("binomial", "logit", lambda rng, eta: (rng.random(eta.size) < logistic(eta)) * 1.0,
     [("zero", lambda mu: 0.0), ("one", lambda mu: 1.0)]),
    ("binomial", "probit", lambda rng, eta: (rng.random(eta.size) < logistic(1.7 * eta)) * 1.0,
     [("zero", lambda mu: 0.0)]),
    ("binomial", "cloglog", lambda rng, eta: (rng.random(eta.size) < logistic(eta)) * 1.0,
     [("zero", lambda mu: 0.0), ("one", lambda mu: 1.0)]),
    ("poisson", "log", lambda rng, eta: rng.poisson(np.exp(eta)) * 1.0,
     [("zero", lambda mu: 0.0)]),
    ("negativebinomial", "log",
     lambda rng, eta: rng.poisson(rng.gamma(3.0, np.exp(eta) / 3.0)) * 1.0,
     [("zero", lambda mu: 0.0)]),
    ("gamma", "log", lambda rng, eta: rng.gamma(4.0, np.exp(eta) / 4.0),
     [("tiny", lambda mu: mu * 1e-6), ("huge", lambda mu: mu * 1e3)]),
    ("gamma", "inverse", lambda rng, eta: rng.gamma(4.0, 1.0 / (1.0 + 0.15 * eta) / 4.0),
     [("tiny", lambda mu: mu * 1e-6), ("huge", lambda mu: mu * 1e3)]),
    ("inversegaussian", "log", lambda rng, eta: rng.wald(np.exp(eta), 8.0),
     [("tiny", lambda mu: mu * 1e-6), ("huge", lambda mu: mu * 1e3)]),
    ("inversegaussian", "inverse_squared",
     lambda rng, eta: rng.wald(1.0 / np.sqrt(1.0 + 0.15 * eta), 8.0),
     [("tiny", lambda mu: mu * 1e-6), ("huge", lambda mu: mu * 1e3)]),
]


def reproducer(seed):
    """The Poisson reproducer: y ~ x + f, a zero count weighted heavily (the first zero)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=N)
    f = rng.integers(0, 3, N)
    y = rng.poisson(np.exp(0.5 + 0.4 * x)).astype(float)
    return y, x, f, int(np.flatnonzero(y == 0)[0])


def data_sets():
    """(name, family, link, y, x, f, [(case, heavy row, weight)])."""
    for seed in range(10):
        y, x, f, row = reproducer(seed)
        ws = [1e9, 1e10] if seed == 0 else [1e10]
        yield (f"poisson_zero_s{seed}", "poisson", "log", y, x, f,
               [(f"poisson_zero_s{seed}_w{w:g}", row, w) for w in ws])
    for fi, (family, link, draw, extremes) in enumerate(FAMILIES):
        for seed in SEEDS:
            rng = np.random.default_rng(5000 + 100 * fi + seed)
            x = rng.normal(size=N)
            f = rng.integers(0, 3, N)
            eta = 0.2 + 0.4 * x + np.array([0.0, 0.3, -0.2])[f]
            y = draw(rng, eta)
            row = int(rng.integers(0, N))
            mu = {"identity": eta, "log": np.exp(eta), "logit": logistic(eta),
                  "probit": logistic(1.7 * eta), "cloglog": logistic(eta),
                  "inverse": 1.0 / (1.0 + 0.15 * eta),
                  "inverse_squared": 1.0 / np.sqrt(1.0 + 0.15 * eta)}[link]
            for kind, value in extremes:
                yk = y.copy()
                yk[row] = value(mu[row])
                name = f"{family}_{link}_s{seed}_{kind}"
                yield (name, family, link, yk, x, f,
                       [(f"{name}_w{w:g}", row, w) for w in WEIGHTS])


def cases():
    """(case, family, link, y, x, f, w) of every fit of the scan."""
    for name, family, link, y, x, f, cs in data_sets():
        for case, row, wv in cs:
            w = np.ones(len(y))
            w[row] = wv
            yield case, family, link, y, x, f, w


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_extreme_response")
    data, heavy = [], []
    for name, family, link, y, x, f, cs in data_sets():
        for i in range(len(y)):
            data.append([name, family, link, repr(float(y[i])), repr(float(x[i])), int(f[i])])
        for case, row, wv in cs:
            heavy.append([case, name, str(row + 1), repr(wv)])
    write_csv(here, "data.csv", ["set", "family", "link", "y", "x", "f"], data)
    write_csv(here, "cases.csv", ["case", "set", "row", "w"], heavy)


if __name__ == "__main__":
    main()
