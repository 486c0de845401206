"""The Laplace optimum of the probit GLMM y ~ x + (1 | g) on glmm_heavy_far_offset/probit_row.csv
with every prior weight 1e4 and row 0 (y = 1) at offset -700, -850 or -1000 (glmmTMB errors on
this design). An independent numpy/scipy evaluation: each group's mode by Newton steps with
halving, the Laplace deviance with the observed information (the negative second derivative of
the rows' log-likelihood, ln Phi from scipy's log_ndtr), searched over (log theta, b0, b1) by
Nelder-Mead from the fixed-effects probit fit of y ~ 0 + g + x (the heavy-weight limit) and
polished by Powell. The far row's level's mode carries it about a third of the way back; every
linear predictor stays below 640 in size.

Writes glmm_probit_far_row/laplace.csv: offset, loglik, theta, b0, b1, the largest |eta|, and the
objective's central-difference gradient in (log theta, b0, b1) at the optimum.

Run from the repository root:  python tests/reference/glmm_probit_far_row_laplace.py
"""
import csv
import os

import numpy as np
from scipy.optimize import minimize
from scipy.special import log_ndtr

HERE = os.path.dirname(__file__)
rows = list(csv.DictReader(open(os.path.join(HERE, "glmm_heavy_far_offset", "probit_row.csv"))))
g = np.array([int(r["g"]) for r in rows])
x = np.array([float(r["x"]) for r in rows])
y = np.array([float(r["y"]) for r in rows])
G = g.max() + 1
W = 1e4
sign = np.where(y == 1, 1.0, -1.0)


def parts(eta):
    t = sign * eta
    l = log_ndtr(t)
    lam = np.exp(-0.5 * t * t - 0.5 * np.log(2 * np.pi) - l)
    return l, sign * lam, -lam * (t + lam)


state = {"b": np.zeros(G)}


def laplace(theta, beta, off, full=False):
    """-2 log L (Laplace); the modes b = theta u are solved from the last call's."""
    fixed = beta[0] + beta[1] * x + off
    b = state["b"].copy()

    def h(bb):
        return np.bincount(g, W * parts(fixed + bb[g])[0], G) - 0.5 * bb ** 2 / theta ** 2

    for _ in range(300):
        _, d1, d2 = parts(fixed + b[g])
        step = (np.bincount(g, W * d1, G) - b / theta ** 2) / (
            -np.bincount(g, W * d2, G) + 1 / theta ** 2)
        h0 = h(b)
        t = np.ones(G)
        for _ in range(80):
            nb = b + t * step
            bad = h(nb) < h0 - 1e-13 * np.abs(h0)
            if not bad.any():
                break
            t = np.where(bad, t / 2, t)
        b = nb
        if np.abs(t * step).max() < 1e-11 * max(1.0, np.abs(b).max()):
            break
    state["b"] = b
    eta = fixed + b[g]
    l, _, d2 = parts(eta)
    hu = 1 - theta ** 2 * np.bincount(g, W * d2, G)
    dev = -2 * (np.bincount(g, W * l, G).sum() - 0.5 * (b ** 2).sum() / theta ** 2
                - 0.5 * np.log(hu).sum())
    return (dev, eta) if full else dev


def glm_limit(off):
    def nll(p):
        return -log_ndtr(sign * (p[g] + p[G] * x + off)).sum()
    r = minimize(nll, np.zeros(G + 1), method="BFGS", options={"gtol": 1e-10, "maxiter": 10000})
    a = r.x[:G]
    return a.mean(), r.x[G], np.sqrt(np.mean((a - a.mean()) ** 2))


out = []
for shift in (-700.0, -850.0, -1000.0):
    off = np.zeros(len(y))
    off[0] = shift
    b0, b1, th = glm_limit(off)

    def f(p):
        return laplace(np.exp(p[0]), p[1:], off)

    best = None
    for start in ([np.log(th), b0, b1], [np.log(th / 2), b0 / 2, b1]):
        state["b"] = np.zeros(G)
        r = minimize(f, start, method="Nelder-Mead",
                     options={"maxiter": 4000, "maxfev": 4000, "xatol": 1e-9, "fatol": 1e-9})
        r = minimize(f, r.x, method="Nelder-Mead",
                     options={"maxiter": 4000, "maxfev": 4000, "xatol": 1e-9, "fatol": 1e-9})
        if best is None or r.fun < best.fun:
            best = r
    p = best.x
    for _ in range(3):
        p = minimize(f, p, method="Powell", options={"xtol": 1e-10, "ftol": 1e-14, "maxfev": 20000}).x
    h = np.array([1e-4, 1e-3, 1e-6])
    grad = [(f(p + h * e) - f(p - h * e)) / (2 * h[i]) for i, e in enumerate(np.eye(3))]
    dev, eta = laplace(np.exp(p[0]), p[1:], off, True)
    row = dict(offset=int(shift), loglik=f"{-dev / 2:.6f}", theta=f"{np.exp(p[0]):.6f}",
               b0=f"{p[1]:.6f}", b1=f"{p[2]:.9f}", max_abs_eta=f"{np.abs(eta).max():.3f}",
               grad=" ".join(f"{v:.3g}" for v in grad))
    print(row, flush=True)
    out.append(row)

os.makedirs(os.path.join(HERE, "glmm_probit_far_row"), exist_ok=True)
with open(os.path.join(HERE, "glmm_probit_far_row", "laplace.csv"), "w", newline="") as fh:
    w = csv.DictWriter(fh, fieldnames=list(out[0]))
    w.writeheader()
    w.writerows(out)
