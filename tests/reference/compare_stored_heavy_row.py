"""Exact REML log-likelihoods of weighted least-squares fits with one row weighted far above the
others, and the F of the pair, in 300-digit arithmetic (mpmath).

Data: 24 rows drawn with random.Random(5): x and z standard normal, y = 1 + 0.5 x + 0.3 z plus a
standard normal error, weights U(0.5, 2); row 7 then weighted 1e20, 1e40, 1e60 or 1e100. Models
y ~ x and y ~ x + z. The REML log-likelihood of a weighted least-squares fit of k coefficients,
m = n - k:
  l = -(m (1 + log 2 pi) + m log(rss / m) + log det(X'WX) - sum log w) / 2,
and the F of the pair is ((rss0 - rss1) / 1) / (rss1 / (n - 3)).

Writes compare_stored_coding/heavy_row.csv (y, x, z, w with the heavy row's weight 1) and
compare_stored_coding/heavy_row_exact.csv (weight, ll0, ll1, f).
Run from the repository root: python3 tests/reference/compare_stored_heavy_row.py
"""
import csv
import os
import random

import mpmath

mpmath.mp.dps = 300
N = 24
HEAVY_ROW = 7
FOLDER = os.path.join("tests", "reference", "compare_stored_coding")

rng = random.Random(5)
x = [rng.gauss(0, 1) for _ in range(N)]
z = [rng.gauss(0, 1) for _ in range(N)]
y = [1 + 0.5 * a + 0.3 * b + rng.gauss(0, 1) for a, b in zip(x, z)]
w = [rng.uniform(0.5, 2) for _ in range(N)]
w[HEAVY_ROW] = 1.0


def fit(columns, weights):
    """(rss, REML log-likelihood) of y on an intercept and `columns`, exactly."""
    X = [[mpmath.mpf(1)] + [mpmath.mpf(c[i]) for c in columns] for i in range(N)]
    W = [mpmath.mpf(v) for v in weights]
    k = len(X[0])
    a = mpmath.matrix(k, k)
    b = mpmath.matrix(k, 1)
    for i in range(N):
        for r in range(k):
            b[r] += W[i] * X[i][r] * mpmath.mpf(y[i])
            for c in range(k):
                a[r, c] += W[i] * X[i][r] * X[i][c]
    beta = mpmath.lu_solve(a, b)
    rss = sum(W[i] * (mpmath.mpf(y[i]) - sum(X[i][r] * beta[r] for r in range(k))) ** 2
              for i in range(N))
    m = N - k
    ll = -(m * (1 + mpmath.log(2 * mpmath.pi)) + m * mpmath.log(rss / m)
           + mpmath.log(mpmath.det(a)) - sum(mpmath.log(v) for v in W)) / 2
    return rss, ll


with open(os.path.join(FOLDER, "heavy_row.csv"), "w", newline="") as f:
    out = csv.writer(f)
    out.writerow(["y", "x", "z", "w"])
    for i in range(N):
        out.writerow([repr(y[i]), repr(x[i]), repr(z[i]), repr(w[i])])
with open(os.path.join(FOLDER, "heavy_row_exact.csv"), "w", newline="") as f:
    out = csv.writer(f)
    out.writerow(["weight", "ll0", "ll1", "f"])
    for heavy in (1e20, 1e40, 1e60, 1e100):
        weights = list(w)
        weights[HEAVY_ROW] = heavy
        rss0, ll0 = fit([x], weights)
        rss1, ll1 = fit([x, z], weights)
        stat = (rss0 - rss1) / (rss1 / (N - 3))
        out.writerow([repr(heavy)] + [mpmath.nstr(v, 17) for v in (ll0, ll1, stat)])
