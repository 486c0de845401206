"""Seeded Poisson and negative binomial GLMMs y ~ x + (1 | g) in which some group's counts are
all 0, for glmm_zero_groups.R and the tests: such a group's indicator moves no row against its
response, so its mode runs to -inf as the variance of g grows.

Each design draws 15-40 rows, 3-6 groups, x ~ N(0, 1) (in hundredths), group effects
~ N(0, 1.5^2), an intercept ~ N(-0.7, 0.5) and counts from the log-linear mean (Poisson, or
negative binomial with shape 2). A design is kept when some group has only zeros and the
response is not all 0. 15 designs per family.

Writes glmm_zero_groups/rows.csv: design, family, y, x, g (0-based codes).
Run from the repository root: python tests/reference/glmm_zero_groups_data.py
"""
import csv
import math
import os

import numpy as np

PER_FAMILY = 15


def draw(seed, family):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(15, 41))
    G = int(rng.integers(3, 7))
    g = [int(v) for v in rng.integers(0, G, n)]
    u = rng.normal(0.0, 1.5, G)
    x = [round(float(v), 2) for v in rng.normal(0.0, 1.0, n)]
    b0, b1 = rng.normal(-0.7, 0.5), rng.normal(0.5, 0.3)
    y = []
    for i in range(n):
        mu = math.exp(b0 + b1 * x[i] + u[g[i]])
        if family == "poisson":
            y.append(int(rng.poisson(mu)))
        else:
            y.append(int(rng.poisson(rng.gamma(2.0, mu / 2.0))))
    if len(set(g)) < G or sum(y) == 0:
        return None
    if not any(all(y[i] == 0 for i in range(n) if g[i] == k) for k in range(G)):
        return None
    return dict(family=family, y=y, x=x, g=g)


def main():
    out = []
    for family in ("poisson", "negative_binomial"):
        seed, kept = 7000 if family == "poisson" else 8000, 0
        while kept < PER_FAMILY:
            d = draw(seed, family)
            seed += 1
            if d is None:
                continue
            kept += 1
            out.append(d)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glmm_zero_groups")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "rows.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["design", "family", "y", "x", "g"])
        for k, d in enumerate(out, 1):
            for y, x, g in zip(d["y"], d["x"], d["g"]):
                w.writerow([k, d["family"], y, x, g])


if __name__ == "__main__":
    main()
