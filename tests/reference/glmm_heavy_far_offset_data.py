"""Writes the data of the GLMMs under heavy prior weights with far offsets that
glmm_heavy_far_offset.R fits with glmmTMB: glmm_heavy_far_offset/<design>.csv, columns g
(0-based codes), x, y and off (17 significant digits), one row per observation. Every row of a
design carries the same prior weight, set by the script and the tests.

  nb_row:     negative binomial, y ~ x + (1 | g), 8 groups of 5; row 0 (y = 3) is the one the
              tests move to a far offset (-700, -850, -1000); off holds 0
  probit_row: binomial probit, y ~ x + (1 | g), 8 groups of 5; row 0 (y = 1) likewise
  shift:      Poisson, y ~ x + (1 | g), 8 groups of 5, offsets uniform on
              [-0.5, 0.5] that the tests shift by a constant (0, -700, -850, -1000)
  crossed_gamma (copied once from a fuzz case, not written here): Gamma log, y ~ x + (1 + x|a) + (1 + x|b), 20
              rows, a level of a for every row; columns a, b, x, y
  probit_shift: binomial probit, y ~ x + (1 | g), 8 groups of 8 (each with both responses),
              offsets as in shift

Run from the repository root:
    python tests/reference/glmm_heavy_far_offset_data.py
"""
import os

import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "glmm_heavy_far_offset")


def nb_row():
    rng = np.random.default_rng(501)
    g = np.repeat(np.arange(8), 5)
    x = rng.normal(size=40)
    u = rng.normal(size=8) * 0.6
    y = rng.poisson(rng.gamma(3.0, np.exp(0.2 + 0.5 * x + u[g]) / 3.0)).astype(float)
    y[0] = 3.0
    return g, x, y, np.zeros(40)


def probit_row():
    rng = np.random.default_rng(PROBIT_SEED)
    g = np.repeat(np.arange(8), 5)
    x = rng.normal(size=40)
    u = rng.normal(size=8) * 0.6
    y = (rng.normal(size=40) < 0.2 + 0.5 * x + u[g]).astype(float)
    y[0] = 1.0
    return g, x, y, np.zeros(40)


def shift():
    rng = np.random.default_rng(0)
    g = np.repeat(np.arange(8), 5)
    x = rng.normal(size=40)
    u = rng.normal(size=8) * 0.7
    y = rng.poisson(np.exp(0.3 + 0.4 * x + u[g])).astype(float)
    off = rng.uniform(-0.5, 0.5, 40)
    return g, x, y, off


PROBIT_SEED = 502


def probit_shift():
    rng = np.random.default_rng(1)
    g = np.repeat(np.arange(8), 8)
    x = rng.normal(size=64)
    u = rng.normal(size=8) * 0.7
    y = (rng.normal(size=64) < 0.2 + 0.5 * x + u[g]).astype(float)
    off = rng.uniform(-0.5, 0.5, 64)
    return g, x, y, off


def write(name, g, x, y, off):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".csv"), "w") as fh:
        fh.write("g,x,y,off\n")
        for i in range(len(y)):
            fh.write(f"{int(g[i])},{x[i]:.17g},{y[i]:.17g},{off[i]:.17g}\n")


if __name__ == "__main__":
    write("nb_row", *nb_row())
    write("probit_row", *probit_row())
    write("shift", *shift())
    write("probit_shift", *probit_shift())
