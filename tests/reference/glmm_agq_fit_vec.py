"""Optimum of the adaptive-quadrature deviance with two and three random effects per group, by
scipy from the independent numpy quadrature of glmm_agq.py (per-cluster Newton mode with the
exact second derivative, hermgauss tensor grid):

    binomial_slope  glmm_fit/binomial_slope.csv, y ~ x + (1 + x | g), binomial logit, nagq 3 and 5
    binary_q3       glmm_agq/binary_q3.csv, y ~ X_1 + X_2 + (1 + X_1 + X_2 | g), logit, nagq 3

The engine fits on standardized columns: a random-slope column enters Z centred on its mean and
divided by its population standard deviation. Laplace is invariant under that change of the
random-effect coordinates, but adaptive quadrature with few nodes is not (its grid follows the
Cholesky factor of the curvature, which a centring rotates), so the quadrature is taken here in
the same coordinates, Z = (1, (x - mean) / sd, ...), with the fixed effects on the raw columns.
The deviance is minimised over (theta, beta), theta = Lambda's lower triangle column by column,
by BFGS, then polished by Nelder-Mead; the minimum is the reference objective (the engine must
reach it or go lower). "cov" is the random-effect covariance mapped back to the raw slope
columns (B^-1 Lambda Lambda' B^-T, B the map from raw to standardized coordinates), packed
lower triangle by columns.

Run from the repository root:  python3 tests/reference/glmm_agq_fit_vec.py
Output: glmm_agq/<name>_fit_agq<k>_results.txt, lines "theta ...", "beta ...", "cov ...",
"deviance d".
"""
import os
import sys

import numpy as np
from scipy import optimize

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glmm_agq as ref  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def problem(name):
    if name == "binomial_slope":
        data = ref.read(os.path.join(HERE, "glmm_fit", "binomial_slope.csv"))
        n = len(data["y"])
        x = np.stack([np.ones(n), data["x"]], axis=1)
        z = x.copy()
    else:
        data = ref.read(os.path.join(HERE, "glmm_agq", name + ".csv"))
        x = np.stack([data[f"X_{j}"] for j in range(3)], axis=1)
        z = np.stack([data[f"Z_{j}"] for j in range(3)], axis=1)
    # Standardized slope columns and the map B (b_standardized = B b_raw).
    q = z.shape[1]
    B = np.eye(q)
    zs = z.copy()
    for k in range(1, q):
        m, sd = z[:, k].mean(), z[:, k].std()
        zs[:, k] = (z[:, k] - m) / sd
        B[0, k] = m
        B[k, k] = sd
    return data["y"], x, zs, data["g"].astype(int), B


def deviance_fn(y, x, z, g, nagq):
    q, p = z.shape[1], x.shape[1]
    fam = ref.Family("binomial", "logit", 1.0)
    clusters = [np.flatnonzero(g == j) for j in range(g.max() + 1)]
    w = np.ones(len(y))

    def dev(par):
        lam = np.zeros((q, q))
        k = 0
        for c in range(q):
            for r in range(c, q):
                lam[r, c] = par[k]
                k += 1
        fixed = x @ par[k:k + p]
        total = 0.0
        for rows in clusters:
            h, gh = ref.cluster_problem(fam, y[rows], w[rows], fixed[rows], z[rows], lam)
            total += ref.agq_cluster(h, gh, q, nagq)
        return total

    return dev


def main():
    for name, nagq, start in [
        ("binomial_slope", 3, [1.0, 0.0, 0.3, 0.0, 0.5]),
        ("binomial_slope", 5, [1.0, 0.0, 0.3, 0.0, 0.5]),
        ("binary_q3", 3, [0.8, 0.3, -0.2, 0.5, 0.2, 0.4, -0.3, 0.6, -0.4]),
    ]:
        y, x, z, g, B = problem(name)
        f = deviance_fn(y, x, z, g, nagq)
        res = optimize.minimize(f, np.array(start), method="BFGS",
                                options=dict(gtol=1e-8, maxiter=500))
        res = optimize.minimize(f, res.x, method="Nelder-Mead",
                                options=dict(xatol=1e-9, fatol=1e-12, maxiter=20000,
                                             maxfev=20000))
        q = z.shape[1]
        nt = q * (q + 1) // 2
        with open(os.path.join(HERE, "glmm_agq", f"{name}_fit_agq{nagq}_results.txt"), "w") as o:
            o.write("theta " + " ".join(f"{v:.17g}" for v in res.x[:nt]) + "\n")
            o.write("beta " + " ".join(f"{v:.17g}" for v in res.x[nt:]) + "\n")
            lam = np.zeros((q, q))
            k = 0
            for c in range(q):
                for r in range(c, q):
                    lam[r, c] = res.x[k]
                    k += 1
            binv = np.linalg.inv(B)
            cov = binv @ lam @ lam.T @ binv.T
            o.write("cov " + " ".join(f"{cov[r, c]:.17g}" for c in range(q) for r in range(c, q))
                    + "\n")
            o.write(f"deviance {res.fun:.17g}\n")
        print(name, nagq, res.fun, res.x)


if __name__ == "__main__":
    main()
