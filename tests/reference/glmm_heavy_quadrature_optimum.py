"""The 5-node adaptive Gauss-Hermite optimum of y ~ x + (1 | g) under prior weights times c, in
50-digit arithmetic (mpmath), for the data of the heavy-weight quadrature tests: the named data
(weight_scale/glmm.csv) and seeds 6430-6433 of test_weight_scale.glmm_scan_data, Poisson (log)
and binomial proportions (logit, weights = trials), c = 1e6, 1e8, 1e10.

In doubles the deviance there (1e8 to 1e12) rounds at 1e-8 to 1e-4, more than the intercept's
share of it resolves; here each cluster's integral is centred at its conditional mode (Newton to
1e-40), scaled by the curvature there (canonical links: the Fisher and observed weights agree)
and summed over the five nodes, and Newton's method on the deviance (central differences of
step 1e-12) runs to a step below 1e-16. As c grows the optimum goes to the fixed-effects fit of
the groups (R's glm of y ~ 0 + g + x), O(1/c) away.

Writes glmm_heavy_quadrature/agq_optimum.txt: "<family> <data> <c> theta beta0 beta1".
Run from the repository root with a Python that has mpmath and the built veltra (the seeded
data come from test_weight_scale.py): python tests/reference/glmm_heavy_quadrature_optimum.py
(mpmath 1.3, numpy 2; about a minute).
"""
import csv
import os
import sys

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from test_weight_scale import glmm_scan_data  # noqa: E402

mp.mp.dps = 50

def gh_rule(k):
    """Nodes and weights of the k-point Gauss-Hermite rule for e^(-z^2), by Newton on H_k."""
    import numpy as np
    nodes, weights = [], []
    for z0 in np.polynomial.hermite.hermgauss(k)[0]:
        z = mp.mpf(float(z0))
        for _ in range(200):
            h0, h1 = mp.mpf(1), 2 * z
            for m in range(1, k):
                h0, h1 = h1, 2 * z * h1 - 2 * m * h0
            dz = h1 / (2 * k * h0)
            z -= dz
            if abs(dz) < mp.mpf(10) ** -45:
                break
        h0, h1 = mp.mpf(1), 2 * z
        for m in range(1, k - 1):
            h0, h1 = h1, 2 * z * h1 - 2 * m * h0
        hk1 = h1 if k > 1 else h0
        nodes.append(z)
        weights.append(2 ** (k - 1) * mp.factorial(k) * mp.sqrt(mp.pi) / (k * hk1) ** 2)
    return nodes, weights


NODES, WEIGHTS = gh_rule(5)


def row_terms(family, y, eta):
    """Half the unit deviance, its first and second derivatives in eta."""
    if family == "poisson":
        mu = mp.exp(eta)
        half = (y * mp.log(y / mu) if y > 0 else 0) - (y - mu)
        return half, mu - y, mu
    mu = 1 / (1 + mp.exp(-eta))
    half = ((y * mp.log(y / mu)) if y > 0 else 0) + (((1 - y) * mp.log((1 - y) / (1 - mu)))
                                                    if y < 1 else 0)
    return half, mu - y, mu * (1 - mu)


def cluster_deviance(family, rows, theta, b0, b1):
    """-2 log of the 5-node rule for one cluster's integral of exp(-h(u)) over N(0, 1)."""
    def h(u, order):
        v, d1, d2 = mp.mpf(0), mp.mpf(0), mp.mpf(0)
        for x, y, w in rows:
            t = row_terms(family, y, b0 + b1 * x + theta * u)
            v += w * t[0]
            d1 += w * t[1] * theta
            d2 += w * t[2] * theta * theta
        return (v + u * u / 2, d1 + u, d2 + 1) if order else v + u * u / 2

    u = mp.mpf(0)
    for _ in range(200):
        _, g1, g2 = h(u, 1)
        step = g1 / g2
        u -= step
        if abs(step) < mp.mpf(10) ** -40:
            break
    _, _, curv = h(u, 1)
    s = mp.sqrt(2 / curv)
    total = mp.mpf(0)
    for z, w in zip(NODES, WEIGHTS):
        total += w * mp.exp(-h(u + s * z, 0) + z * z)
    return -2 * mp.log(total * s / mp.sqrt(2 * mp.pi))


