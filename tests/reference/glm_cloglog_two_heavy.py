"""A binary cloglog GLM `y ~ x + f` on 88 rows, two of them weighted about 1e10, against its
optimum in 60-digit arithmetic (mpmath).

The data (random.Random(17)): x standard normal, f = i % 3, eta = -0.3 + 0.5 x + 0.3 [f = 1],
y Bernoulli(1 - exp(-exp(eta))), weights uniform on [0.5, 2], then two rows sampled and
weighted 10^U(9.5, 10.5). The two heavy rows (a failure at 2.3e10, a success at 2.2e10) pull
the fit far from the light rows' own optimum; its log-likelihood is concave in eta, so Newton's
method with step halving from beta = 0 reaches the optimum, here until the step is below 1e-45.
Standard errors from the expected information there (as R's summary.glm).

Writes tests/reference/glm_cloglog_two_heavy/optimum.json: the data (x, f, y, weights), the
coefficients (intercept, x, f1, f2), their standard errors and the log-likelihood (which for
binary rows has no normalising terms). Run from the repository root:
python tests/reference/glm_cloglog_two_heavy.py
"""

import json
import math
import os
import random

import mpmath as mp

mp.mp.dps = 60
OUT = os.path.join("tests", "reference", "glm_cloglog_two_heavy", "optimum.json")


def data():
    rng = random.Random(17)
    n = 88
    x = [rng.gauss(0, 1) for _ in range(n)]
    f = [i % 3 for i in range(n)]
    eta = [-0.3 + 0.5 * x[i] + 0.3 * (f[i] == 1) for i in range(n)]
    y = [1.0 if rng.random() < 1 - math.exp(-math.exp(e)) else 0.0 for e in eta]
    w = [rng.uniform(0.5, 2) for _ in range(n)]
    for i in rng.sample(range(n), 2):
        w[i] = 10 ** rng.uniform(9.5, 10.5)
    return x, f, y, w


def main():
    x, f, y, w = data()
    X = [[mp.mpf(1), mp.mpf(xi), mp.mpf(fi == 1), mp.mpf(fi == 2)] for xi, fi in zip(x, f)]
    Y = [mp.mpf(v) for v in y]
    W = [mp.mpf(v) for v in w]
    p = 4

    def rows(b):
        for xi, yi, wi in zip(X, Y, W):
            yield xi, yi, wi, mp.fsum(a * c for a, c in zip(xi, b))

    def loglik(b):
        # y ln(1 - e^-u) - (1 - y) u, u = e^eta
        return mp.fsum(wi * (yi * mp.log(-mp.expm1(-mp.exp(e))) - (1 - yi) * mp.exp(e))
                       for _, yi, wi, e in rows(b))

    def derivatives(b):
        g = mp.matrix(p, 1)
        h = mp.matrix(p, p)
        for xi, yi, wi, e in rows(b):
            u = mp.exp(e)
            if yi:
                # d/deta ln(1 - e^-u) = u / (e^u - 1); second derivative by its own formula
                q = u / mp.expm1(u)
                d1 = q
                d2 = q * (1 - u - q)
            else:
                d1 = -u
                d2 = -u
            for j in range(p):
                g[j] += wi * d1 * xi[j]
                for k in range(p):
                    h[j, k] -= wi * d2 * xi[j] * xi[k]
        return g, h

    b = mp.matrix([0] * p)
    ll = loglik(b)
    for _ in range(500):
        g, h = derivatives(b)
        step = mp.lu_solve(h, g)
        t = mp.mpf(1)
        while True:
            cand = b + t * step
            new = loglik(cand)
            if new >= ll or t < mp.mpf(2) ** -80:
                break
            t /= 2
        b, ll = cand, new
        if mp.norm(t * step) < mp.mpf(10) ** -45:
            break
    else:
        raise RuntimeError("Newton did not settle")
    # The expected information, as R's summary.glm reports: weights mu'^2 / (mu (1 - mu)) =
    # u^2 / (e^u - 1).
    info = mp.matrix(p, p)
    for xi, _, wi, e in rows(b):
        u = mp.exp(e)
        fisher = u ** 2 / mp.expm1(u)
        for j in range(p):
            for k in range(p):
                info[j, k] += wi * fisher * xi[j] * xi[k]
    cov = mp.inverse(info)
    out = {
        "x": x, "f": f, "y": y, "weights": w,
        "beta": [float(v) for v in b],
        "se": [float(mp.sqrt(cov[j, j])) for j in range(p)],
        "loglik": float(ll),
    }
    print(out["beta"], out["se"], mp.nstr(ll, 20))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as fh:
        json.dump(out, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
