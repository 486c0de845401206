"""The 5-node quadrature designs of glmm_small_groups_data.py with the probit and complementary
log-log links (one grouping; lme4 serves the logit ones, and fails on these). For every such
design: the engine's fit from the default start, the 5-node adaptive Gauss-Hermite
log-likelihood at the engine's point by an independent evaluation, and for the designs named in
SEARCHED the highest point that scipy's Nelder-Mead reaches from several starts.

The evaluation: per level, the mode of its integrand (the rows' log-likelihood at eta = offset +
x beta + sd u, minus u^2 / 2) by bounded Brent, polished by Newton's method on the analytic
derivatives; the 5-node rule centred there and scaled by the curvature there. The search runs
over (intercept, slope, log sd), restarted from its own end until it stops moving.

Writes glmm_small_groups/quadrature.csv: design, link, engine, at_engine, best, best_beta0,
best_beta1, best_sd (best and the best point empty outside SEARCHED). Run from the repository
root with the module built: .venv/bin/python tests/reference/glmm_small_groups_quadrature.py
"""
import csv
import itertools
import math
import os
import sys

import numpy as np
from scipy import special
from scipy.optimize import minimize, minimize_scalar

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from small_groups import DESIGNS, read_csv, small_group_fit  # noqa: E402

NODES, WEIGHTS = np.polynomial.hermite.hermgauss(5)
# Designs searched from several starts: the engine's cold point and its restarts 5 and 25
# standard deviations out (engine_points.csv), and a grid.
SEARCHED = (221, 225)
GRID = dict(beta0=(-10.0, 10.0, 90.0), beta1=(5.0, 15.0, 90.0), sd=(20.0, 250.0))


def row_loglik(link, y, eta):
    if link == "probit":
        lp, lq = special.log_ndtr(eta), special.log_ndtr(-eta)
    else:  # cloglog: ln(1 - mu) = -e^eta
        t = np.exp(np.minimum(eta, 709.0))
        lq = -np.where(eta > 709.0, np.inf, t)
        lp = np.where(t < 1e-300, eta, np.log(-np.expm1(-np.minimum(t, 800.0))))
    return np.where(y > 0, lp, lq)


def row_derivatives(link, y, eta):
    """First and second derivatives in eta of each row's log-likelihood (y in {0, 1})."""
    if link == "probit":
        lp, lq = special.log_ndtr(eta), special.log_ndtr(-eta)
        ld = -0.5 * eta * eta - 0.5 * math.log(2 * math.pi)
        a, b = np.exp(ld - lp), np.exp(ld - lq)
        return np.where(y > 0, a, -b), np.where(y > 0, -eta * a - a * a, eta * b - b * b)
    t = np.exp(np.minimum(eta, 709.0))
    tt = np.minimum(t, 700.0)
    r = np.where(t < 1e-300, 1.0, tt / np.expm1(tt))
    r = np.where(t > 700.0, 0.0, r)
    return np.where(y > 0, r, -t), np.where(y > 0, r * (1.0 - tt - r), -t)


def level_mode(link, y, base, sd, h):
    u = minimize_scalar(lambda v: -h(v), bounds=(-60.0, 60.0), method="bounded",
                        options=dict(xatol=1e-12, maxiter=500)).x
    for _ in range(200):
        d1, d2 = row_derivatives(link, y, base + sd * u)
        step = -(sd * np.sum(d1) - u) / (sd * sd * np.sum(d2) - 1.0)
        a, f0 = 1.0, h(u)
        while a > 1e-12 and not h(u + a * step) >= f0 - 1e-14 * abs(f0):
            a /= 2
        u += a * step
        if abs(a * step) < 1e-13 * max(1.0, abs(u)):
            break
    _, d2 = row_derivatives(link, y, base + sd * u)
    return u, 1.0 - sd * sd * np.sum(d2)


def loglik(design, beta, sd):
    link, y, X, off, g = design
    base = off + X @ np.asarray(beta, float)
    if sd == 0.0:
        return float(np.sum(row_loglik(link, y, base)))
    total = 0.0
    for k in np.unique(g):
        m = g == k

        def h(u, yk=y[m], bk=base[m]):
            return float(np.sum(row_loglik(link, yk, bk + sd * u))) - 0.5 * u * u

        u, c = level_mode(link, y[m], base[m], sd, h)
        if not c > 0:
            return -math.inf
        scale = math.sqrt(2.0 / c)
        at = h(u)
        acc = sum(w * math.exp(h(u + scale * z) - at + z * z) for z, w in zip(NODES, WEIGHTS))
        if not (np.isfinite(acc) and acc > 0):
            return -math.inf
        total += at + math.log(acc * scale / math.sqrt(2 * math.pi))
    return total


def design_of(k):
    rows = DESIGNS[k]
    y = np.array([float(r["y"]) for r in rows])
    x = np.array([float(r["x"]) for r in rows])
    off = np.array([float(r["offset"]) for r in rows])
    off = np.where(np.isnan(off), 0.0, off)
    return (rows[0]["link"], y, np.column_stack([np.ones_like(x), x]), off,
            np.array([int(r["g"]) for r in rows]))


def search(design, start):
    def f(v):
        value = loglik(design, v[:2], math.exp(v[2]))
        return -value if np.isfinite(value) else 1e300

    v, previous = np.array(start, float), None
    for _ in range(8):
        r = minimize(f, v, method="Nelder-Mead",
                     options=dict(xatol=1e-9, fatol=1e-12, maxiter=4000, maxfev=4000))
        v = r.x
        if previous is not None and abs(previous - r.fun) < 1e-10:
            break
        previous = r.fun
    return -r.fun, v


def main():
    np.seterr(all="ignore")
    points = {int(r["design"]): r for r in read_csv("engine_points.csv")}
    out = os.path.join("tests", "reference", "glmm_small_groups", "quadrature.csv")
    with open(out, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "link", "engine", "at_engine", "best", "best_beta0", "best_beta1",
                    "best_sd"])
        for k in sorted(DESIGNS):
            rows = DESIGNS[k]
            if rows[0]["nagq"] == "1" or rows[0]["link"] == "logit":
                continue
            design = design_of(k)
            r = small_group_fit(k)
            sd = math.sqrt(max(r["varcorr"][0][0], 0.0))
            at = loglik(design, r["beta"], sd) if r["converged"] else math.nan
            row = [k, rows[0]["link"], repr(float(r["loglik"])), repr(float(at)), "", "", "", ""]
            if k in SEARCHED:
                starts = [list(r["beta"]) + [math.log(sd)]]
                for t in ("cold", "r5", "r25"):
                    p = points[k]
                    starts.append([float(p[f"{t}_beta0"]), float(p[f"{t}_beta1"]),
                                   math.log(float(p[f"{t}_sd_g"]))])
                starts += [[b0, b1, math.log(s)] for b0, b1, s in
                           itertools.product(GRID["beta0"], GRID["beta1"], GRID["sd"])]
                best = max((search(design, s) for s in starts), key=lambda t: t[0])
                row[4:] = [repr(float(best[0])), repr(float(best[1][0])),
                           repr(float(best[1][1])), repr(math.exp(best[1][2]))]
            w.writerow(row)
            print(*row, flush=True)


if __name__ == "__main__":
    main()
