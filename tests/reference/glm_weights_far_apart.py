"""GLMs `y ~ x + A` whose prior weights lie far apart, against their optima in 130-digit
arithmetic (mpmath): three Poisson fits with one to three rows of A's first level weighted
1e11..1e40 beside rows of weight 1, two binomial cloglog fits and an inverse Gaussian log-link
fit with one row weighted 1e12..1e16.

At such weights the light rows' share of the deviance lies below its rounding, and a fit can
settle its deviance with their levels' coefficients off the optimum (the Poisson fits) or read
the log-likelihood of a heavy row from a mean rounded at one (the cloglog fits). R's glm
(epsilon 1e-15, maxit 1000) stops at a level coefficient 23 off on poisson_11 and fails on
poisson_3 with non-finite working values, so the optimum comes from Newton's method here: on the
log-likelihood (Poisson, binomial cloglog; step halving) and by Fisher scoring on the quasi-score
(inverse Gaussian), from a point near it, until the step is below 1e-40. Standard errors from the
expected information (times the Pearson dispersion over n - p for the inverse Gaussian).

Writes tests/reference/glm_weights_far_apart/optima.json: per design the data (y, x, the codes
of A, the weights), the coefficients, the standard errors and, for Poisson and cloglog, the
log-likelihood with its normalising terms. Run from the repository root:
python tests/reference/glm_weights_far_apart.py
"""

import json
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 130
OUT = os.path.join("tests", "reference", "glm_weights_far_apart", "optima.json")


def spread_design(seed, s, fam, link):
    """n = G * m rows, A with three levels, weights: three rows of A's first level at 2^20..2^150."""
    rng = np.random.default_rng(seed)
    G = int(rng.integers(6, 16)); H = int(rng.integers(3, 7)); m = int(rng.integers(4, 10)); n = G * m
    rng.integers(0, H, n)
    A = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n)
    rng.normal(0, 0.6, G); rng.normal(0, 0.4, H); rng.normal(0, 0.3, G)
    eta = 0.2 + 0.5 * x + 0.3 * (A == 1)
    assert fam == "poisson" and s % 4 == 3
    y = rng.poisson(np.exp(eta)).astype(float)
    w = np.ones(n)
    rows = rng.choice(np.flatnonzero(A == 0), size=min(3, int((A == 0).sum())), replace=False)
    for i in rows:
        w[i] = 2.0 ** float(rng.uniform(20, 150))
    return y, x, A, w


