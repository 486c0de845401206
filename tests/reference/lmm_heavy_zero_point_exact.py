"""The ML criterion of the heavy-row families (lmm_heavy_zero_point_data.py) in 40 digits.

For the random-slope seeds where lme4 stops below lm() (lmm_heavy_zero_point/lme4.csv): the
log-likelihood at every variance 0 and at lme4's theta, and the best of Nelder-Mead searches of
the 40-digit criterion from four starts (seed 1 at 2^30): at 0. For the crossed seed 14 (ML),
where the engine and its older builds end 0.35 below lme4: the criterion at lme4's theta and
a search from there.

The model: y = X b + Z Lambda u + e, u ~ N(0, s2 I), e_i ~ N(0, s2 / w_i); the profiled ML
deviance log|V| + n (1 + log(2 pi r'V^-1 r / n)), V = W^-1 + Z Lambda Lambda' Z', formed by
Woodbury in mpmath; log-likelihood -deviance / 2 (lme4's, weights included).

Run from the repository root: python tests/reference/lmm_heavy_zero_point_exact.py
(writes lmm_heavy_zero_point/exact.txt)."""
import csv
import os

import mpmath as mp
import numpy as np
from scipy.optimize import minimize

import lmm_heavy_zero_point_data as data

mp.mp.dps = 40
DIR = os.path.join("tests", "reference", "lmm_heavy_zero_point")


def loglik(theta, X, Z, y, w, lam):
    n, p = X.shape
    q = Z.shape[1]
    L = mp.matrix(lam(theta))
    W = [mp.mpf(float(v)) for v in w]
    ZL = mp.matrix(Z.tolist()) * L
    WZL = mp.matrix(n, q)
    for i in range(n):
        for j in range(q):
            WZL[i, j] = W[i] * ZL[i, j]
    A = mp.eye(q) + ZL.T * WZL
    LA = mp.cholesky(A)
    logdet = 2 * mp.fsum(mp.log(LA[i, i]) for i in range(q)) - mp.fsum(mp.log(v) for v in W)

    def vinv(M):  # V^-1 M = W M - W ZL A^-1 ZL' W M
        WM = mp.matrix(M.rows, M.cols)
        for i in range(M.rows):
            for j in range(M.cols):
                WM[i, j] = W[i] * M[i, j]
        T = ZL.T * WM
        S = mp.matrix(q, M.cols)
        for j in range(M.cols):
            col = mp.cholesky_solve(A, T[:, j])
            for i in range(q):
                S[i, j] = col[i]
        return WM - WZL * S

    Xm = mp.matrix(X.tolist())
    ym = mp.matrix([float(v) for v in y])
    beta = mp.lu_solve(Xm.T * vinv(Xm), Xm.T * vinv(ym))
    r = ym - Xm * beta
    rvr = (r.T * vinv(r))[0, 0]
    return -(logdet + n * (1 + mp.log(2 * mp.pi * rvr / n))) / 2


def slope_model(seed, k):
    y, x, g, _, w = data.slope(seed, k)
    X = np.column_stack([np.ones(48), x])
    Z = np.zeros((48, 16))
    for i in range(48):
        Z[i, 2 * g[i]] = 1.0
        Z[i, 2 * g[i] + 1] = x[i]

    def lam(t):
        L = [[0.0] * 16 for _ in range(16)]
        for j in range(8):
            L[2 * j][2 * j], L[2 * j + 1][2 * j], L[2 * j + 1][2 * j + 1] = t[0], t[1], t[2]
        return L
    return X, Z, y, w, lam


def crossed_model(seed):
    y, x, g, h, w = data.crossed(seed)
    X = np.column_stack([np.ones(40), x])
    Z = np.zeros((40, 13))
    for i in range(40):
        Z[i, g[i]] = 1.0
        Z[i, 8 + h[i]] = 1.0

    def lam(t):
        return [[(t[0] if i < 8 else t[1]) if i == j else 0.0 for j in range(13)] for i in range(13)]
    return X, Z, y, w, lam


def main():
    ref = {(r["family"], int(r["seed"]), r["criterion"]): r
           for r in csv.DictReader(open(os.path.join(DIR, "lme4.csv")))}
    lines = []
    for k in (30, 40):
        for seed in data.SEEDS:
            r = ref[("slope%d" % k, seed, "ml")]
            if not float(r["loglik"]) < float(r["lm_loglik"]):
                continue
            model = slope_model(seed, k)
            at_zero = loglik([0.0, 0.0, 0.0], *model)
            at_lme4 = loglik([float(v) for v in r["theta"].split(";")], *model)
            lines.append("slope%d seed %d: at 0 %s, at lme4's theta %s, lm %s" % (
                k, seed, mp.nstr(at_zero, 15), mp.nstr(at_lme4, 15), r["lm_loglik"]))
    model = slope_model(1, 30)
    f = lambda t: -float(loglik(list(t), *model))  # noqa: E731
    for start in ([0.05, 0.0, 0.05], [0.5, 0.1, 0.3], [0.93, -0.39, 0.01], [0.01, 0.01, 0.01]):
        res = minimize(f, start, method="Nelder-Mead",
                       options={"xatol": 1e-9, "fatol": 1e-11, "maxiter": 3000})
        lines.append("slope30 seed 1: Nelder-Mead from %s ends at %s, log-likelihood %.12f" % (
            start, np.array2string(res.x, precision=9), -res.fun))
    model = crossed_model(14)
    r = ref[("crossed", 14, "ml")]
    theta = [float(v) for v in r["theta"].split(";")]
    lines.append("crossed seed 14 ML: at lme4's theta %s: %s (lme4 %s)" % (
        theta, mp.nstr(loglik(theta, *model), 15), r["loglik"]))
    f = lambda t: -float(loglik(list(t), *model))  # noqa: E731
    res = minimize(f, [0.3, 0.3], method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-12})
    lines.append("crossed seed 14 ML: Nelder-Mead from (0.3, 0.3) ends at %s, log-likelihood %.12f"
                 % (np.array2string(res.x, precision=9), -res.fun))
    with open(os.path.join(DIR, "exact.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