def deviance(family, clusters, p):
    return mp.fsum(cluster_deviance(family, rows, p[0], p[1], p[2]) for rows in clusters)


def optimum(family, clusters, start):
    p = [mp.mpf(v) for v in start]
    step = mp.mpf(10) ** -12
    for _ in range(30):
        f0 = deviance(family, clusters, p)
        n = len(p)
        fp = {}

        def at(*moves):
            key = tuple(sorted(moves))
            if key not in fp:
                q = list(p)
                for i, sgn in moves:
                    q[i] += sgn * step
                fp[key] = deviance(family, clusters, q)
            return fp[key]

        g = [(at((i, 1)) - at((i, -1))) / (2 * step) for i in range(n)]
        hess = mp.matrix(n, n)
        for i in range(n):
            hess[i, i] = (at((i, 1)) - 2 * f0 + at((i, -1))) / step ** 2
            for j in range(i + 1, n):
                v = (at((i, 1), (j, 1)) - at((i, 1), (j, -1)) - at((i, -1), (j, 1)) +
                     at((i, -1), (j, -1))) / (4 * step ** 2)
                hess[i, j] = hess[j, i] = v
        delta = mp.lu_solve(hess, mp.matrix(g))
        p = [p[i] - delta[i] for i in range(n)]
        if max(abs(delta[i]) for i in range(n)) < mp.mpf(10) ** -16:
            break
    return p


def read_named():
    with open(os.path.join(HERE, "weight_scale", "glmm.csv")) as f:
        rows = list(csv.DictReader(f))
    cols = {k.strip(): [float(r[k]) for r in rows] for k in rows[0]}
    return cols


def clusters_of(data, family, c):
    y = data["y_pois"] if family == "poisson" else data["y_bin"]
    w = data["w"] if family == "poisson" else data["trials"]
    groups = {}
    for x, yy, ww, g in zip(data["x"], y, w, data["g"]):
        groups.setdefault(int(g), []).append((mp.mpf(x), mp.mpf(yy), mp.mpf(ww) * mp.mpf(c)))
    return [groups[k] for k in sorted(groups)]


def glm_start(family, data):
    """The fixed-effects fit of the groups by Newton in doubles: the start of the search."""
    import numpy as np
    y = np.array(data["y_pois"] if family == "poisson" else data["y_bin"])
    w = np.array(data["w"] if family == "poisson" else data["trials"])
    g = np.array(data["g"], int)
    x = np.array(data["x"])
    G = g.max() + 1
    X = np.zeros((len(y), G + 1))
    X[np.arange(len(y)), g] = 1.0
    X[:, G] = x
    b = np.zeros(G + 1)
    for _ in range(100):
        eta = X @ b
        mu = np.exp(eta) if family == "poisson" else 1 / (1 + np.exp(-eta))
        v = mu if family == "poisson" else mu * (1 - mu)
        step = np.linalg.solve(X.T @ (X * (w * v)[:, None]), X.T @ (w * (y - mu)))
        b += step
        if np.max(np.abs(step)) < 1e-15:
            break
    a = b[:G]
    return [float(np.sqrt(np.mean((a - a.mean()) ** 2))), float(a.mean()), float(b[G])]


def main():
    out_dir = os.path.join(HERE, "glmm_heavy_quadrature")
    os.makedirs(out_dir, exist_ok=True)
    datasets = [("named", read_named())] + [(str(s), glmm_scan_data(s)) for s in range(6430, 6434)]
    lines = []
    for family in ("poisson", "binomial"):
        for name, data in datasets:
            start = glm_start(family, data)
            for c in ("1e6", "1e8", "1e10"):
                p = optimum(family, clusters_of(data, family, c), start)
                line = f"{family} {name} {c} " + " ".join(mp.nstr(v, 20) for v in p)
                print(line, flush=True)
                lines.append(line)
    with open(os.path.join(out_dir, "agq_optimum.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
