"""The optimum of the Poisson `y ~ x + x2` fit whose zero count (row 0) sits at offset +100 or
+300, in 200-digit arithmetic (mpmath): Newton's method with step halving on the log-likelihood
from beta = 0 until the step is below 1e-40.

At 40 or 50 digits Newton's method finds no optimum at +300: at beta = 0 that row's mean e^300
puts the other rows' share of the Hessian below the working precision and the Hessian is
singular. At 200 digits both optima are found; each puts the zero count at eta 3.31.

Writes tests/reference/poisson_zero_offset/optima.json: per offset the coefficients, the
log-likelihood without the constants ln y!, and the least and largest eta.
Run from the repository root: python tests/reference/poisson_zero_offset_exact.py
"""

import json
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 200
OUT = os.path.join("tests", "reference", "poisson_zero_offset")


def data():
    # The reproducer's data, as tests/reference/glm_far_offset_scan.py draws them.
    rng = np.random.default_rng(3)
    n = 30
    x = rng.normal(size=n)
    x2 = rng.normal(size=n)
    y = rng.poisson(np.exp(0.5 + 0.3 * x - 0.2 * x2)).astype(float)
    y[0] = 0.0
    return x, x2, y


def optimum(o, x, x2, y):
    n = len(y)
    X = [[mp.mpf(1), mp.mpf(float(x[i])), mp.mpf(float(x2[i]))] for i in range(n)]
    Y = [mp.mpf(float(v)) for v in y]
    off = [mp.mpf(o) if i == 0 else mp.mpf(0) for i in range(n)]

    def etas(b):
        return [sum(X[i][j] * b[j] for j in range(3)) + off[i] for i in range(n)]

    def loglik(b):
        return sum(Y[i] * e - mp.exp(e) for i, e in enumerate(etas(b)))

    b = mp.matrix([0, 0, 0])
    ll = loglik(b)
    for _ in range(1000):
        g = mp.matrix(3, 1)
        h = mp.matrix(3, 3)
        for i, e in enumerate(etas(b)):
            mu = mp.exp(e)
            for j in range(3):
                g[j] += X[i][j] * (Y[i] - mu)
                for k in range(3):
                    h[j, k] += X[i][j] * X[i][k] * mu
        step = mp.lu_solve(h, g)
        t = mp.mpf(1)
        while loglik(b + t * step) < ll and t > mp.mpf(2) ** -200:
            t /= 2
        b = b + t * step
        ll = loglik(b)
        if mp.norm(t * step) < mp.mpf(10) ** -40:
            break
    else:
        raise RuntimeError(f"offset {o}: Newton did not settle")
    e = etas(b)
    return {"beta": [float(v) for v in b], "loglik": float(ll), "score_norm": float(mp.norm(g)),
            "eta_min": float(min(e)), "eta_max": float(max(e))}


def main():
    os.makedirs(OUT, exist_ok=True)
    x, x2, y = data()
    out = {f"{o:g}": optimum(o, x, x2, y) for o in (100.0, 300.0)}
    print(out)
    with open(os.path.join(OUT, "optima.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
