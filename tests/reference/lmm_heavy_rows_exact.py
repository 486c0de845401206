"""REML optimum and Satterthwaite df of `y ~ x + (1 | g)` with one to three rows weighted far
above the rest, in 60-digit arithmetic (mpmath).

Writes tests/reference/lmm_heavy_rows/data.csv (the designs: case, y, x, g, w, with 17
significant digits, read back by lmm_heavy_rows.R and the tests) and exact.csv (per case: beta,
standard errors, the random-intercept variance tau2, the residual variance sigma2, the REML
log-likelihood and the Satterthwaite df of both coefficients).

The model is y_i = b0 + b1 x_i + u_g + e_i with u_g ~ N(0, tau2), e_i ~ N(0, sigma2 / w_i). Per
group, V_g / sigma2 = theta^2 11' + W_g^-1, whose inverse and determinant have closed forms, so
the REML criterion is exact in theta for any weights. The optimum in theta = sqrt(tau2 /
sigma2) is a root of the derivative of the profiled criterion (Newton on mpmath's derivatives).
The Satterthwaite df follow lmerTest's definition: A = 2 H^-1 with H the Hessian of the full
REML deviance in (theta, sigma) at the optimum, g the gradient of Var(beta_j) in (theta, sigma),
df = 2 Var(beta_j)^2 / (g' A g); every derivative by mpmath at 60 digits.

Run from the repository root: .venv/bin/python tests/reference/lmm_heavy_rows_exact.py
"""

import csv
import math
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 60
OUT = os.path.join("tests", "reference", "lmm_heavy_rows")


def seeded_design():
    rng = np.random.default_rng(12)
    G = 10
    g = np.repeat(np.arange(G), 6)
    n = len(g)
    x = rng.normal(size=n)
    y = 1 + 0.5 * x + rng.normal(0, 0.7, G)[g] + rng.normal(size=n)
    return list(y), list(x), [int(v) for v in g]


