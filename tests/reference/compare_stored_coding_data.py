"""The data of the far-origin reproducer of tests/reference/compare_stored_coding.R, drawn with
Python's own generator (random.Random(5)) as the reproducer draws them, for R to read.

Writes compare_stored_coding/origin_reproducer.csv: y, x0 (x before its origin is added), g.
Run from the repository root: python3 tests/reference/compare_stored_coding_data.py
"""
import csv
import os
import random

rng = random.Random(5)
x0 = [rng.gauss(0, 1) for _ in range(40)]
y = [1 + 0.5 * v + rng.gauss(0, 1) for v in x0]
path = os.path.join("tests", "reference", "compare_stored_coding", "origin_reproducer.csv")
with open(path, "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["y", "x0", "g"])
    for i in range(40):
        w.writerow([repr(y[i]), repr(x0[i]), i % 8])
