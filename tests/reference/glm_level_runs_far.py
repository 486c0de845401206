"""Optima of GLMs in which one level of a factor runs far from the rest, found in mpmath.

Two kinds of design whose optimum the long-double starts of glm_far_offset_scan.py and
glm_huge_response.py do not reach (they record none):
- inverse Gaussian, log link, y ~ g and y ~ x + g, a row of least response offset to -30 or
  -700 (tests/reference/glm_far_offset_scan_data.py, seed 1): that row pins its level's
  coefficient near 30 (or 700) + ln y, the level's other rows run to mu = e^29 (e^699), where
  each term is 1/(2y) less e^-eta;
- Poisson, y ~ x + g, one or three responses of 1e100, 1e200, 1e300
  (tests/reference/glm_huge_response.py): the level holding a huge response has its rows at
  mu 1e85 .. 1e99 (1e285 .. 1e299), the slope fixed by that level's mean of x under
  e^(slope x) equal to the huge row's x.

Newton's method with step halving on the exact objective (unit dispersion, constants dropped,
as glm_far_rows.py writes it), from each level's own closed-form optimum with every slope at 0,
at enough digits that the heaviest and the lightest rows' curvature both count (the Poisson
Hessian spans 1e300 at 1e300). A case's optimum is kept only once every column's score sum is
below 1e-40 of the sum of its terms' sizes and the Hessian is positive definite.

Writes glm_level_runs_far/optima.json. Run from the repository root:
python tests/reference/glm_level_runs_far.py (numpy, mpmath)."""
import json
import os
import sys

import mpmath as mp
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glm_far_offset_scan_data as scan  # noqa: E402
import glm_huge_response as huge  # noqa: E402

FAR = [("inversegaussian", "log", d, 1, o) for d in ("y ~ g", "y ~ x + g") for o in (-30.0, -700.0)]
HUGE = [("poisson", "log", "y ~ x + g", k, v) for k in (1, 3) for v in (1e100, 1e200, 1e300)]


def terms(family, y, e):
    """Objective, d/deta and d2/deta2 of one row."""
    if family == "poisson":
        m = mp.e ** e
        return m - y * e, m - y, m
    q = mp.e ** (-e)
    gq = y * q - 1
    return gq ** 2 / (2 * y), -gq * q, 2 * y * q ** 2 - q


def evaluate(family, X, y, off, b):
    p = len(b)
    f, g, H, size = 0, [0] * p, [[0] * p for _ in range(p)], [0] * p
    for i in range(len(y)):
        e = sum(X[i][j] * b[j] for j in range(p)) + off[i]
        t, d1, d2 = terms(family, y[i], e)
        f += t
        for j in range(p):
            g[j] += X[i][j] * d1
            size[j] += abs(X[i][j] * d1)
            for k in range(p):
                H[j][k] += X[i][j] * X[i][k] * d2
    return f, g, H, size


def level_start(family, X, y, off):
    """Each level's closed-form optimum with the slopes at 0: Poisson ln of the level's mean
    (y e^-offset); inverse Gaussian q = sum c / sum y c^2, c = e^-offset, eta = -ln q."""
    p = len(X[0])
    level = [0 if X[i][-2] == 0 and X[i][-1] == 0 else (1 if X[i][-2] == 1 else 2)
             for i in range(len(y))]
    a = []
    for lev in range(3):
        idx = [i for i in range(len(y)) if level[i] == lev]
        c = [mp.e ** (-off[i]) for i in idx]
        if family == "poisson":
            a.append(mp.log(sum(y[i] for i in idx) / sum(1 / ci for ci in c)))
        else:
            a.append(-mp.log(sum(c) / sum(y[i] * ci ** 2 for i, ci in zip(idx, c))))
    return [a[0]] + [mp.mpf(0)] * (p - 3) + [a[1] - a[0], a[2] - a[0]]


def newton(family, X, y, off, b, iterations=400):
    f, g, H, size = evaluate(family, X, y, off, b)
    for _ in range(iterations):
        if max(abs(g[j]) / size[j] for j in range(len(b)) if size[j] > 0) < mp.mpf(10) ** -40:
            return b, f, g, H, size
        d = mp.lu_solve(mp.matrix(H), mp.matrix(g))
        t = mp.mpf(1)
        while True:
            nb = [b[j] - t * d[j] for j in range(len(b))]
            nf, ng, nH, ns = evaluate(family, X, y, off, nb)
            if nf <= f or t < mp.mpf(2) ** -200:
                break
            t /= 2
        b, f, g, H, size = nb, nf, ng, nH, ns
    return None


def optimum(key, family, link, design, X, y, off, digits):
    mp.mp.dps = digits
    Xm = [[mp.mpf(float(v)) for v in row] for row in X]
    ym = [mp.mpf(float(v)) for v in y]
    om = [mp.mpf(float(v)) for v in off]
    r = newton(family, Xm, ym, om, level_start(family, Xm, ym, om))
    if r is None:
        return {"key": key, "optimum": None}
    b, f, g, H, size = r
    if min(mp.eig(mp.matrix(H))[0], key=lambda v: mp.re(v)) <= 0:
        return {"key": key, "optimum": None}
    eta = [sum(Xm[i][j] * b[j] for j in range(len(b))) + om[i] for i in range(len(ym))]
    return {"key": key, "optimum": {
        "beta": [mp.nstr(v, 25) for v in b], "objective": mp.nstr(f, 25),
        "balance": mp.nstr(max(abs(g[j]) / size[j] for j in range(len(b)) if size[j] > 0), 3),
        "eta_min": float(min(eta)), "eta_max": float(max(eta))}}


def far_case(family, link, design, seed, o):
    key = f"{family}/{link}/s{seed}/{design}/{o:g}"
    y, X, off = scan.case_data(family, link, design, seed, o)[:3]
    # The level's other rows have terms of e^o beside the far row's of 1: their balance needs
    # |o| / ln 10 digits more.
    return optimum(key, family, link, design, X, y, off, 80 + int(abs(o) / 2.3))


def huge_case(family, link, design, k, v):
    key = f"{family}/{link}/{design}/{k}x{v:g}"
    y, X = huge.case_data(family, link, design, k, v)[:2]
    # The Hessian's heaviest rows weigh v beside rows of 1: its solve needs their ratio's digits.
    return optimum(key, family, link, design, X, y, np.zeros(len(y)), int(np.log10(v)) + 60)


def main():
    import multiprocessing
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_level_runs_far")
    os.makedirs(here, exist_ok=True)
    with multiprocessing.Pool(3) as pool:
        out = pool.starmap(far_case, FAR) + pool.starmap(huge_case, HUGE)
    with open(os.path.join(here, "optima.json"), "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(r) for r in out) + "\n]\n")


if __name__ == "__main__":
    main()
