"""Optima of GLMs with one row weighted 1e7..1e20 times the rest, in 50-digit arithmetic (mpmath):
Newton's method on the log-likelihood from the rounded limit until the step is below 1e-40.

- poisson: `y ~ x + f`, 20 rows, row 4 (y = 1) weighted by the ratio (the heavy-row reproducer).
- cloglog: binomial cloglog `y ~ x + f` on 0/1 responses, row 4 (y = 1) weighted by the ratio:
  at the optimum that row's 1 - mu is about 1 / ratio, below the last bit of a double mu.

Writes tests/reference/glm_heavy_row_exact/optima.json: per case and ratio the coefficients and
the log-likelihood (every constant; the binomial's is 0 for 0/1 responses).

Run from the repository root: python tests/reference/glm_heavy_row_exact.py
"""

import json
import os

import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join("tests", "reference", "glm_heavy_row_exact")

X = [0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2, 1.5, -1.0,
     0.4, -0.6, 1.9]
COUNTS = [3, 0, 2, 6, 1, 4, 0, 1, 2, 0, 2, 1, 4, 0, 1, 3, 1, 2, 0, 5]
BINARY = [1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1]
F = [i % 3 for i in range(20)]
HEAVY = 4
RATIOS = ["1e7", "1e8", "1e10", "1e12", "1e14", "1e15", "1e16", "1e17", "1e20"]
DESIGN = [[mp.mpf(1), mp.mpf(str(X[i])), mp.mpf(F[i] == 1), mp.mpf(F[i] == 2)] for i in range(20)]


def row_terms(case, y, eta):
    """Log-likelihood term, its first and second derivative in eta."""
    if case == "poisson":
        mu = mp.exp(eta)
        return y * eta - mu - mp.loggamma(y + 1), y - mu, -mu
    u = mp.exp(eta)
    q = mp.exp(-u)  # 1 - mu
    if y == 1:
        # ln(1 - e^-u); d/deta = u q / (1 - q); d2 by mpmath's derivative of that.
        f = lambda e: mp.log(-mp.expm1(-mp.exp(e)))
        return f(eta), mp.diff(f, eta, 1), mp.diff(f, eta, 2)
    return -u, -u, -u


def optimum(case, ratio):
    y = [mp.mpf(v) for v in (COUNTS if case == "poisson" else BINARY)]
    w = [mp.mpf(1)] * 20
    w[HEAVY] = mp.mpf(ratio)
    b = mp.matrix([0.26, 0.73, 0.10, -0.13] if case == "poisson" else [0.0, 0.5, 0.0, 0.0])
    for _ in range(200):
        g = mp.matrix(4, 1)
        h = mp.matrix(4, 4)
        for i in range(20):
            eta = sum(DESIGN[i][j] * b[j] for j in range(4))
            _, d1, d2 = row_terms(case, y[i], eta)
            for j in range(4):
                g[j] += w[i] * d1 * DESIGN[i][j]
                for k in range(4):
                    h[j, k] -= w[i] * d2 * DESIGN[i][j] * DESIGN[i][k]
        step = mp.lu_solve(h, g)
        b = b + step
        if mp.norm(step) < mp.mpf(10) ** -40:
            break
    else:
        raise RuntimeError(f"{case} {ratio}: Newton did not settle")
    # The log-likelihood at the final point.
    ll = mp.mpf(0)
    for i in range(20):
        eta = sum(DESIGN[i][j] * b[j] for j in range(4))
        ll += w[i] * row_terms(case, y[i], eta)[0]
    return [float(v) for v in b], float(ll)


def main():
    os.makedirs(OUT, exist_ok=True)
    out = {}
    for case in ("poisson", "cloglog"):
        for ratio in RATIOS:
            beta, ll = optimum(case, ratio)
            out[f"{case}_{ratio}"] = {"beta": beta, "loglik": ll}
            print(case, ratio, beta, ll)
    with open(os.path.join(OUT, "optima.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
