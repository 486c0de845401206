"""Binomial GLMMs with one row of a level whose responses are all 0 offset far out (+300 to +10000):
the small-group designs of glmm_small_groups_data.py that hold a +40 row, with that row moved
(complementary log-log, where the row's deviance 2 e^eta leaves the doubles past eta = 709.8),
and the crossed design of test_glmm_small_groups.py (CLAMPED). For every fit the engine reports
converged: the log-likelihood at the engine's point by an independent evaluation (numpy: the
conditional modes by Newton's method on the exact Hessian of the complete-data log-likelihood,
from the engine's modes; the Laplace approximation with that Hessian, as glmmTMB, or for 5
nodes the adaptive rule centred at the mode and scaled by that curvature), and the highest
point scipy's Nelder-Mead reaches from there (log standard deviations and fixed effects). At
these offsets glmmTMB's objective is not finite from its own start.

Writes glmm_far_offset/results.csv: design, offset, response, nagq, engine, at_engine, best.
Run from the repository root with the built veltra:
.venv/bin/python tests/reference/glmm_far_offset.py (a few minutes).
"""
import csv
import math
import os
import sys

import numpy as np
from scipy import special
from scipy.optimize import minimize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from far_offset import OFFSETS, clamp_designs, far_offset_fit, reference_case  # noqa: E402

NODES, WEIGHTS = np.polynomial.hermite.hermgauss(5)


def row_terms(link, s, m, eta):
    """Per row: the log-likelihood of s successes in m trials (binomial constant left out) and
    its first and second derivatives in eta, in doubles kept finite in the tails."""
    f = m - s
    if link == "logit":
        lmu, lq = -np.logaddexp(0.0, -eta), -np.logaddexp(0.0, eta)
        mu = np.exp(lmu)
        return s * lmu + f * lq, s - m * mu, -m * mu * np.exp(lq)
    if link == "probit":
        lp, lq = special.log_ndtr(eta), special.log_ndtr(-eta)
        ld = -0.5 * eta * eta - 0.5 * math.log(2 * math.pi)
        a, b = np.exp(ld - lp), np.exp(ld - lq)
        return (s * lp + f * lq, s * a - f * b,
                s * (-eta * a - a * a) + f * (eta * b - b * b))
    t = np.exp(np.minimum(eta, 709.0))  # cloglog: ln(1 - mu) = -t
    t = np.where(eta > 709.0, np.inf, t)
    lmu = np.where(t < 1e-300, eta, np.log(-np.expm1(-np.minimum(t, 800.0))))
    tt = np.minimum(t, 700.0)
    r = np.where(t < 1e-300, 1.0, tt / np.expm1(tt))
    r = np.where(t > 700.0, 0.0, r)
    d2mu = r * (1.0 - tt - r)
    l = np.where(s > 0, s * lmu, 0.0) - np.where(f > 0, f * t, 0.0)
    return l, s * r - f * t, s * d2mu - f * t


