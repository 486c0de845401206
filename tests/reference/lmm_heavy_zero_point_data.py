"""Data of two LMM families with a few rows weighted far above the rest.

- `slope(seed, k)`: `y ~ x + (1 + x | g)`, 8 groups of 6 rows, one row weighted 2^k (fitted by ML):
  the optimum lies at every variance 0, the weighted least-squares fit, beside a ridge where
  the heavy row's random effect vanishes, toward which a search climbs.
- `crossed(seed)`: `y ~ x + (1 | g) + (1 | h)`, 8 x 5 with one row a cell, three rows weighted
  2^32, 2^29 and 2^34.

Run as a script from the repository root, it writes lmm_heavy_zero_point/data.csv (family, seed,
y, x, g, h, w with 17 significant digits, the slope family at k = 30 and 40) for
lmm_heavy_zero_point.R."""
import csv
import os

import numpy as np

SEEDS = tuple(range(1, 31))
SLOPE_POWERS = (30, 40, 50, 60)


def slope(seed, k):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.arange(8), 6)
    x = rng.normal(size=48)
    b0 = rng.normal(0, 0.9, 8)
    b1 = rng.normal(0, 0.5, 8)
    y = 1 + 0.5 * x + b0[g] + b1[g] * x + rng.normal(0, 0.7, 48)
    heavy = rng.integers(48)
    w = np.ones(48)
    w[heavy] = 2.0 ** k
    return y, x, g, np.zeros(48, dtype=int), w


def crossed(seed):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.arange(8), 5)
    h = np.tile(np.arange(5), 8)
    x = rng.normal(size=40)
    y = 1 + 0.5 * x + rng.normal(0, 0.8, 8)[g] + rng.normal(0, 0.6, 5)[h] + rng.normal(0, 0.7, 40)
    rows = rng.choice(40, 3, replace=False)
    w = np.ones(40)
    w[rows] = [2.0 ** 32, 2.0 ** 29, 2.0 ** 34]
    return y, x, g, h, w


def main():
    out = os.path.join("tests", "reference", "lmm_heavy_zero_point")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "data.csv"), "w", newline="") as f:
        rows = csv.writer(f)
        rows.writerow(["family", "seed", "y", "x", "g", "h", "w"])
        for seed in SEEDS:
            designs = [("slope%d" % k, slope(seed, k)) for k in (30, 40)] + [("crossed", crossed(seed))]
            for name, (y, x, g, h, w) in designs:
                for i in range(len(y)):
                    rows.writerow([name, seed, repr(float(y[i])), repr(float(x[i])), int(g[i]),
                                   int(h[i]), repr(float(w[i]))])


if __name__ == "__main__":
    main()
