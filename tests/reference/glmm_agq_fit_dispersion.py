"""Optimum of the adaptive-quadrature log-likelihood of Gamma (log link) and negative-binomial
GLMMs with one random intercept, by scipy from the independent numpy quadrature of
glmm_agq.py (per-cluster Newton mode with the exact second derivative, hermgauss nodes):

    gamma_log  glmm_fit/gamma_log.csv, y ~ x + (1 | g), Gamma log link, nagq 7 and 25
    nbinom     glmm_fit/nbinom.csv,    y ~ x + (1 | g), negative binomial (log), nagq 7 and 25

The dispersion is estimated with the other parameters, as the fits do: the Gamma dispersion
phi (prior weights 1 / phi in the unit deviance) and the negative-binomial shape k. The
objective is the full -2 log L: the quadrature deviance in the unit-deviance scale (glmm_agq.py,
-2 log L + 2 log L(saturated)) minus twice the saturated log-likelihood from the densities,

    Gamma:  log f(y) = nu log(nu y / mu) - nu y / mu - log y - lgamma(nu),   nu = 1 / phi
            saturated (mu = y): nu log nu - nu - log y - lgamma(nu)
    NB:     log f(y) = lgamma(y + k) - lgamma(k) - lgamma(y + 1) + k log(k / (mu + k))
                       + y log(mu / (mu + k));   saturated at mu = y.

Parameters (theta = the intercept's standard deviation, beta, log phi or log k) are found by
BFGS from the Laplace optimum of glmm_fit.R's glmmTMB fit, then polished by Nelder-Mead; the
minimum is the reference (a fit must reach it or go lower).

Run from the repository root:  python3 tests/reference/glmm_agq_fit_dispersion.py
Output: glmm_agq/<name>_fit_agq<k>_results.txt, lines "theta t", "beta b0 b1",
"dispersion phi-or-k", "loglik l".
"""
import math
import os
import sys

import numpy as np
from scipy import optimize, special

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glmm_agq as ref  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def results(name):
    with open(os.path.join(HERE, "glmm_fit", name + "_results.txt")) as f:
        return {w[0]: [float(v) for v in w[1:]] for w in (line.split() for line in f)}


def saturated(family, y, disp):
    if family == "gamma":
        nu = 1.0 / disp
        return np.sum(nu * math.log(nu) - nu - np.log(y) - special.gammaln(nu))
    k = disp
    ylog = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / (y + k)), 0.0)
    return np.sum(special.gammaln(y + k) - special.gammaln(k) - special.gammaln(y + 1)
                  + k * np.log(k / (y + k)) + ylog)


def objective_fn(family, y, x, g, nagq):
    clusters = [np.flatnonzero(g == j) for j in range(g.max() + 1)]
    z = np.ones((len(y), 1))

    def f(par):
        theta, beta, disp = par[0], par[1:3], math.exp(par[3])
        fam = ref.Family(family, "log", disp)
        w = fam.weights(np.ones(len(y)))
        fixed = x @ beta
        lam = np.array([[theta]])
        dev = 0.0
        for rows in clusters:
            h, gh = ref.cluster_problem(fam, y[rows], w[rows], fixed[rows], z[rows], lam)
            dev += ref.agq_cluster(h, gh, 1, nagq)
        return dev - 2.0 * saturated(family, y, disp)

    return f


def main():
    for name, family in [("gamma_log", "gamma"), ("nbinom", "nbinom")]:
        data = ref.read(os.path.join(HERE, "glmm_fit", name + ".csv"))
        y, g = data["y"], data["g"].astype(int)
        x = np.stack([np.ones(len(y)), data["x"]], axis=1)
        lap = results(name)
        start = np.array([lap["tmb_theta"][0], *lap["tmb_fixef"], math.log(lap["tmb_disp"][0])])
        for nagq in (7, 25):
            f = objective_fn(family, y, x, g, nagq)
            res = optimize.minimize(f, start, method="BFGS", options=dict(gtol=1e-7, maxiter=500))
            res = optimize.minimize(f, res.x, method="Nelder-Mead",
                                    options=dict(xatol=1e-10, fatol=1e-12, maxiter=20000,
                                                 maxfev=20000))
            out = os.path.join(HERE, "glmm_agq", f"{name}_fit_agq{nagq}_results.txt")
            with open(out, "w") as o:
                o.write(f"theta {abs(res.x[0]):.17g}\n")
                o.write("beta " + " ".join(f"{v:.17g}" for v in res.x[1:3]) + "\n")
                o.write(f"dispersion {math.exp(res.x[3]):.17g}\n")
                o.write(f"loglik {-0.5 * res.fun:.17g}\n")
            print(name, nagq, -0.5 * res.fun, res.x)


if __name__ == "__main__":
    main()
