"""Writes the data of negative-binomial GLMMs with many rows per random effect that
glmm_nb_rows.R fits with glmmTMB: glmm_nb_rows/<design>.csv, columns a, b (0-based codes), x
(17 significant digits) and y.

  near_poisson: 3,000 rows, y ~ x + (1 + x | a), a with 13 levels (115 rows a mode); shape 50,
                the fit's about 509, where the data's overdispersion is nearly gone
  slope_two:    4,000 rows, y ~ x + (1 + x | a) + (1 | b), a with 20 levels, b with 10 (80 rows
                a mode); shape 2

Run from the repository root:
    python tests/reference/glmm_nb_rows_data.py
"""
import os

import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "glmm_nb_rows")


def near_poisson():
    # The 66th design of a seeded family (its draws in this order).
    rng = np.random.default_rng(66)
    n = int(rng.choice([60, 150, 400, 1200, 3000]))
    shape = float(rng.choice([0.5, 1.0, 2.0, 8.0, 50.0]))
    la = int(rng.integers(4, 40))
    lb = int(rng.integers(3, 25))
    a = rng.integers(0, la, n)
    b = rng.integers(0, lb, n)
    x = rng.normal(size=n)
    sa = rng.choice([0.0, 0.2, 0.6, 1.2])
    sb = rng.choice([0.0, 0.3, 0.8])
    ua = rng.normal(0, sa, la)
    rng.normal(0, sb, lb)
    sl = rng.normal(0, 0.3, la)
    eta = float(rng.normal(0.5, 1.0)) + 0.4 * x + ua[a] + sl[a] * x
    mu = np.exp(eta)
    y = rng.negative_binomial(shape, shape / (shape + mu)).astype(float)
    return a, np.zeros(n, dtype=int), x, y


def slope_two():
    rng = np.random.default_rng(20261215)
    n, la, lb = 4000, 20, 10
    a = rng.permutation(np.arange(n) % la)
    b = rng.permutation(np.arange(n) % lb)
    x = rng.normal(size=n)
    ua = rng.normal(0, 0.5, la)
    sl = rng.normal(0, 0.25, la)
    ub = rng.normal(0, 0.4, lb)
    eta = 0.8 + 0.3 * x + ua[a] + sl[a] * x + ub[b]
    mu = np.exp(eta)
    y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    return a, b, x, y


def write(name, a, b, x, y):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".csv"), "w") as fh:
        fh.write("a,b,x,y\n")
        for i in range(len(y)):
            fh.write(f"{a[i]},{b[i]},{x[i]:.17g},{y[i]:.17g}\n")


if __name__ == "__main__":
    write("near_poisson", *near_poisson())
    write("slope_two", *slope_two())