def fit_value(case, params, u0):
    """The approximate log-likelihood at (fixed effects, log standard deviations), the modes
    found by Newton's method from u0 (spherical); (value, modes)."""
    link, nagq, rows = case["link"], case["nagq"], case["rows"]
    G, H = case["levels"]
    X = np.array([r["x"] for r in rows])
    p = X.shape[1]
    off = np.array([r["offset"] for r in rows])
    s = np.array([r["s"] for r in rows], float)
    m = np.array([r["m"] for r in rows], float)
    n, q = len(rows), G + H
    Z = np.zeros((n, q))
    sd = np.exp(np.asarray(params[p:], float))
    Z[np.arange(n), [r["g"] for r in rows]] = sd[0]
    if H:
        Z[np.arange(n), [G + r["h"] for r in rows]] = sd[1]
    base = off + X @ np.asarray(params[:p], float)

    def total(u):
        return row_terms(link, s, m, base + Z @ u)[0].sum() - 0.5 * u @ u

    u = np.array(u0, float)
    f0 = total(u)
    if not np.isfinite(f0):
        u, f0 = np.zeros(q), total(np.zeros(q))
    for _ in range(500):
        _, d1, d2 = row_terms(link, s, m, base + Z @ u)
        h = Z.T @ (Z * (-d2)[:, None]) + np.eye(q)
        if not np.all(np.isfinite(h)):
            return -np.inf, np.asarray(u0, float)
        try:
            step = np.linalg.solve(h, Z.T @ d1 - u)
        except np.linalg.LinAlgError:
            return -np.inf, np.asarray(u0, float)
        a = 1.0
        while a > 1e-14:
            trial = u + a * step
            ft = total(trial)
            if np.isfinite(ft) and ft >= f0 - 1e-13 * max(1.0, abs(f0)):
                break
            a /= 2.0
        u, f0 = trial, ft
        if np.max(np.abs(a * step)) < 1e-11:
            break
    _, _, d2 = row_terms(link, s, m, base + Z @ u)
    h = Z.T @ (Z * (-d2)[:, None]) + np.eye(q)
    const = sum(math.lgamma(mi + 1) - math.lgamma(si + 1) - math.lgamma(mi - si + 1)
                for si, mi in zip(s, m))
    if nagq == 1:
        return f0 - 0.5 * np.linalg.slogdet(h)[1] + const, u
    # One grouping: per level, the rule centred at the mode and scaled by the curvature there.
    value = 0.0
    g = np.array([r["g"] for r in rows])
    for k in range(q):
        mine = g == k
        sc = math.sqrt(2.0 / h[k, k])

        def level(uk):
            return row_terms(link, s[mine], m[mine], base[mine] + sd[0] * uk)[0].sum() - uk * uk / 2

        at = level(u[k])
        acc = sum(w * np.exp(level(u[k] + sc * z) - at + z * z) for z, w in zip(NODES, WEIGHTS))
        if not (np.isfinite(acc) and acc > 0.0):
            return -np.inf, u
        value += at + math.log(acc * sc / math.sqrt(2 * math.pi))
    return value + const, u


def main():
    np.seterr(all="ignore")  # the tails of rejected trial points
    out_dir = os.path.join(HERE, "glmm_far_offset")
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    keys = [(d, o, "binary") for d in clamp_designs("cloglog") for o in OFFSETS]
    keys += [("clamped", o, resp) for resp in ("binary", "cbind") for o in (720.0, 750.0)]
    # A probit design by 5-node quadrature whose fixed effects carried its far row part of the
    # way back (test_glmm_far_offset.py, OTHER_BASIN).
    keys += [(221, 1000.0, "binary")]
    # Logit and probit designs whose far row's level's mode carried it where the optimum has the
    # fixed effects carry it (test_glmm_far_offset.py, CONVERSE_BASIN).
    keys += [(d, o, "binary") for d, o in [
        (53, 300.0), (53, 700.0), (68, 300.0), (214, 700.0), (217, 700.0), (224, 300.0),
        (224, 700.0), (224, 1000.0), (227, 700.0), (291, 300.0), (291, 700.0), (292, 300.0),
        (292, 700.0), (297, 700.0), (297, 1000.0)]]
    for key in keys:
        r = far_offset_fit(*key)
        if not r["converged"]:
            continue
        case = reference_case(*key)
        start = list(r["beta"]) + [0.5 * math.log(v[0]) for v in r["varcorr"]]
        sds = np.exp(start[2:])
        levels = case["levels"]
        u0 = np.array(r["ranef"], float) / np.repeat(sds, [lv for lv in levels if lv])
        at, u_at = fit_value(case, start, u0)
        modes = [u_at]

        def negative(v):
            val, u = fit_value(case, v, modes[0])
            if np.isfinite(val) and val > -1e300:
                modes[0] = u
            return -val if np.isfinite(val) else 1e300

        best = at
        point = np.array(start)
        for tol in (1e-6, 1e-8):
            res = minimize(negative, point, method="Nelder-Mead",
                           options=dict(xatol=tol, fatol=tol * 1e-2, maxfev=1500))
            point, best = res.x, max(best, -res.fun)
        line = [*key, case["nagq"], repr(r["loglik"]), repr(float(at)), repr(float(best))]
        print(*line, flush=True)
        lines.append(line)
    with open(os.path.join(out_dir, "results.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "offset", "response", "nagq", "engine", "at_engine", "best"])
        w.writerows(lines)


if __name__ == "__main__":
    main()
