"""REML and ML optima and Satterthwaite df of LMMs with more than one random-effect term or a
random slope, with one or three rows weighted far above the rest, in 80-digit arithmetic
(mpmath).

Structures: nested `y ~ x + (1 | a/b)`, crossed `y ~ x + (1 | a) + (1 | b)`, random slopes
`y ~ x + (1 + x | g)` and crossed with a slope on the second grouping `y ~ x + (1 | a) + (1 + x | b)`.

Writes tests/reference/lmm_heavy_structures/data.csv (design, y, x, a, b: the four designs, 17
significant digits), cases.csv (case, design, criterion, heavy rows, weight) and exact.csv (per
case: beta, standard errors, every variance and covariance of the random effects in the order
of the terms -- for a term with a slope: intercept variance, covariance, slope variance --, the
residual variance, the log-likelihood and the Satterthwaite df of both coefficients).

The model is y = X beta + Z b + e, b ~ N(0, sigma2 Lambda Lambda'), e ~ N(0, sigma2 W^-1),
Lambda block diagonal with lme4's lower-triangular theta per term. With the cross-products
Z'WZ, Z'WX, Z'Wy, X'WX, X'Wy, y'Wy formed once at 80 digits, M = I + Lambda'Z'WZ Lambda gives
V~^-1 = W - W Z Lambda M^-1 Lambda'Z'W and det V~ = det M / det W; the profiled REML or ML
criterion is then exact in theta for any weights (a weight of 1e16 leaves the light rows 60
digits). The optimum: Nelder-Mead in doubles, then Newton on central differences at 80 digits
until the step is below 1e-30. Satterthwaite df follow lmerTest: A = 2 H^-1 with H the Hessian of
the deviance in (theta, sigma) with beta profiled, g the gradient of Var(beta_j) in (theta,
sigma), df = 2 Var(beta_j)^2 / (g' A g).

Run from the repository root: .venv/bin/python tests/reference/lmm_heavy_structures_exact.py
"""

import csv
import math
import os
import sys
from multiprocessing import Pool

import mpmath as mp
import numpy as np
from scipy.optimize import minimize

mp.mp.dps = 80
OUT = os.path.join("tests", "reference", "lmm_heavy_structures")