def heavy_design(seed, s, fam, link):
    """One row weighted 10^(2 + 2 (s mod 8)) beside rows of weight 1."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 120)); A = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n)
    eta = 0.2 + 0.4 * x + 0.3 * (A == 1)
    if fam == "binomial":
        p = 1 - np.exp(-np.exp(eta))
        y = rng.binomial(1, np.clip(p, 1e-6, 1 - 1e-6)).astype(float)
    else:
        y = rng.wald(np.exp(eta), 4.0)
    w = np.ones(n); w[int(rng.integers(0, n))] = 10.0 ** (2 + (s % 8) * 2)
    return y, x, A, w


# (name, family, link, design maker, seed, design number, start)
DESIGNS = [
    ("poisson_3", "poisson", "log", spread_design, 8503, 3, [-21.65, 36.9, -41.0, -46.7]),
    ("poisson_7", "poisson", "log", spread_design, 8507, 7, [0.0038, 0.0051, 0.667, 0.169]),
    ("poisson_11", "poisson", "log", spread_design, 8511, 11, [0.5677, -0.7286, -0.2475, -0.5651]),
    ("cloglog_5", "binomial", "cloglog", heavy_design, 6205, 5, [-0.27, 1.67, 0.75, -23.7]),
    ("cloglog_6", "binomial", "cloglog", heavy_design, 6206, 6, [-0.93, -1.04, 1.05, 3.85]),
    ("inversegaussian_7", "inversegaussian", "log", heavy_design, 6707, 7,
     [0.1121, 0.3825, 0.6079, -0.0697]),
]


def row_terms(fam, y, e):
    """The row's log-likelihood kernel, its first and second derivatives in eta, and its Fisher
    weight (for the inverse Gaussian the quasi-score's terms, for a dispersion of one)."""
    u = mp.exp(e)
    if fam == "poisson":
        return y * e - u, y - u, -u, u
    if fam == "binomial":
        q = mp.exp(-u); mu = -mp.expm1(-u)
        d1 = y * u * q / mu - (1 - y) * u
        d2 = y * (u * q / mu) * (1 - u - u * q / mu) - (1 - y) * u
        return y * mp.log(mu) - (1 - y) * u, d1, d2, (u * q) ** 2 / (mu * (1 - mu))
    return None, (y - u) / u ** 2, -1 / u, 1 / u


def optimum(fam, X, y, w, b):
    p = len(b)
    b = mp.matrix([mp.mpf(v) for v in b])

    def eta(xi, b):
        return mp.fsum(a * c for a, c in zip(xi, b))

    def loglik(b):
        return mp.fsum(wi * row_terms(fam, yi, eta(xi, b))[0] for xi, yi, wi in zip(X, y, w))

    cur = loglik(b) if fam != "inversegaussian" else None
    for _ in range(400):
        g = mp.matrix(p, 1); H = mp.matrix(p, p); F = mp.matrix(p, p)
        for xi, yi, wi in zip(X, y, w):
            _, d1, d2, fw = row_terms(fam, yi, eta(xi, b))
            for j in range(p):
                g[j] += wi * d1 * xi[j]
                for k in range(p):
                    H[j, k] -= wi * d2 * xi[j] * xi[k]
                    F[j, k] += wi * fw * xi[j] * xi[k]
        step = mp.lu_solve(F if fam == "inversegaussian" else H, g)
        t = mp.mpf(1)
        while fam != "inversegaussian":
            new = loglik(b + t * step)
            if new >= cur or t < mp.mpf(2) ** -80:
                cur = new
                break
            t /= 2
        b = b + t * step
        if mp.norm(t * step) < mp.mpf(10) ** -40:
            break
    else:
        raise RuntimeError("Newton did not settle")
    return b, F ** -1, cur


def main():
    out = {}
    for name, fam, link, make, seed, s, start in DESIGNS:
        y, x, A, w = make(seed, s, fam, link)
        X = [[mp.mpf(1), mp.mpf(float(xi)), mp.mpf(int(a == 1)), mp.mpf(int(a == 2))]
             for xi, a in zip(x, A)]
        ym = [mp.mpf(float(v)) for v in y]
        wm = [mp.mpf(float(v)) for v in w]
        b, Finv, ll = optimum(fam, X, ym, wm, start)
        n, p = len(ym), len(b)
        rec = {"family": fam, "link": link, "y": y.tolist(), "x": x.tolist(),
               "A": [int(a) for a in A], "weights": w.tolist(), "beta": [float(v) for v in b]}
        if fam == "inversegaussian":
            mus = [mp.exp(mp.fsum(a * c for a, c in zip(xi, b))) for xi in X]
            disp = mp.fsum(wi * (yi - m) ** 2 / m ** 3 for yi, wi, m in zip(ym, wm, mus)) / (n - p)
            rec["dispersion"] = float(disp)
            rec["se"] = [float(mp.sqrt(disp * Finv[j, j])) for j in range(p)]
        else:
            rec["se"] = [float(mp.sqrt(Finv[j, j])) for j in range(p)]
            if fam == "poisson":
                ll -= mp.fsum(wi * mp.loggamma(yi + 1) for yi, wi in zip(ym, wm))
            rec["loglik"] = float(ll)   # binary cloglog rows: no binomial coefficients
        out[name] = rec
        print(name, rec["beta"], rec["se"], rec.get("loglik"), rec.get("dispersion"))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