def closed_form_design():
    n = 60
    g = [i // 6 for i in range(n)]
    x = [math.sin(1.3 * i) for i in range(n)]
    y = [1 + 0.5 * x[i] + 0.8 * math.cos(2.1 * g[i]) + 0.7 * math.sin(7.7 * i + 1) for i in range(n)]
    return y, x, g


# name -> (design, heavy rows, exponent of their weight)
def cases():
    out = {}
    for e in (4, 8, 12, 16, 20):
        out["seeded_one_e%d" % e] = ("seeded", [7], e)
    for e in (4, 8, 10, 12, 14, 16):
        out["sine_one_e%d" % e] = ("sine", [5], e)
        out["sine_three_e%d" % e] = ("sine", [5, 23, 41], e)
    for e in (4, 8, 12, 16):
        out["sine_pair_e%d" % e] = ("sine", [2, 5], e)
    return out


def group_terms(y, x, g, w, theta):
    """Per group: log(1 + theta^2 W_g) and the pieces of V~^-1 = W - theta^2 w w' / (1 + theta^2 W)."""
    G = max(g) + 1
    rows = [[] for _ in range(G)]
    for i in range(len(y)):
        rows[g[i]].append(i)
    logdet = mp.mpf(0)
    xtvx = mp.matrix(2, 2)
    xtvy = mp.matrix(2, 1)
    ytvy = mp.mpf(0)
    t2 = theta * theta
    for r in rows:
        if not r:
            continue
        W = mp.fsum(w[i] for i in r)
        c = t2 / (1 + t2 * W)
        logdet += mp.log(1 + t2 * W)
        cols = [[mp.mpf(1), x[i]] for i in r]
        sw = [mp.fsum(w[i] * cols[k][a] for k, i in enumerate(r)) for a in range(2)]
        swy = mp.fsum(w[i] * y[i] for i in r)
        for a in range(2):
            for b in range(2):
                xtvx[a, b] += mp.fsum(w[i] * cols[k][a] * cols[k][b] for k, i in enumerate(r)) - c * sw[a] * sw[b]
            xtvy[a] += mp.fsum(w[i] * cols[k][a] * y[i] for k, i in enumerate(r)) - c * sw[a] * swy
        ytvy += mp.fsum(w[i] * y[i] * y[i] for i in r) - c * swy * swy
    return logdet, xtvx, xtvy, ytvy


def profiled(y, x, g, w, theta):
    """(beta, r2, log det X'V~^-1 X, log det V~ without the weights) at theta."""
    logdet, a, b, yy = group_terms(y, x, g, w, theta)
    beta = mp.lu_solve(a, b)
    r2 = yy - (beta.T * b)[0]
    return beta, r2, mp.log(mp.det(a)), logdet, a


def reml_criterion(y, x, g, w, theta):
    n, p = len(y), 2
    beta, r2, ldx, ldv, _ = profiled(y, x, g, w, theta)
    s2 = r2 / (n - p)
    sumlogw = mp.fsum(mp.log(v) for v in w)
    return ldv - sumlogw + ldx + (n - p) * (1 + mp.log(2 * mp.pi * s2))


def full_deviance(y, x, g, w, theta, sigma):
    n, p = len(y), 2
    beta, r2, ldx, ldv, _ = profiled(y, x, g, w, theta)
    s2 = sigma * sigma
    sumlogw = mp.fsum(mp.log(v) for v in w)
    return (n * mp.log(s2) + ldv - sumlogw) + (ldx - p * mp.log(s2)) + r2 / s2 + (n - p) * mp.log(2 * mp.pi)


def coef_var(y, x, g, w, theta, sigma, j):
    _, _, _, _, a = profiled(y, x, g, w, theta)
    return sigma * sigma * mp.inverse(a)[j, j]


def solve(y, x, g, w):
    f = lambda t: reml_criterion(y, x, g, w, t)
    # A coarse scan in log theta, then Newton on the derivative.
    grid = [mp.mpf(10) ** (k / mp.mpf(8)) for k in range(-24, 17)]
    vals = [f(t) for t in grid]
    k = min(range(len(grid)), key=lambda i: vals[i])
    theta = mp.findroot(lambda t: mp.diff(f, t), grid[k], tol=mp.mpf(10) ** -45)
    n, p = len(y), 2
    beta, r2, _, _, a = profiled(y, x, g, w, theta)
    sigma2 = r2 / (n - p)
    sigma = mp.sqrt(sigma2)
    ainv = mp.inverse(a)
    se = [mp.sqrt(sigma2 * ainv[j, j]) for j in range(2)]
    sumlogw = mp.fsum(mp.log(v) for v in w)
    loglik = -f(theta) / 2
    # Satterthwaite in (theta, sigma).
    D = lambda t, s: full_deviance(y, x, g, w, t, s)
    H = mp.matrix(2, 2)
    H[0, 0] = mp.diff(D, (theta, sigma), (2, 0))
    H[1, 1] = mp.diff(D, (theta, sigma), (0, 2))
    H[0, 1] = H[1, 0] = mp.diff(D, (theta, sigma), (1, 1))
    A = 2 * mp.inverse(H)
    df = []
    for j in range(2):
        v = coef_var(y, x, g, w, theta, sigma, j)
        gvec = mp.matrix([mp.diff(lambda t: coef_var(y, x, g, w, t, sigma, j), theta),
                          mp.diff(lambda s: coef_var(y, x, g, w, theta, s, j), sigma)])
        df.append(2 * v * v / (gvec.T * A * gvec)[0])
    return {
        "beta0": beta[0], "beta1": beta[1], "se0": se[0], "se1": se[1],
        "tau2": sigma2 * theta * theta, "sigma2": sigma2, "theta": theta,
        "loglik": loglik, "df0": df[0], "df1": df[1],
    }


def main():
    os.makedirs(OUT, exist_ok=True)
    designs = {"seeded": seeded_design(), "sine": closed_form_design()}
    data_rows = []
    results = []
    for name, (design, heavy, e) in cases().items():
        y, x, g = designs[design]
        w = [1.0] * len(y)
        for i in heavy:
            w[i] = 10.0 ** e
        for i in range(len(y)):
            data_rows.append([name, repr(float(y[i])), repr(float(x[i])), g[i], repr(w[i])])
        ym = [mp.mpf(v) for v in y]
        xm = [mp.mpf(v) for v in x]
        wm = [mp.mpf(v) for v in w]
        r = solve(ym, xm, g, wm)
        results.append([name] + [mp.nstr(r[k], 20) for k in
                                 ("beta0", "beta1", "se0", "se1", "tau2", "sigma2", "loglik", "df0", "df1")])
        print(name, [mp.nstr(r[k], 8) for k in ("beta0", "beta1", "tau2", "sigma2", "loglik", "df0", "df1")], flush=True)
    with open(os.path.join(OUT, "data.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["case", "y", "x", "g", "w"])
        out.writerows(data_rows)
    with open(os.path.join(OUT, "exact.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["case", "beta0", "beta1", "se0", "se1", "tau2", "sigma2", "loglik", "df0", "df1"])
        out.writerows(results)


if __name__ == "__main__":
    main()
