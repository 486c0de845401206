"""Adaptive Gauss-Hermite quadrature deviances of the GLMM reference designs, independent of the
engine: numpy and scipy only.

For every design of glmm_deviance/ (data and parameter points written by glmm_deviance.R) and
nagq in NAGQ, at every point:

    deviance = -2 sum_j [ log of the integral over u of exp(h_j(u)) du - (q/2) log(2 pi) ],
    h_j(u)   = -|u|^2/2 - (1/2) sum_{i in j} w_i d(y_i, eta_i),  eta = X beta + offset + Z_j Lambda u,

d the family's unit deviance (Gamma: weights w / phi; negative binomial: shape k), so the value
is in the engine's scale (-2 log L + 2 log L(saturated) for binomial and Poisson). Each integral
is taken by adaptive Gauss-Hermite quadrature of its own: the mode of h_j by Newton's method
with the exact second derivative (to a step below 1e-14), the Cholesky factor L of -h_j'' there,
nodes u + sqrt(2) L^-T z on the tensor grid of numpy's hermgauss rule.

`exact` (q = 1 only): the same integral by scipy.integrate.quad over the real line, centred at
the mode, at the design's first point.

Run from the repository root:  python3 tests/reference/glmm_agq.py
Designs with three random effects per group (poisson_q3, binary_q3) are simulated here with a
fixed seed and written to glmm_agq/ in the format of glmm_deviance/ (nagq 1, 3, 5 only).

Output: glmm_agq/agq_points.csv with design, point, nagq, deviance (17 digits), and
glmm_agq/exact.csv with design, point, deviance.
"""
import csv
import warnings
import math
import os

import numpy as np
from numpy.polynomial.hermite import hermgauss
from scipy import integrate, special

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "glmm_deviance")
OUT = os.path.join(HERE, "glmm_agq")
NAGQ = [1, 3, 5, 7, 25]


def read(path):
    with open(path) as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) if r[k] not in ("nan", "NA") else math.nan for r in rows])
            for k in rows[0]} if rows else {}


def xlogy_over(y, m):
    return np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / m), 0.0)


class Family:
    def __init__(self, family, link, disp):
        self.family, self.link, self.disp = family, link, disp

    def mu(self, eta):
        if self.family == "binomial":
            if self.link == "logit":
                return special.expit(eta)
            if self.link == "probit":
                return np.clip(special.ndtr(eta), 1e-12, 1 - 1e-12)
            return np.clip(-np.expm1(-np.exp(np.clip(eta, -700, 700))), 1e-12, 1 - 1e-12)
        return np.exp(np.clip(eta, -700, 700))

    def unit_dev(self, y, eta):
        m = self.mu(eta)
        if self.family == "binomial":
            return 2 * (xlogy_over(y, m) + xlogy_over(1 - y, 1 - m))
        if self.family == "poisson":
            return 2 * (xlogy_over(y, m) - (y - m))
        if self.family == "gamma":
            return -2 * (np.log(y / m) - (y - m) / m)
        k = self.disp
        return 2 * (xlogy_over(y, m) - (y + k) * np.log((y + k) / (m + k)))

    def weights(self, w):
        return w / self.disp if self.family == "gamma" else w

    def derivs(self, y, w, eta):
        """First and second derivative of -(1/2) w d(y, eta) in eta (exact, observed)."""
        if self.family == "poisson" or (self.family == "binomial" and self.link == "logit"):
            m = self.mu(eta)
            v = m * (1 - m) if self.family == "binomial" else m
            return w * (y - m), -w * v
        if self.family == "binomial" and self.link == "probit":
            lp, lq = special.log_ndtr(eta), special.log_ndtr(-eta)
            phi = np.exp(-0.5 * eta * eta) / math.sqrt(2 * math.pi)
            a, b = phi / np.exp(lp), phi / np.exp(lq)  # phi / Phi, phi / (1 - Phi)
            d1 = y * a - (1 - y) * b
            d2 = y * (-eta * a - a * a) + (1 - y) * (eta * b - b * b)
            return w * d1, w * d2
        if self.family == "binomial":
            t = np.exp(eta)
            em1 = np.expm1(t)
            d1 = y * t / em1 - (1 - y) * t
            d2 = y * (t * em1 - t * t * np.exp(t)) / (em1 * em1) - (1 - y) * t
            return w * d1, w * d2
        if self.family == "gamma":
            return w * (-1 + y * np.exp(-eta)), -w * y * np.exp(-eta)
        k, m = self.disp, np.exp(eta)
        return w * (y - (y + k) * m / (m + k)), -w * (y + k) * m * k / (m + k) ** 2


