"""Writes the data of tests/reference/lrt_origin.R: the Poisson GLMM whose likelihood-ratio row
of x was NaN at x + 1000, and the binary GLMM whose quadrature sub-model stopped at a worse optimum
from a warm start. Run from this folder: python lrt_origin_data.py"""
import csv
import math

n = 60
rows = []
for i in range(n):
    x = ((i * 37) % 60) / 15.0 - 2.0
    y = max(float(round(math.exp(0.3 + 0.8 * x + 0.3 * ((i % 6) - 2.5) / 2.5) + ((i * 7) % 3) - 1)), 0.0)
    rows.append({"y": y, "x": x, "g": i % 6})
with open("lrt_origin/poisson.csv", "w", newline="") as f:
    w = csv.DictWriter(f, fieldnames=["y", "x", "g"])
    w.writeheader()
    w.writerows(rows)

y = [1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1]
f = [1, 1, 2, 1, 1, 1, 1, 0, 2, 1, 1, 0, 0, 0, 2, 1, 1, 1, 1, 2, 0, 0, 0, 1, 1, 1, 0, 1, 1, 2, 0, 2, 2, 0, 2, 0, 2, 2, 1, 2, 0]
h = [0, 0, 2, 1, 1, 1, 2, 1, 0, 1, 1, 2, 0, 2, 2, 1, 2, 1, 2, 1, 1, 2, 2, 1, 0, 2, 2, 1, 1, 1, 0, 2, 2, 1, 2, 0, 1, 1, 2, 0, 2]
g = [2, 8, 29, 1, 29, 15, 27, 21, 12, 23, 18, 11, 21, 25, 1, 13, 25, 27, 13, 3, 7, 26, 13, 2, 6, 16, 27, 2, 9, 24, 2, 6, 18, 2, 8, 0, 27, 20, 6, 1, 29]
with open("lrt_origin/binary.csv", "w", newline="") as out:
    w = csv.writer(out)
    w.writerow(["y", "f", "h", "g"])
    w.writerows(zip(y, f, h, g))
