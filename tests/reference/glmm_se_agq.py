"""Reference standard errors of the fixed effects of an adaptive-quadrature fit with two random
effects per group: binomial_slope (glmm_fit/binomial_slope.csv, y ~ x + (1 + x | g), binomial
logit) at nagq = 5, from the independent numpy quadrature of glmm_agq.py in the coordinates of
glmm_agq_fit_vec.py (slope column of Z standardized, fixed effects on the raw columns).

The optimum is polished by Newton steps on difference derivatives from the scipy optimum of
glmm_agq_fit_vec.py; the Hessian over (theta, beta) is taken by central second differences with
steps h, h/2 and h/4 (h = 0.01 max(|x|, 1)), combined by two levels of Richardson extrapolation
(error O(h^6)); the covariance is 2 x the fixed-effect block of its inverse (the deviance is
-2 log L up to a constant), which does not depend on how theta is parametrised.

Run from the repository root:  python3 tests/reference/glmm_se_agq.py
Output: glmm_se/binomial_slope_agq5_results.txt, lines "theta", "beta", "se_hessian",
"vcov_hessian" (row by row).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glmm_agq_fit_vec as fitvec  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def second_differences(f, x, h):
    k = len(x)
    f0 = f(x)
    H = np.zeros((k, k))
    for i in range(k):
        e = np.zeros(k)
        e[i] = h[i]
        H[i, i] = (f(x + e) - 2 * f0 + f(x - e)) / h[i] ** 2
        for j in range(i):
            d = np.zeros(k)
            d[j] = h[j]
            v = (f(x + e + d) - f(x + e - d) - f(x - e + d) + f(x - e - d)) / (4 * h[i] * h[j])
            H[i, j] = H[j, i] = v
    return H


def richardson_hessian(f, x, h):
    a = second_differences(f, x, h)
    b = second_differences(f, x, h / 2)
    c = second_differences(f, x, h / 4)
    ab = (4 * b - a) / 3
    bc = (4 * c - b) / 3
    return (16 * bc - ab) / 15


def gradient(f, x, h):
    g = np.zeros(len(x))
    for i in range(len(x)):
        e = np.zeros(len(x))
        e[i] = h[i]
        g[i] = (8 * (f(x + e) - f(x - e)) - (f(x + 2 * e) - f(x - 2 * e))) / (12 * h[i])
    return g


def main():
    y, x, z, g, _ = fitvec.problem("binomial_slope")
    f = fitvec.deviance_fn(y, x, z, g, 5)
    start = {}
    with open(os.path.join(HERE, "glmm_agq", "binomial_slope_fit_agq5_results.txt")) as fh:
        for line in fh:
            key, *vals = line.split()
            start[key] = np.array([float(v) for v in vals])
    par = np.concatenate([start["theta"], start["beta"]])
    h = 0.01 * np.maximum(np.abs(par), 1.0)
    for _ in range(3):
        H = richardson_hessian(f, par, h)
        par = par - np.linalg.solve(H, gradient(f, par, 1e-4 * np.maximum(np.abs(par), 1.0)))
    H = richardson_hessian(f, par, h)
    nt = 3
    v = 2 * np.linalg.inv(H)[nt:, nt:]
    out = os.path.join(HERE, "glmm_se")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "binomial_slope_agq5_results.txt"), "w") as o:
        o.write("theta " + " ".join(f"{t:.17g}" for t in par[:nt]) + "\n")
        o.write("beta " + " ".join(f"{t:.17g}" for t in par[nt:]) + "\n")
        o.write("se_hessian " + " ".join(f"{t:.17g}" for t in np.sqrt(np.diag(v))) + "\n")
        o.write("vcov_hessian " + " ".join(f"{t:.17g}" for t in v.ravel()) + "\n")
    print("beta", par[nt:], "se", np.sqrt(np.diag(v)))


if __name__ == "__main__":
    main()
