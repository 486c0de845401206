"""Writes the full-factorial data sets of tests/reference/term_tables.R: 2^8 and 2^9 two-level
factors, two rows a cell, y drawn by numpy's default generator (seeds 78 and 77) as the tests
draw them. The 2^9 design is the one whose type III table is built from cells.
Run: python tests/reference/term_tables_data.py   (then Rscript tests/reference/term_tables.R)"""
import itertools
import os

import numpy as np

from reference_io import write_csv


def factorial(factors, seed):
    rng = np.random.default_rng(seed)
    codes = np.array(list(itertools.product(*[range(2)] * factors)) * 2)
    y = rng.normal(size=len(codes)) + 0.2 * codes.sum(1) + 0.3 * codes[:, 0] * codes[:, 1]
    return codes, y


if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "term_tables")
    for name, factors, seed in (("factorial8", 8, 78), ("factorial9", 9, 77)):
        codes, y = factorial(factors, seed)
        header = ["y"] + [f"f{i}" for i in range(factors)]
        rows = [[repr(float(y[i]))] + [str(int(c)) for c in codes[i]] for i in range(len(y))]
        write_csv(folder, name + ".csv", header, rows)