def cluster_problem(fam, y, w, fixed, z, lam):
    """h(u) and its gradient and Hessian for one cluster: z rows of the random-effect design."""
    zl = z @ lam  # eta = fixed + zl u

    def h(u):
        eta = fixed + zl @ u
        return -0.5 * u @ u - 0.5 * np.sum(w * fam.unit_dev(y, eta))

    def grad_hess(u):
        eta = fixed + zl @ u
        d1, d2 = fam.derivs(y, w, eta)
        return -u + zl.T @ d1, -np.eye(len(u)) + (zl.T * d2) @ zl

    return h, grad_hess


def mode_of(h, grad_hess, q):
    u = np.zeros(q)
    for _ in range(200):
        g, hs = grad_hess(u)
        step = np.linalg.solve(hs, -g)
        t = 1.0
        while h(u + t * step) < h(u) - 1e-12 * (1 + abs(h(u))) and t > 1e-6:
            t /= 2
        u = u + t * step
        if np.max(np.abs(t * step)) < 1e-14:
            break
    return u


def agq_cluster(h, grad_hess, q, nagq):
    u = mode_of(h, grad_hess, q)
    _, hs = grad_hess(u)
    L = np.linalg.cholesky(-hs)
    z, wts = hermgauss(nagq)
    grids = np.meshgrid(*([z] * q), indexing="ij")
    wgrid = np.meshgrid(*([wts] * q), indexing="ij")
    pts = np.stack([g.ravel() for g in grids], axis=1)
    lw = np.sum([np.log(g.ravel()) for g in wgrid], axis=0) + np.sum(pts * pts, axis=1)
    hm = h(u)
    total = 0.0
    for p, l in zip(pts, lw):
        b = u + math.sqrt(2) * np.linalg.solve(L.T, p)
        total += math.exp(l + h(b) - hm)
    return -2 * (hm - np.sum(np.log(np.diag(L))) + math.log(total) - q * 0.5 * math.log(math.pi))


def exact_cluster(h, grad_hess):
    u = mode_of(h, grad_hess, 1)
    hm = h(u)
    val, _ = integrate.quad(lambda t: math.exp(h(np.array([u[0] + t])) - hm), -np.inf, np.inf,
                            epsabs=0, epsrel=1e-13, limit=200)
    return -2 * (hm + math.log(val) - 0.5 * math.log(2 * math.pi))


def design_parts(name, info, point, data):
    q, p = int(info["q"]), int(info["p"])
    theta = [point[f"theta_{j}"] for j in range(int(info["n_theta"]))]
    beta = np.array([point[f"beta_{j}"] for j in range(p)])
    lam = np.zeros((q, q))
    k = 0
    for c in range(q):
        for r in range(c, q):
            lam[r, c] = theta[k]
            k += 1
    disp = math.exp(point["log_disp"]) if int(info["has_disp"]) else 1.0
    fam = Family(info["family"], info["link"], disp)
    x = np.stack([data[f"X_{j}"] for j in range(p)], axis=1)
    zmat = np.stack([data[f"Z_{j}"] for j in range(q)], axis=1)
    fixed = x @ beta + data["offset"]
    w = fam.weights(data["w"])
    g = data["g"].astype(int)
    return q, fam, lam, fixed, zmat, w, g


