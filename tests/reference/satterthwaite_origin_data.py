"""Data of the Satterthwaite origin and scale references (tests/reference/satterthwaite_origin.R).

Writes satterthwaite_origin/<name>.csv with 17 significant digits:
  slope     y ~ x * f + z + (1 + x | g), 300 rows, 20 groups (numpy's default_rng(1)); the
            random-intercept model of the tests reads the same data;
  three_way y ~ x * f * h + (1 + x | g), 240 rows, 12 groups (default_rng(11));
  scale     y ~ x + (1 | g), 30 rows, 5 groups (fixed numbers).
Group and factor columns are integer codes from 0. Run: python3 satterthwaite_origin_data.py
"""

import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "satterthwaite_origin")


def slope():
    rng = np.random.default_rng(1)
    n, groups = 300, 20
    g = rng.integers(0, groups, n)
    f = rng.integers(0, 3, n)
    x = rng.normal(2.0, 1.5, n)
    z = rng.normal(0.0, 1.0, n)
    b = rng.multivariate_normal([0, 0], [[0.5, 0.05], [0.05, 0.1]], groups)
    y = (5 + 0.5 * x - 0.3 * z + np.array([0, 0.4, -0.3])[f] + 0.2 * x * (f == 2) + b[g, 0]
         + b[g, 1] * x + rng.normal(0, 0.6, n))
    return {"y": y, "x": x, "z": z, "f": f, "g": g}


def three_way():
    rng = np.random.default_rng(11)
    n, groups = 240, 12
    g = rng.integers(0, groups, n)
    f = rng.integers(0, 3, n)
    h = rng.integers(0, 2, n)
    x = rng.normal(-1.0, 2.0, n)
    b = rng.multivariate_normal([0, 0], [[0.6, -0.1], [-0.1, 0.15]], groups)
    y = (1 + 0.3 * x + np.array([0, 0.5, -0.2])[f] + 0.4 * h - 0.2 * x * h
         + 0.15 * x * (f == 1) * h + b[g, 0] + b[g, 1] * x + rng.normal(0, 0.8, n))
    return {"y": y, "x": x, "f": f, "h": h, "g": g}


def scale():
    x = [0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2, 1.5,
         -1.0, 0.4, -0.6, 1.9, -0.7, 0.5, 1.3, -1.6, 0.0, 0.8, -0.2, 1.0, -1.1, 0.35]
    u = [0.9, -0.6, 0.2, -1.1, 0.7]
    e = [0.31, -0.52, 0.11, 0.64, -0.27, -0.08, 0.45, -0.61, 0.2, 0.03, -0.38, 0.57, -0.14, 0.26,
         -0.49, 0.12, 0.39, -0.22, 0.05, -0.33, 0.48, -0.17, 0.29, -0.41, 0.08, -0.06, 0.36,
         -0.55, 0.18, 0.22]
    g = [i % 5 for i in range(30)]
    y = [1 + 0.5 * a + u[k] + ee for a, k, ee in zip(x, g, e)]
    return {"y": np.array(y), "x": np.array(x), "g": np.array(g)}


def write(name, cols):
    keys = list(cols)
    with open(os.path.join(OUT, name + ".csv"), "w") as out:
        out.write(",".join(keys) + "\n")
        for i in range(len(cols[keys[0]])):
            row = []
            for k in keys:
                v = cols[k][i]
                row.append(str(int(v)) if np.issubdtype(np.asarray(cols[k]).dtype, np.integer)
                           else f"{float(v):.17g}")
            out.write(",".join(row) + "\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, make in (("slope", slope), ("three_way", three_way), ("scale", scale)):
        write(name, make())
