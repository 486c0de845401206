"""Data of the heavy-cell GLM scan: y ~ A * B + x, 144 rows (A three levels, B two, x normal),
with 1-5 rows of one cell (the first level of A, the second of B) given a prior weight of
1e3 .. 1e6 and every other row 1, for each family and link; and the Poisson reproducer of a
fit that stopped short of its optimum (seed 225, three rows at 1e4).

Writes glm_heavy_cell/data.csv, one line per row of each data set (set, family, link, y, A, B,
x; doubles written by repr, which reads back exactly) and glm_heavy_cell/cases.csv, one line per
fit (case, set, the heavy rows counted from 1, their weight). tests/reference/glm_heavy_cell.R fits each case with R's glm
(MASS::glm.nb for the negative binomial).

Run from the repository root: python tests/reference/glm_heavy_cell_data.py (numpy only)."""
import os

import numpy as np

from reference_io import write_csv

# family, link, and the response drawn from the linear predictor eta.
FAMILIES = [
    ("gaussian", "identity", lambda rng, eta: eta + rng.normal(size=eta.size)),
    ("binomial", "logit", lambda rng, eta: (rng.random(eta.size) < 1 / (1 + np.exp(-eta))) * 1.0),
    ("binomial", "probit", lambda rng, eta: (rng.random(eta.size) < 1 / (1 + np.exp(-1.7 * eta))) * 1.0),
    ("poisson", "log", lambda rng, eta: rng.poisson(np.exp(eta)) * 1.0),
    ("negativebinomial", "log",
     lambda rng, eta: rng.poisson(rng.gamma(3.0, np.exp(eta) / 3.0)) * 1.0),
    ("gamma", "log", lambda rng, eta: rng.gamma(4.0, np.exp(eta) / 4.0)),
    ("gamma", "inverse", lambda rng, eta: rng.gamma(4.0, 1.0 / (1.0 + 0.15 * eta) / 4.0)),
    ("inversegaussian", "log", lambda rng, eta: rng.wald(np.exp(eta), 8.0)),
]
WEIGHTS = [1e3, 8e3, 1e4, 1.5e4, 1e5, 1e6]
HEAVY_ROWS = [1, 3, 5]
SEEDS = [1, 2]


def design(rng, n=144):
    A = rng.integers(0, 3, n)
    B = rng.integers(0, 2, n)
    x = rng.normal(size=n)
    return A, B, x


def data_sets():
    """(name, family, link, y, A, B, x, [(case, heavy rows, weight)])."""
    # The reproducer, as the report gave it.
    rng = np.random.default_rng(225)
    A, B, x = design(rng)
    y = rng.poisson(np.exp(0.2 + 0.3 * x + np.array([0, 0.4, -0.2])[A] + 0.2 * B)).astype(float)
    rows = rng.choice(np.where((A == 0) & (B == 1))[0], 3, replace=False)
    yield "poisson_225", "poisson", "log", y, A, B, x, [("poisson_225", rows, 1e4)]
    for fi, (family, link, draw) in enumerate(FAMILIES):
        for seed in SEEDS:
            rng = np.random.default_rng(1000 * fi + seed)
            A, B, x = design(rng)
            eta = 0.2 + 0.3 * x + np.array([0, 0.4, -0.2])[A] + 0.2 * B
            y = draw(rng, eta)
            cell = np.where((A == 0) & (B == 1))[0]
            name = f"{family}_{link}_s{seed}"
            cs = []
            for k in HEAVY_ROWS:
                rows = np.sort(rng.choice(cell, k, replace=False))
                for wv in WEIGHTS:
                    cs.append((f"{name}_k{k}_w{wv:g}", rows, wv))
            yield name, family, link, y, A, B, x, cs


def cases():
    """(case, family, link, y, A, B, x, w) of every fit of the scan."""
    for name, family, link, y, A, B, x, cs in data_sets():
        for case, rows, wv in cs:
            w = np.ones(len(y))
            w[rows] = wv
            yield case, family, link, y, A, B, x, w


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_heavy_cell")
    data, heavy = [], []
    for name, family, link, y, A, B, x, cs in data_sets():
        for i in range(len(y)):
            data.append([name, family, link, repr(float(y[i])), int(A[i]), int(B[i]),
                         repr(float(x[i]))])
        for case, rows, wv in cs:
            heavy.append([case, name, " ".join(str(int(r) + 1) for r in rows), repr(wv)])
    write_csv(here, "data.csv", ["set", "family", "link", "y", "A", "B", "x"], data)
    write_csv(here, "cases.csv", ["case", "set", "rows", "w"], heavy)


if __name__ == "__main__":
    main()
