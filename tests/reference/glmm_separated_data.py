"""Seeded binomial GLMMs whose groups separate the response, for glmm_separated.R and the tests.

Each design draws x ~ N(0, 1) (in hundredths), one grouping g (3-6 levels) or two crossed ones
g and h (3-5 levels each), group effects ~ N(0, 2.5^2) and a 0/1 response from the link's mean.
A design is kept when the fixed effects alone (1, x) do not separate the response and the fixed
effects with the group columns (x and the indicators of g, and of h but its first level) do:
some direction of those columns moves no row against its response (a linear program, scipy's
HiGHS). 10 designs per link (logit, probit, cloglog) and kind (single, crossed), 60 in all,
then design 61: a probit y ~ x + (1 | g) with 20 rows and 3 groups whose fit from the default
start stopped short of the likelihood's rise (variance 13.97, log-likelihood -4.997834, where a
start at 5 standard deviations reaches -4.121176).

Writes glmm_separated/rows.csv: design, link, kind, y, x, g, h (0-based codes; h -1 when single).
Run from the repository root: python tests/reference/glmm_separated_data.py
"""
import csv
import math
import os
import random

import numpy as np
from scipy.optimize import linprog
from scipy.stats import norm

PER_CELL = 10
LINKS = ("logit", "probit", "cloglog")


def inv_link(link, eta):
    if link == "logit":
        return 1.0 / (1.0 + math.exp(-eta))
    if link == "probit":
        return float(norm.cdf(eta))
    return 1.0 - math.exp(-math.exp(min(eta, 30.0)))


def separable(cols, y):
    a = np.column_stack(cols)
    s = np.where(np.asarray(y) > 0.5, 1.0, -1.0)
    sa = a * s[:, None]
    # Largest total move along a direction d (|d| <= 1) that moves no row against its response.
    res = linprog(-sa.sum(axis=0), A_ub=-sa, b_ub=np.zeros(len(y)),
                  bounds=[(-1.0, 1.0)] * a.shape[1], method="highs")
    return res.status == 0 and -res.fun > 1e-7


def indicators(codes, levels):
    return [np.array([1.0 if c == l else 0.0 for c in codes]) for l in range(levels)]


def draw(seed, crossed, link):
    rng = random.Random(seed)
    n = rng.randrange(15, 41)
    G = rng.randrange(3, 7)
    g = [rng.randrange(G) for _ in range(n)]
    u = [rng.gauss(0.0, 2.5) for _ in range(G)]
    H, h, v = 0, [-1] * n, []
    if crossed:
        H = rng.randrange(3, 6)
        h = [rng.randrange(H) for _ in range(n)]
        v = [rng.gauss(0.0, 2.5) for _ in range(H)]
    x = [round(rng.gauss(0.0, 1.0), 2) for _ in range(n)]
    b0, b1 = rng.gauss(0.0, 0.5), rng.gauss(1.0, 0.7)
    y = []
    for i in range(n):
        eta = b0 + b1 * x[i] + u[g[i]] + (v[h[i]] if crossed else 0.0)
        y.append(1 if rng.random() < inv_link(link, eta) else 0)
    if len(set(g)) < G or (crossed and len(set(h)) < H) or sum(y) in (0, n):
        return None
    xa = np.array(x)
    if separable([np.ones(n), xa], y):
        return None
    cols = [xa] + indicators(g, G) + (indicators(h, H)[1:] if crossed else [])
    if not separable(cols, y):
        return None
    return dict(link=link, kind="crossed" if crossed else "single", y=y, x=x, g=g, h=h)


def designs():
    out = []
    for crossed in (False, True):
        for li, link in enumerate(LINKS):
            seed = 1000 + 100 * li + (50 if crossed else 0)
            kept = 0
            while kept < PER_CELL:
                d = draw(seed, crossed, link)
                seed += 1
                if d is not None:
                    d["seed"] = seed - 1
                    out.append(d)
                    kept += 1
    x = [0.23, 0.43, 0.3, 2.54, 0.22, -1.68, 0.44, 1.22, 1.38, -0.84, 0.76, -0.17, 1.32, 1.12,
         -0.77, 0.83, -0.32, -0.44, -1.08, 0.73]
    y = [0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1]
    out.append(dict(link="probit", kind="single", y=y, x=x, g=[i % 3 for i in range(20)],
                    h=[-1] * 20, seed=None))
    return out


if __name__ == "__main__":
    out_dir = os.path.join("tests", "reference", "glmm_separated")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "rows.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "link", "kind", "y", "x", "g", "h"])
        for k, d in enumerate(designs(), start=1):
            for i in range(len(d["y"])):
                w.writerow([k, d["link"], d["kind"], d["y"][i], f"{d['x'][i]:.2f}", d["g"][i], d["h"][i]])