def simulate_q3():
    """Two designs with three random effects per group, (1 + x1 + x2 | g), written to glmm_agq/
    in the format of glmm_deviance/ (data file, points file, a designs.csv row)."""
    specs = [
        ("poisson_q3", "poisson", "log", 33001, 30, (6, 12), [0.3, 0.4, -0.2],
         [[0.5, 0, 0], [0.2, 0.3, 0], [-0.1, 0.1, 0.25]]),
        ("binary_q3", "binomial", "logit", 33002, 40, (8, 14), [-0.3, 0.6, -0.4],
         [[0.8, 0, 0], [0.3, 0.5, 0], [-0.2, 0.2, 0.4]]),
    ]
    rows = []
    for name, family, link, seed, groups, size_range, beta, lam in specs:
        rng = np.random.default_rng(seed)
        sizes = rng.integers(size_range[0], size_range[1] + 1, groups)
        g = np.repeat(np.arange(groups), sizes)
        n = len(g)
        x1, x2 = rng.normal(size=n), rng.uniform(-1, 1, n)
        lam = np.array(lam)
        b = rng.normal(size=(groups, 3)) @ lam.T
        eta = beta[0] + beta[1] * x1 + beta[2] * x2 + b[g, 0] + b[g, 1] * x1 + b[g, 2] * x2
        y = rng.poisson(np.exp(eta)) if family == "poisson" else rng.binomial(1, special.expit(eta))
        with open(os.path.join(OUT, name + ".csv"), "w") as f:
            f.write("y,w,g,offset,X_0,X_1,X_2,Z_0,Z_1,Z_2\n")
            for i in range(n):
                f.write(f"{y[i]:.17g},1,{g[i]},0,1,{x1[i]:.17g},{x2[i]:.17g},1,{x1[i]:.17g},"
                        f"{x2[i]:.17g}\n")
        theta0 = [lam[0, 0], lam[1, 0], lam[2, 0], lam[1, 1], lam[2, 1], lam[2, 2]]
        points = [theta0 + list(beta),
                  [1.3 * t for t in theta0] + [v + 0.1 for v in beta],
                  [0.6 * t for t in theta0] + [v - 0.15 for v in beta]]
        with open(os.path.join(OUT, name + "_points.csv"), "w") as f:
            f.write("point," + ",".join(f"theta_{j}" for j in range(6)) + ",beta_0,beta_1,beta_2\n")
            for k, pt in enumerate(points):
                f.write(f"{k}," + ",".join(f"{v:.17g}" for v in pt) + "\n")
        rows.append(dict(design=name, family=family, link=link, n=n, p=3, q=3, groups=groups,
                         n_theta=6, has_offset=0, has_disp=0))
    with open(os.path.join(OUT, "designs.csv"), "w") as f:
        keys = list(rows[0])
        f.write(",".join(keys) + "\n")
        for r in rows:
            f.write(",".join(str(r[k]) for k in keys) + "\n")


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # log(0) inside np.where branches
    os.makedirs(OUT, exist_ok=True)
    simulate_q3()
    designs = [(DATA, d) for d in csv.DictReader(open(os.path.join(DATA, "designs.csv")))]
    designs += [(OUT, d) for d in csv.DictReader(open(os.path.join(OUT, "designs.csv")))]
    rows, exact_rows = [], []
    for where, info in designs:
        name = info["design"]
        data = read(os.path.join(where, name + ".csv"))
        points = list(csv.DictReader(open(os.path.join(where, name + "_points.csv"))))
        for pi, pt in enumerate(points):
            pt = {k: float(v) for k, v in pt.items()}
            q, fam, lam, fixed, zmat, w, g = design_parts(name, info, pt, data)
            clusters = [np.flatnonzero(g == j) for j in range(int(info["groups"]))]
            probs = [cluster_problem(fam, data["y"][r], w[r], fixed[r], zmat[r], lam)
                     for r in clusters]
            for nagq in NAGQ if q < 3 else (1, 3, 5):
                dev = sum(agq_cluster(h, gh, q, nagq) for h, gh in probs)
                rows.append((name, pi, nagq, dev))
            if q == 1 and pi == 0:
                exact_rows.append((name, pi, sum(exact_cluster(h, gh) for h, gh in probs)))
    with open(os.path.join(OUT, "agq_points.csv"), "w") as f:
        f.write("design,point,nagq,deviance\n")
        for r in rows:
            f.write(f"{r[0]},{r[1]},{r[2]},{r[3]:.17g}\n")
    with open(os.path.join(OUT, "exact.csv"), "w") as f:
        f.write("design,point,deviance\n")
        for r in exact_rows:
            f.write(f"{r[0]},{r[1]},{r[2]:.17g}\n")


if __name__ == "__main__":
    main()