def designs():
    """name -> (formula, y, x, a, b, terms); a term is (grouping column, has slope)."""
    out = {}
    n = 72
    x = [math.sin(1.3 * i) for i in range(n)]
    a = [i // 12 for i in range(n)]
    b = [i // 4 for i in range(n)]  # nested: 3 sublevels of 4 rows within each of 6 levels
    y = [1 + 0.5 * x[i] + 0.8 * math.cos(2.1 * a[i]) + 0.6 * math.sin(3.7 * b[i] + 0.3)
         + 0.7 * math.sin(7.7 * i + 1) for i in range(n)]
    out["nested"] = ("y ~ x + (1 | a/b)", y, x, a, b, [("a", False), ("ab", False)])
    n = 60
    x = [math.sin(1.3 * i) for i in range(n)]
    a = [i // 6 for i in range(n)]
    b = [i % 5 for i in range(n)]
    y = [1 + 0.5 * x[i] + 0.8 * math.cos(2.1 * a[i]) + 0.6 * math.cos(1.7 * b[i] + 0.5)
         + 0.7 * math.sin(7.7 * i + 1) for i in range(n)]
    out["crossed"] = ("y ~ x + (1 | a) + (1 | b)", y, x, a, b, [("a", False), ("b", False)])
    n = 80
    x = [math.sin(1.3 * i) for i in range(n)]
    a = [i // 8 for i in range(n)]
    y = [1 + 0.5 * x[i] + 0.8 * math.cos(2.1 * a[i]) + 0.5 * math.sin(1.3 * a[i] + 0.7) * x[i]
         + 0.5 * math.sin(7.7 * i + 1) for i in range(n)]
    out["slope"] = ("y ~ x + (1 + x | a)", y, x, a, [0] * n, [("a", True)])
    n = 72
    x = [math.sin(1.3 * i) for i in range(n)]
    a = [i // 6 for i in range(n)]
    b = [i % 6 for i in range(n)]
    y = [1 + 0.5 * x[i] + 0.7 * math.cos(2.1 * a[i]) + 0.6 * math.cos(1.7 * b[i])
         + 0.5 * math.sin(2.3 * b[i] + 1) * x[i] + 0.5 * math.sin(7.7 * i + 1) for i in range(n)]
    out["crossed_slope"] = ("y ~ x + (1 | a) + (1 + x | b)", y, x, a, b, [("a", False), ("b", True)])
    return out


def cases():
    """name -> (design, criterion, heavy rows, exponent of their weight)."""
    out = {}
    for d in ("nested", "crossed", "slope", "crossed_slope"):
        for e in (4, 8, 12, 16):
            out["%s_one_e%d" % (d, e)] = (d, "reml", [5], e)
            out["%s_three_e%d" % (d, e)] = (d, "reml", [5, 23, 41], e)
            out["%s_one_ml_e%d" % (d, e)] = (d, "ml", [5], e)
    return out


class Model:
    def __init__(self, design, w, criterion):
        _, y, x, a, b, terms = design
        self.n = n = len(y)
        self.p = 2
        self.reml = criterion == "reml"
        ym = [mp.mpf(v) for v in y]
        xm = [mp.mpf(v) for v in x]
        wm = [mp.mpf(v) for v in w]
        # Z's columns and the theta layout.
        zcols = []
        self.blocks = []  # (first column, q, first theta)
        n_theta = 0
        for col, slope in terms:
            ids = {"a": a, "b": b, "ab": [a[i] * 1000 + b[i] for i in range(n)]}[col]
            levels = sorted(set(ids))
            q = 2 if slope else 1
            for lev in levels:
                self.blocks.append((len(zcols), q, n_theta))
                ind = [mp.mpf(1) if ids[i] == lev else mp.mpf(0) for i in range(n)]
                zcols.append(ind)
                if slope:
                    zcols.append([ind[i] * xm[i] for i in range(n)])
            n_theta += 3 if slope else 1
        self.terms = terms
        self.n_theta = n_theta
        self.q = q_all = len(zcols)
        self.zcols = zcols
        self.y = ym
        X = [[mp.mpf(1), xm[i]] for i in range(n)]
        self.xrows = X

        def dot(u, v):
            return mp.fsum(wm[i] * u[i] * v[i] for i in range(n))

        xc = [[X[i][j] for i in range(n)] for j in range(2)]
        self.zwz = mp.matrix(q_all, q_all)
        for r in range(q_all):
            for c in range(r, q_all):
                self.zwz[r, c] = self.zwz[c, r] = dot(zcols[r], zcols[c])
        self.zwx = mp.matrix(q_all, 2)
        self.zwy = mp.matrix(q_all, 1)
        for r in range(q_all):
            for j in range(2):
                self.zwx[r, j] = dot(zcols[r], xc[j])
            self.zwy[r] = dot(zcols[r], ym)
        self.xwx = mp.matrix(2, 2)
        self.xwy = mp.matrix(2, 1)
        for j in range(2):
            for k in range(2):
                self.xwx[j, k] = dot(xc[j], xc[k])
            self.xwy[j] = dot(xc[j], ym)
        self.ywy = dot(ym, ym)
        self.slw = mp.fsum(mp.log(v) for v in wm)

    def lam_cols(self, theta):
        """Lambda by columns: per column, its (row, value) pairs (at most two)."""
        cols = [None] * self.q
        for c0, q, t0 in self.blocks:
            if q == 1:
                cols[c0] = [(c0, theta[t0])]
            else:
                cols[c0] = [(c0, theta[t0]), (c0 + 1, theta[t0 + 1])]
                cols[c0 + 1] = [(c0 + 1, theta[t0 + 2])]
        return cols

    def profiled(self, theta):
        lc = self.lam_cols(theta)
        q = self.q
        zl = mp.matrix(q, q)  # Z'WZ Lambda
        for c in range(q):
            for r in range(q):
                zl[r, c] = mp.fsum(self.zwz[r, k] * v for k, v in lc[c])
        M = mp.matrix(q, q)  # Lambda'Z'WZ Lambda + I
        for r in range(q):
            for c in range(r, q):
                M[r, c] = M[c, r] = mp.fsum(v * zl[k, c] for k, v in lc[r])
            M[r, r] += 1
        C = mp.cholesky(M)
        ldv = 2 * mp.fsum(mp.log(C[i, i]) for i in range(q))
        B = mp.matrix(q, 2)
        c = mp.matrix(q, 1)
        for r in range(q):
            for j in range(2):
                B[r, j] = mp.fsum(v * self.zwx[k, j] for k, v in lc[r])
            c[r] = mp.fsum(v * self.zwy[k] for k, v in lc[r])
        # M^-1 [B c] (lu_solve keeps M's factors between the three solves).
        Bs = mp.matrix(self.q, 2)
        for j in range(2):
            col = mp.lu_solve(M, B.column(j))
            for i in range(self.q):
                Bs[i, j] = col[i]
        cs = mp.lu_solve(M, c)
        xvx = self.xwx - B.T * Bs
        xvy = self.xwy - B.T * cs
        yvy = self.ywy - (c.T * cs)[0]
        beta = mp.lu_solve(xvx, xvy)
        r2 = yvy - (beta.T * xvy)[0]
        return beta, r2, ldv, xvx

    def criterion(self, theta):
        n, p = self.n, self.p
        beta, r2, ldv, xvx = self.profiled(theta)
        if self.reml:
            return ldv - self.slw + mp.log(mp.det(xvx)) + (n - p) * (1 + mp.log(2 * mp.pi * r2 / (n - p)))
        return ldv - self.slw + n * (1 + mp.log(2 * mp.pi * r2 / n))

    def deviance(self, theta, sigma):
        """The deviance in (theta, sigma), beta profiled."""
        n, p = self.n, self.p
        beta, r2, ldv, xvx = self.profiled(theta)
        s2 = sigma * sigma
        d = n * mp.log(s2) + ldv - self.slw + r2 / s2
        if self.reml:
            return d + mp.log(mp.det(xvx)) - p * mp.log(s2) + (n - p) * mp.log(2 * mp.pi)
        return d + n * mp.log(2 * mp.pi)

    def coef_var(self, theta, sigma, j):
        _, _, _, xvx = self.profiled(theta)
        return sigma * sigma * mp.inverse(xvx)[j, j]


def grad_hess(f, v, h_g=mp.mpf(10) ** -20, h_h=mp.mpf(10) ** -12):
    k = len(v)

    def at(dv):
        return f([v[i] + dv[i] for i in range(k)])

    g = []
    for i in range(k):
        e = [mp.mpf(0)] * k
        e[i] = h_g
        g.append((at(e) - at([-t for t in e])) / (2 * h_g))
    H = mp.matrix(k, k)
    f0 = f(v)
    for i in range(k):
        for j in range(i, k):
            if i == j:
                e = [mp.mpf(0)] * k
                e[i] = h_h
                H[i, i] = (at(e) - 2 * f0 + at([-t for t in e])) / (h_h * h_h)
            else:
                def s(si, sj):
                    e = [mp.mpf(0)] * k
                    e[i] = si * h_h
                    e[j] = sj * h_h
                    return at(e)
                H[i, j] = H[j, i] = (s(1, 1) - s(1, -1) - s(-1, 1) + s(-1, -1)) / (4 * h_h * h_h)
    return g, H


def float_criterion(m, w):
    """The criterion of m in doubles, from the rows (for the start only)."""
    wv = np.array(w, dtype=float)
    Z = np.array(m.zcols, dtype=float).T
    X = np.array(m.xrows, dtype=float)
    y = np.array(m.y, dtype=float)
    n, p, q = m.n, m.p, m.q
    slw = float(np.sum(np.log(wv)))

    def f(theta):
        L = np.zeros((q, q))
        for c, entries in enumerate(m.lam_cols([float(t) for t in theta])):
            for r, v in entries:
                L[r, c] = float(v)
        ZL = Z @ L
        M = ZL.T @ (wv[:, None] * ZL) + np.eye(q)
        sign, ldv = np.linalg.slogdet(M)
        B = ZL.T @ (wv[:, None] * X)
        c = ZL.T @ (wv * y)
        xvx = X.T @ (wv[:, None] * X) - B.T @ np.linalg.solve(M, B)
        xvy = X.T @ (wv * y) - B.T @ np.linalg.solve(M, c)
        yvy = y @ (wv * y) - c @ np.linalg.solve(M, c)
        beta = np.linalg.solve(xvx, xvy)
        r2 = yvy - beta @ xvy
        if not (r2 > 0):
            return 1e300
        if m.reml:
            return ldv - slw + np.linalg.slogdet(xvx)[1] + (n - p) * (1 + np.log(2 * np.pi * r2 / (n - p)))
        return ldv - slw + n * (1 + np.log(2 * np.pi * r2 / n))

    return f


def solve(design, w, criterion):
    m = Model(design, w, criterion)
    f = lambda t: m.criterion(t)
    start = []
    for _, slope in m.terms:
        start += [1.0, 0.0, 0.5] if slope else [1.0]
    # The start: Nelder-Mead on the criterion in doubles with the heavy weights capped at 1e6
    # (the optimum moves little beyond), then Newton at 80 digits with the true weights.
    res = minimize(float_criterion(m, [min(v, 1e6) for v in w]), start, method="Nelder-Mead",
                   options={"xatol": 1e-8, "fatol": 1e-12, "maxiter": 5000, "maxfev": 5000})
    theta = [mp.mpf(v) for v in res.x]
    for _ in range(30):
        g, H = grad_hess(f, theta)
        step = mp.lu_solve(H, mp.matrix(g))
        theta = [theta[i] - step[i] for i in range(len(theta))]
        if max(abs(s) for s in step) < mp.mpf(10) ** -30:
            break
    else:
        raise RuntimeError("Newton did not settle")
    g, H = grad_hess(f, theta)
    eig = mp.eigsy(H)[0]
    assert min(eig) > 0, "not a minimum"
    beta, r2, _, xvx = m.profiled(theta)
    n, p = m.n, m.p
    sigma2 = r2 / (n - p) if m.reml else r2 / n
    sigma = mp.sqrt(sigma2)
    xinv = mp.inverse(xvx)
    se = [mp.sqrt(sigma2 * xinv[j, j]) for j in range(2)]
    loglik = -f(theta) / 2
    # Random-effect variances and covariances per term.
    vc = []
    t0 = 0
    for _, slope in m.terms:
        if slope:
            t11, t21, t22 = theta[t0:t0 + 3]
            vc += [sigma2 * t11 * t11, sigma2 * t11 * t21, sigma2 * (t21 * t21 + t22 * t22)]
            t0 += 3
        else:
            vc.append(sigma2 * theta[t0] ** 2)
            t0 += 1
    # Satterthwaite in (theta, sigma).
    k = len(theta)
    D = lambda v: m.deviance(v[:k], v[k])
    _, Hd = grad_hess(D, theta + [sigma])
    A = 2 * mp.inverse(Hd)
    df = []
    for j in range(2):
        V = lambda v: m.coef_var(v[:k], v[k], j)
        gvec = []
        hv = mp.mpf(10) ** -20
        for i in range(k + 1):
            up = list(theta + [sigma])
            dn = list(theta + [sigma])
            up[i] += hv
            dn[i] -= hv
            gvec.append((V(up) - V(dn)) / (2 * hv))
        gvec = mp.matrix(gvec)
        v0 = m.coef_var(theta, sigma, j)
        df.append(2 * v0 * v0 / (gvec.T * A * gvec)[0])
    return {"beta": list(beta), "se": se, "vc": vc, "sigma2": sigma2, "loglik": loglik, "df": df,
            "theta": theta}


def run_case(item):
    name, (dname, criterion, heavy, e) = item
    design = designs()[dname]
    n = len(design[1])
    w = [1.0] * n
    for i in heavy:
        w[i] = 10.0 ** e
    r = solve(design, w, criterion)
    row = ([name] + [mp.nstr(v, 20) for v in r["beta"] + r["se"]]
           + [";".join(mp.nstr(v, 20) for v in r["vc"])]
           + [mp.nstr(r["sigma2"], 20), mp.nstr(r["loglik"], 20)] + [mp.nstr(v, 20) for v in r["df"]])
    print(name, [mp.nstr(v, 8) for v in r["theta"]], row[1:], flush=True)
    return row


def main():
    os.makedirs(OUT, exist_ok=True)
    ds = designs()
    with open(os.path.join(OUT, "data.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["design", "y", "x", "a", "b"])
        for dname, (_, y, x, a, b, _) in ds.items():
            for i in range(len(y)):
                out.writerow([dname, repr(float(y[i])), repr(float(x[i])), a[i], b[i]])
    cs = cases()
    with open(os.path.join(OUT, "cases.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["case", "design", "formula", "criterion", "rows", "weight"])
        for name, (dname, criterion, heavy, e) in cs.items():
            out.writerow([name, dname, ds[dname][0], criterion, ";".join(map(str, heavy)),
                          repr(10.0 ** e)])
    # Optional arguments: parts of the names of the cases to run; their rows are appended to an
    # existing exact.csv as each case completes.
    only = sys.argv[1:]
    items = [kv for kv in cs.items() if not only or any(s in kv[0] for s in only)]
    path = os.path.join(OUT, "exact.csv")
    header = ["case", "beta0", "beta1", "se0", "se1", "vc", "sigma2", "loglik", "df0", "df1"]
    if not only or not os.path.exists(path):
        with open(path, "w", newline="") as f:
            csv.writer(f).writerow(header)
    with Pool(3) as pool:
        for row in pool.imap_unordered(run_case, items):
            with open(path, "a", newline="") as f:
                csv.writer(f).writerow(row)


if __name__ == "__main__":
    main()
