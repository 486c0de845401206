"""The 25-node adaptive Gauss-Hermite optimum of the binomial GLMM y ~ x + (1 + x | g) on
glmm_agq25_slope/data.csv (60 rows, 30 groups of 2; y the success proportion of w trials, every
row all successes or all failures; two rows at offsets -30 and +10). An independent numpy/scipy
evaluation of the quadrature deviance on the fit's own coordinates: x centred on its w-weighted
mean and divided by its w-weighted population standard deviation (the quadrature grid is not
invariant under a change of the random effects' coordinates), the random effects b = L u with L
lower triangular (theta = L11, L21, L22), each group's mode by damped Newton steps, the 25 x 25
tensor grid of Gauss-Hermite points placed by the Cholesky factor of the mode's curvature
I + L'Z'WZL, deviance = -2 sum_j [h_j(u_j) - ln|R_j| + ln sum_g exp(lw_g + h_j(b_g) - h_j(u_j))
- ln pi]. Searched by Powell from a point of a profile along the scale of theta.

The optimum is interior (every theta entry below the bound of 1000): the deviance along the scale
of theta (the other coordinates profiled) falls from 87.80 at |theta| = 300 to 87.39 at 600 and
rises again to 87.42 at 1000 and 87.68 at 1400. Writes glmm_agq25_slope/optimum.csv: loglik,
theta (standardized coordinates), beta and the covariance in the caller's units.

Run from the repository root:  python tests/reference/glmm_agq25_slope.py
"""
import csv
import os

import numpy as np
from numpy.polynomial.hermite import hermgauss
from scipy.optimize import minimize

HERE = os.path.join(os.path.dirname(__file__), "glmm_agq25_slope")
rows = list(csv.DictReader(open(os.path.join(HERE, "data.csv"))))
g = np.array([int(r["g"]) for r in rows])
x = np.array([float(r["x"]) for r in rows])
y = np.array([float(r["y"]) for r in rows])
w = np.array([float(r["w"]) for r in rows])
off = np.array([float(r["off"]) for r in rows])
G = g.max() + 1
idx = np.array([np.where(g == j)[0] for j in range(G)])
centre = np.sum(w * x) / w.sum()
scale = np.sqrt(np.sum(w * (x - centre) ** 2) / w.sum())
z = (x - centre) / scale
X = np.column_stack([np.ones_like(z), z])
Zg = X[idx]
NODES = 25


def rows_loglik(eta, yy, ww):
    return ww * (yy * -np.logaddexp(0, -eta) + (1 - yy) * -np.logaddexp(0, eta))


def deviance(theta, beta):
    L = np.array([[theta[0], 0.0], [theta[1], theta[2]]])
    fixed = (X @ beta + off)[idx]
    yy, ww = y[idx], w[idx]
    M = Zg @ L

    def h(bb):
        e = fixed + np.einsum("grk,gk->gr", M, bb)
        return rows_loglik(e, yy, ww).sum(1) - 0.5 * (bb ** 2).sum(1)

    b = np.zeros((G, 2))
    for _ in range(200):
        eta = fixed + np.einsum("grk,gk->gr", M, b)
        mu = 0.5 * (1 + np.tanh(0.5 * eta))
        grad = np.einsum("grk,gr->gk", M, ww * (yy - mu)) - b
        H = np.einsum("grk,gr,grl->gkl", M, ww * mu * (1 - mu), M) + np.eye(2)
        step = np.linalg.solve(H, grad[..., None])[..., 0]
        h0, t = h(b), np.ones(G)
        for _ in range(60):
            nb = b + t[:, None] * step
            bad = h(nb) < h0 - 1e-12
            if not bad.any():
                break
            t = np.where(bad, t / 2, t)
        b = nb
        if np.abs(step).max() < 1e-10:
            break
    eta = fixed + np.einsum("grk,gk->gr", M, b)
    mu = 0.5 * (1 + np.tanh(0.5 * eta))
    R = np.linalg.cholesky(np.einsum("grk,gr,grl->gkl", M, ww * mu * (1 - mu), M) + np.eye(2))
    zq, wq = hermgauss(NODES)
    Z1, Z2 = np.meshgrid(zq, zq, indexing="ij")
    pts = np.stack([Z1.ravel(), Z2.ravel()], 1)
    lw = np.log(np.outer(wq, wq).ravel()) + (pts ** 2).sum(1)
    bg = b[:, None, :] + np.sqrt(2) * np.einsum("gkl,nl->gnk",
                                                np.linalg.inv(np.transpose(R, (0, 2, 1))), pts)
    e = fixed[:, None, :] + np.einsum("grk,gnk->gnr", M, bg)
    hg = rows_loglik(e, yy[:, None, :], ww[:, None, :]).sum(2) - 0.5 * (bg ** 2).sum(2)
    top = hg.max(1, keepdims=True)
    S = np.log(np.exp(lw[None, :] + hg - top).sum(1)) + top[:, 0]
    logdet = np.log(np.diagonal(R, axis1=1, axis2=2)).sum(1)
    return -2 * (S - logdet - np.log(np.pi)).sum()


def f(q):
    return deviance(q[:3], q[3:])


p = np.array([349.957, -26.981, 486.623, -2.7055, 0.5601])  # the profile's point at |theta| 600
for _ in range(3):
    p = minimize(f, p, method="Powell", options={"maxfev": 8000, "xtol": 1e-8, "ftol": 1e-12}).x
dev = f(p)
L = np.array([[p[0], 0.0], [p[1], p[2]]])
T = np.linalg.inv(np.array([[1.0, centre], [0.0, scale]]))
cov = T @ (L @ L.T) @ T.T
row = dict(loglik=f"{-dev / 2:.8f}", theta0=f"{p[0]:.4f}", theta1=f"{p[1]:.4f}", theta2=f"{p[2]:.4f}",
           b0=f"{p[3] - p[4] * centre / scale:.6f}", b1=f"{p[4] / scale:.6f}",
           var0=f"{cov[0, 0]:.1f}", cov01=f"{cov[0, 1]:.1f}", var1=f"{cov[1, 1]:.1f}")
print(row)
with open(os.path.join(HERE, "optimum.csv"), "w", newline="") as fh:
    out = csv.DictWriter(fh, fieldnames=list(row))
    out.writeheader()
    out.writerow(row)
