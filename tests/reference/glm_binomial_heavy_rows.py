"""Binomial fits with one or two rows of 1e30 .. 1e60 trials, a seeded family: 18 designs
(seed 300 + d; n 30, 60 or 120; `y ~ x1` or `y ~ x1 + f` with f on three levels; one or two
heavy rows at proportions drawn from 0.1 .. 0.9; the light rows 0/1 from a logistic model) times
1e30, 1e40, 1e45 and 1e60 trials on the heavy row(s), each under the logit, probit and cloglog
links.

The whole log-likelihood with every constant (ln C(m, g) by log-gamma at non-integer successes
g = m y) is maximised by Newton's method on the observed information with step halving, in
mpmath at 150 digits, until the step is below 1e-70: at 1e60 trials the heavy row's fitted
proportion stands about 1e-30 from its own, and its terms, 1e60 times the light rows', keep
50 digits. The data are the doubles the engine receives (the proportion 0.3 is the double
nearest it). Standard errors: the inverse of the Fisher information X' diag(w m'^2/(m(1-m))) X at
the optimum (the information spans 1e60 .. 1, its inverse at the working precision). Check: at
the optimum the heavy rows' terms must equal sum -0.5 log(2 pi W p (1 - p)) to O(1/W).

Writes glm_binomial_heavy_rows/optima.json (the designs' data and the cases' optima). Run from the repository root:
python tests/reference/glm_binomial_heavy_rows.py (numpy, mpmath)."""
import json
import os

import mpmath as mp
import numpy as np

DESIGNS = 18
TRIALS = [1e30, 1e40, 1e45, 1e60]
LINKS = ["logit", "probit", "cloglog"]


