"""REML bounds of the nested one-row-a-cell LMM (lmm_nested_cells_scale.py) on the seeds whose
supremum lies at residual variance 0: there the g:h variance, one row a cell, takes all of the
residual, and theta (the g:h standard deviation over sigma) runs off along a ridge.

For each such seed it writes lmm_nested_cells_ridge.json with
  - "supremum": the REML log-likelihood with sigma^2 held at 0 (V = s_g^2 Z_g Z_g' + s_gh^2 I,
    maximised over s_g^2 and s_gh^2), which bounds every fit's log-likelihood from above;
  - "limit": per scale c of the weights, the optimum with the g:h theta at its bound 1000, theta
    taken against the residual standard deviation of a row of the weights' geometric mean
    2^mean(log2(c w)) (the engine's bound, the same model at every c), the g theta and sigma^2
    free: the log-likelihood, coefficients and standard errors there.
The log-likelihood is the Gaussian REML one of lme4 (checked on the interior seed 0 against
lmm_nested_cells_scale/lme4.csv, printed). scipy's bounded Brent to xtol 1e-13 in log ratios.

Run from the repository root: python tests/reference/lmm_nested_cells_ridge.py"""
import csv
import json
import math
import os

import numpy as np
from scipy.optimize import minimize_scalar

import lmm_nested_cells_scale as cells

RIDGE_SEEDS = (1, 3, 5, 6, 7, 8, 10)
# Weights 10^U(-3, 3) (cells.design's spread 3): seeds whose search from some scales of the
# weights stopped inside the bound, others on it, each on its own power of two's bound. Written
# under "spread3".
WIDE_SEEDS = (31,)
SCALES = {"1": 1.0, "2^-300": 2.0 ** -300, "1e-100": 1e-100, "1e100": 1e100, "3.7": 3.7}
LIMIT = 1000.0


def reml(v, y, xm):
    """REML log-likelihood, its coefficients and their standard errors under covariance v."""
    n, p = xm.shape
    c = np.linalg.cholesky(v)
    ci_x = np.linalg.solve(c, xm)
    ci_y = np.linalg.solve(c, y)
    xtx = ci_x.T @ ci_x
    beta = np.linalg.solve(xtx, ci_x.T @ ci_y)
    r = ci_y - ci_x @ beta
    logdet_v = 2.0 * np.sum(np.log(np.diag(c)))
    logdet_x = np.linalg.slogdet(xtx)[1]
    ll = -0.5 * (logdet_v + logdet_x + r @ r + (n - p) * math.log(2 * math.pi))
    se = np.sqrt(np.diag(np.linalg.inv(xtx)))
    return ll, beta, se


def profiled(a, y, xm):
    """REML at v = s2 a with s2 profiled out: (log-likelihood, beta, se, s2)."""
    n, p = xm.shape
    ll1, beta, se1 = reml(a, y, xm)
    c = np.linalg.cholesky(a)
    r = np.linalg.solve(c, y - xm @ beta)
    s2 = (r @ r) / (n - p)
    ll, beta, se = reml(s2 * a, y, xm)
    return ll, beta, se, s2


def brent(f, lo, hi):
    res = minimize_scalar(f, bounds=(lo, hi), method="bounded", options={"xatol": 1e-13})
    return res.x


def main():
    out = {}
    ref = {int(r["seed"]): r for r in csv.DictReader(open(os.path.join(
        "tests", "reference", "lmm_nested_cells_scale", "lme4.csv")))}
    wide = {}
    for seed in (0,) + RIDGE_SEEDS + tuple(-s for s in WIDE_SEEDS):
        spread = 3.0 if seed < 0 else 1.0
        y, x, g, h, w = cells.design(abs(seed), spread)
        n = len(y)
        xm = np.column_stack([np.ones(n), x])
        zz = (g[:, None] == g[None, :]).astype(float)
        if seed == 0:
            r = ref[0]
            v = float(r["var_g"]) * zz + float(r["var_gh"]) * np.eye(n) + np.diag(
                float(r["sigma2"]) / w)
            print("seed 0: this REML", reml(v, y, xm)[0], "lme4", float(r["loglik"]))
            continue
        # sigma^2 = 0: V = s_gh^2 (I + rho Z Z'), rho = s_g^2 / s_gh^2.
        sup = lambda lr: -profiled(np.eye(n) + math.exp(lr) * zz, y, xm)[0]  # noqa: E731
        lr = brent(sup, -12.0, 8.0)
        ll_sup, _, _, s2 = profiled(np.eye(n) + math.exp(lr) * zz, y, xm)
        entry = {"supremum": ll_sup, "sup_var_gh": s2, "sup_var_g": s2 * math.exp(lr),
                 "limit": {}}
        for name, c in SCALES.items():
            wc = w * c
            ws = 2.0 ** float(np.mean(np.log2(wc)))
            # Rows' variances sigma_k^2 (ws / wc_i), g:h variance (LIMIT sigma_k)^2, g's (t sigma_k)^2.
            def at(lt):
                a = np.diag(ws / wc) + LIMIT ** 2 * np.eye(n) + math.exp(2 * lt) * zz
                return profiled(a, y, xm)
            lt = brent(lambda v: -at(v)[0], 0.0, math.log(LIMIT))
            ll, beta, se, s2 = at(lt)
            entry["limit"][name] = {"loglik": ll, "beta": list(beta), "se": list(se),
                                    "theta_g": math.exp(lt), "sigma2_kernel": s2}
        (wide if seed < 0 else out)[str(abs(seed))] = entry
        print(seed, ll_sup, {k: v["loglik"] for k, v in entry["limit"].items()})
    out["spread3"] = wide
    with open(os.path.join("tests", "reference", "lmm_nested_cells_ridge.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
