"""An independent Laplace evaluation for the crossed cloglog design of test_glmm_small_groups.py
(CLAMPED), where glmmTMB's objective is not finite (the first row at offset +700): numpy's
Newton solve of the 7 spherical random effects with the exact Hessian of the complete-data
log-likelihood (glmmTMB's Laplace; it agrees with glmmTMB at offset +100), its value at the
engine's optimum, and scipy's Nelder-Mead from there for anything higher.

Run from the repository root: python tests/reference/glmm_clamped_cloglog_laplace.py
Printed (numpy 2, scipy 1.14; engine points from the default start):
  100 binary  at engine -6.8308514  best -6.8308514  sd 132.46 95.79
  100 cbind   at engine -7.0242862  best -7.0242862  sd 158.28 114.31
  700 binary  at engine -8.2940306  best -8.2940306  sd 895.04 574.02
  700 cbind   at engine -8.3767453  best -8.3767453  sd 941.46 605.31
"""
import math
import os
import sys

import numpy as np
from scipy.optimize import minimize

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from test_glmm_small_groups import CLAMPED as D  # noqa: E402

Y = np.array(D["y"], float)
X = np.array(D["x"])
N = len(Y)
Z = np.zeros((N, 7))
Z[np.arange(N), D["g"]] = 1.0
Z[np.arange(N), 4 + np.array(D["h"])] = 1.0


def row_terms(eta, s, m):
    """Binomial cloglog log-likelihood of s successes in m trials per row, its first and second
    derivatives in eta (rows of 0 successes never evaluate log mu, rows of m never log(1 - mu))."""
    t = np.exp(np.minimum(eta, 700.0))
    tt = np.minimum(t, 700.0)
    log_mu = np.log(-np.expm1(-t))
    r = np.where(t < 1e-300, 1.0, tt / np.expm1(tt))
    q = np.where(t < 1e-300, 1.0, np.exp(tt) / np.expm1(tt))
    d1 = np.where(t > 700.0, 0.0, r)
    d2 = np.where(t > 700.0, 0.0, r - tt * r * q)
    f = m - s
    l = np.where(s > 0, s * log_mu, 0.0) - np.where(f > 0, f * t, 0.0)
    dl = np.where(s > 0, s * d1, 0.0) - np.where(f > 0, f * t, 0.0)
    d2l = np.where(s > 0, s * d2, 0.0) - np.where(f > 0, f * t, 0.0)
    return l, dl, d2l


def laplace(params, offset, s, m):
    b0, b1, log_sg, log_sh = params
    zl = Z * np.r_[np.full(4, math.exp(log_sg)), np.full(3, math.exp(log_sh))]
    base = offset + b0 + b1 * X
    u = np.zeros(7)
    for _ in range(200):
        l, dl, d2l = row_terms(base + zl @ u, s, m)
        h = zl.T @ (zl * (-d2l)[:, None]) + np.eye(7)
        step = np.linalg.solve(h, zl.T @ dl - u)
        f0 = l.sum() - 0.5 * u @ u
        a = 1.0
        while a > 1e-12:
            trial = u + a * step
            if row_terms(base + zl @ trial, s, m)[0].sum() - 0.5 * trial @ trial >= f0 - 1e-12:
                break
            a /= 2.0
        u = trial
        if np.max(np.abs(a * step)) < 1e-12:
            break
    l, _, d2l = row_terms(base + zl @ u, s, m)
    h = zl.T @ (zl * (-d2l)[:, None]) + np.eye(7)
    const = sum(math.lgamma(m + 1) - math.lgamma(k + 1) - math.lgamma(m - k + 1) for k in s)
    return l.sum() - 0.5 * u @ u - 0.5 * np.linalg.slogdet(h)[1] + const


# The engine's fits from the default start: intercept, slope, variances of g and h.
ENGINE = [
    (100.0, "binary", (-116.59315636640518, 29.591434134461483, 17544.504544154915, 9176.350875263735)),
    (100.0, "cbind", (-129.61340966988405, 33.12766974968294, 25053.327141322807, 13066.538873297555)),
    (700.0, "binary", (-537.4953066775307, 167.82406542485612, 801106.0981412316, 329503.4650867958)),
    (700.0, "cbind", (-539.2253098224638, 167.8328380156326, 886338.6055780986, 366396.1307167886)),
]

if __name__ == "__main__":
    for first, response, e in ENGINE:
        offset = np.array(D["offset"])
        offset[0] = first
        m = 1.0 if response == "binary" else 2.0
        s = Y * m
        p0 = np.array([e[0], e[1], 0.5 * math.log(e[2]), 0.5 * math.log(e[3])])
        at = laplace(p0, offset, s, m)
        best = p0
        for tol in (1e-8, 1e-9):
            best = minimize(lambda p: -laplace(p, offset, s, m), best, method="Nelder-Mead",
                            options=dict(xatol=tol, fatol=tol * 1e-2, maxiter=20000,
                                         maxfev=20000)).x
        sd = np.exp(best[2:])
        print(f"  {first:.0f} {response:7s} at engine {at:.7f}  best {laplace(best, offset, s, m):.7f}"
              f"  sd {sd[0]:.2f} {sd[1]:.2f}")