def design(d):
    """The design d of the family: (formula, X columns as lists, y, w at weight 1 for the heavy
    rows, heavy row indices, x1, f)."""
    rng = np.random.default_rng(300 + d)
    n = (30, 60, 120)[(d // 2) % 3]
    two_heavy = (d // 6) % 2 == 1
    with_f = d % 2 == 1
    x1 = rng.normal(size=n)
    f = np.arange(n) % 3
    eta = 0.3 + 0.8 * x1 + (np.array([0.0, 0.4, -0.3])[f] if with_f else 0.0)
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    heavy = sorted(int(i) for i in rng.choice(n, size=2 if two_heavy else 1, replace=False))
    props = rng.choice(np.arange(1, 10) / 10, size=len(heavy))
    for i, pr in zip(heavy, props):
        y[i] = float(pr)
    cols = [np.ones(n), x1]
    if with_f:
        cols += [(f == 1) * 1.0, (f == 2) * 1.0]
    return ("y ~ x1 + f" if with_f else "y ~ x1"), np.column_stack(cols), y, heavy, x1, f


def log_sides(link, eta):
    """ln m, ln(1 - m) and their first two derivatives in eta: (lm, lm1, lm2, lq, lq1, lq2)."""
    if link == "logit":
        m = 1 / (1 + mp.exp(-eta))
        lm = -mp.log1p(mp.exp(-eta))
        lq = -mp.log1p(mp.exp(eta))
        c = m * (1 - m)
        return lm, 1 - m, -c, lq, -m, -c
    if link == "probit":
        P, Q, phi = mp.ncdf(eta), mp.ncdf(-eta), mp.npdf(eta)
        r, s = phi / P, phi / Q
        return mp.log(P), r, -r * (eta + r), mp.log(Q), -s, -s * (s - eta)
    t = mp.exp(eta)
    lm = mp.log(-mp.expm1(-t))
    R = t / mp.expm1(t)
    return lm, R, R * (1 - R * mp.exp(t)), -t, -t, -t


def mean_and_slope(link, eta):
    if link == "logit":
        m = 1 / (1 + mp.exp(-eta))
        return m, m * (1 - m)
    if link == "probit":
        return mp.ncdf(eta), mp.npdf(eta)
    t = mp.exp(eta)
    return -mp.expm1(-t), t * mp.exp(-t)


def link_of(link, m):
    if link == "logit":
        return mp.log(m / (1 - m))
    if link == "probit":
        return mp.sqrt(2) * mp.erfinv(2 * m - 1)
    return mp.log(-mp.log(1 - m))


def row_terms(link, y, w, eta):
    """A row's log-likelihood (with ln C) and its first two derivatives in eta."""
    g, h = w * y, w * (1 - y)
    lm, lm1, lm2, lq, lq1, lq2 = log_sides(link, eta)
    val = mp.mpf(0)
    if g > 0 and h > 0:
        val += mp.loggamma(w + 1) - mp.loggamma(g + 1) - mp.loggamma(h + 1)
    d1 = d2 = mp.mpf(0)
    if g > 0:
        val += g * lm
        d1 += g * lm1
        d2 += g * lm2
    if h > 0:
        val += h * lq
        d1 += h * lq1
        d2 += h * lq2
    return val, d1, d2


def loglik(link, X, ys, ws, b):
    return mp.fsum(row_terms(link, y, w, mp.fsum(xi * bi for xi, bi in zip(row, b)))[0]
                   for row, y, w in zip(X, ys, ws))


def start(link, X, ys, ws):
    """Weighted least squares of the link of the proportions (0/1 moved to 0.25/0.75), the
    heavy rows weighted by their trials: their etas near their links from the first step."""
    p = len(X[0])
    A = mp.zeros(p, p)
    r = mp.zeros(p, 1)
    for row, y, w in zip(X, ys, ws):
        t = link_of(link, min(max(y, mp.mpf("0.25")), mp.mpf("0.75")))
        for a in range(p):
            r[a] += w * row[a] * t
            for c in range(p):
                A[a, c] += w * row[a] * row[c]
    return list(mp.lu_solve(A, r))


def maximise(link, X, ys, ws):
    p = len(X[0])
    b = start(link, X, ys, ws)
    cur = loglik(link, X, ys, ws, b)
    for _ in range(500):
        g = mp.zeros(p, 1)
        info = mp.zeros(p, p)
        for row, y, w in zip(X, ys, ws):
            _, d1, d2 = row_terms(link, y, w, mp.fsum(xi * bi for xi, bi in zip(row, b)))
            for a in range(p):
                g[a] += d1 * row[a]
                for c in range(p):
                    info[a, c] -= d2 * row[a] * row[c]
        step = mp.lu_solve(info, g)
        if max(abs(s) for s in step) < mp.mpf(10) ** -70:
            return b, cur
        t = mp.mpf(1)
        # Near the optimum the full Newton step stands: there its change of the objective is
        # below the objective's own rounding (terms of 1e60 at 150 digits), which a comparison
        # of values cannot see.
        small = max(abs(s) for s in step) < mp.mpf(10) ** -20
        while True:
            nb = [bi + t * si for bi, si in zip(b, step)]
            val = loglik(link, X, ys, ws, nb)
            if small or val >= cur or t < mp.mpf(10) ** -80:
                break
            t /= 2
        b, cur = nb, val
    raise RuntimeError("no convergence")


def fisher_se(link, X, ws, b):
    p = len(X[0])
    info = mp.zeros(p, p)
    for row, w in zip(X, ws):
        m, d = mean_and_slope(link, mp.fsum(xi * bi for xi, bi in zip(row, b)))
        f = w * d * d / (m * (1 - m))
        for a in range(p):
            for c in range(p):
                info[a, c] += f * row[a] * row[c]
    inv = info ** -1
    return [mp.sqrt(inv[j, j]) for j in range(p)]


def cases():
    for d in range(DESIGNS):
        formula, X, y, heavy, x1, f = design(d)
        for trials in TRIALS:
            w = np.ones(len(y))
            w[heavy] = trials
            for link in LINKS:
                yield f"{link}/d{d}/{trials:g}", d, link, trials, formula, X, y, w, heavy, x1, f


def main():
    mp.mp.dps = 150
    out = []
    for key, d, link, trials, formula, X, y, w, heavy, x1, f in cases():
        Xm = [[mp.mpf(float(v)) for v in row] for row in X]
        ys = [mp.mpf(float(v)) for v in y]
        ws = [mp.mpf(float(v)) for v in w]
        b, ll = maximise(link, Xm, ys, ws)
        se = fisher_se(link, Xm, ws, b)
        heavy_terms = mp.fsum(row_terms(link, ys[i], ws[i],
                                        mp.fsum(xi * bi for xi, bi in zip(Xm[i], b)))[0]
                              for i in heavy)
        stirling = -mp.fsum(mp.log(2 * mp.pi * ws[i] * ys[i] * (1 - ys[i])) for i in heavy) / 2
        out.append({"key": key, "design": d, "link": link, "trials": trials, "formula": formula,
                    "heavy": heavy, "beta": [float(v) for v in b], "se": [float(v) for v in se],
                    "loglik": float(ll), "heavy_terms_less_stirling": float(heavy_terms - stirling)})
        print(key, formula, heavy, mp.nstr(ll, 15), mp.nstr(heavy_terms - stirling, 3), flush=True)
    designs = []
    for d in range(DESIGNS):
        formula, X, y, heavy, x1, f = design(d)
        designs.append({"formula": formula, "x1": x1.tolist(), "f": f.tolist(), "y": y.tolist(),
                        "heavy": heavy})
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_binomial_heavy_rows")
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "optima.json"), "w") as fh:
        json.dump({"designs": designs, "cases": out}, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
