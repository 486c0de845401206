"""Data of the nested one-row-a-cell LMM under prior weights at every scale: `y ~ x + (1 | g/h)`,
g of 12 levels times h of 8, one row per g:h cell, weights 10^U(-1, 1), REML, per seed.

`design(seed)` draws the data (the tests read it from here); run as a script from the repository
root, it writes tests/reference/lmm_nested_cells_scale/data.csv (seed, y, x, g, h, w with 17
significant digits) for lmm_nested_cells_scale.R, which fits lme4 to it."""
import csv
import os

import numpy as np

SEEDS = tuple(range(11))


def design(seed, spread=1.0):
    """The seed's data, weights 10^U(-spread, spread)."""
    rng = np.random.default_rng(seed)
    n = 96
    x = rng.uniform(-1, 1, n)
    g = np.repeat(np.arange(12), 8)
    h = np.tile(np.arange(8), 12)
    y = 1 + 0.5 * x + rng.normal(0, .5, 12)[g] + rng.normal(0, .4, 8)[h] + rng.normal(0, .7, n)
    w = 10 ** rng.uniform(-spread, spread, n)
    return y, x, g, h, w


def main():
    out = os.path.join("tests", "reference", "lmm_nested_cells_scale")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "data.csv"), "w", newline="") as f:
        rows = csv.writer(f)
        rows.writerow(["seed", "y", "x", "g", "h", "w"])
        for seed in SEEDS:
            y, x, g, h, w = design(seed)
            for i in range(len(y)):
                rows.writerow([seed, repr(float(y[i])), repr(float(x[i])), int(g[i]), int(h[i]),
                               repr(float(w[i]))])


if __name__ == "__main__":
    main()
