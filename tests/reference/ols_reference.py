#!/usr/bin/env python3
"""Reference numbers for the least-squares fits.

Generates seeded designs, fits them with statsmodels OLS/WLS and asks R for the REML
log-likelihood (logLik(lm, REML=TRUE)), and writes one text file per case into ols/:
lines "key v1 v2 ...", floats in round-trip precision. The C++ tests read these files.

Cases:
  well      n=200, intercept, two continuous columns and a 0/1 dummy
  weighted  the same design with prior weights and an offset (WLS on y - offset)
  illcond   condition number about 1e8: a column with mean 1e3 and a nearly collinear partner;
            the expected values come from exact rational arithmetic (Python fractions), and
            statsmodels is checked against them
  bigmean   response of mean 1e8 with noise of scale 1 (residual variance from the residuals)

Run: python3 tests/reference/ols_reference.py  (needs numpy, statsmodels and Rscript)
"""
import os
import subprocess
import tempfile
from fractions import Fraction

import numpy as np
import statsmodels.api as sm

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "ols")


def fmt(v):
    return repr(float(v))


def write_case(name, values):
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        for key, v in values.items():
            arr = np.atleast_1d(np.asarray(v, dtype=float)).ravel()
            f.write(key + " " + " ".join(fmt(a) for a in arr) + "\n")


def r_reml_loglik(x, y, w, o):
    """logLik(lm(y ~ 0 + X + offset(o), weights = w), REML = TRUE) and the ML value."""
    with tempfile.TemporaryDirectory() as d:
        n, p = x.shape
        data = np.column_stack([y, w, o, x])
        path = os.path.join(d, "data.csv")
        np.savetxt(path, data, delimiter=",", fmt="%.17g")
        script = f"""
        d <- as.matrix(read.csv("{path}", header = FALSE))
        y <- d[, 1]; w <- d[, 2]; o <- d[, 3]; X <- d[, 4:ncol(d), drop = FALSE]
        m <- lm(y ~ 0 + X + offset(o), weights = w)
        cat(sprintf("%.17g %.17g\\n", as.numeric(logLik(m, REML = TRUE)), as.numeric(logLik(m))))
        """
        out = subprocess.run(["Rscript", "-e", script], check=True, capture_output=True, text=True)
        reml, ml = (float(t) for t in out.stdout.split())
        return reml, ml


def statsmodels_case(x, y, w=None, o=None):
    n, p = x.shape
    w_ = np.ones(n) if w is None else w
    o_ = np.zeros(n) if o is None else o
    model = sm.WLS(y - o_, x, weights=w_) if w is not None else sm.OLS(y - o_, x)
    res = model.fit()
    reml, ml_r = r_reml_loglik(x, y, w_, o_)
    assert abs(ml_r - res.llf) <= 1e-9 * abs(res.llf), (ml_r, res.llf)
    return {
        "beta": res.params,
        "se": res.bse,
        "vcov": res.cov_params(),
        "dispersion": res.scale,
        "loglik": res.llf,
        "loglik_reml": reml,
        "fitted": res.fittedvalues + o_,
    }


def exact_ols(x, y):
    """Coefficients, covariance, residual variance and ML log-likelihood from exact rationals."""
    n, p = x.shape
    X = [[Fraction(float(v)) for v in row] for row in x]
    Y = [Fraction(float(v)) for v in y]
    G = [[sum(X[i][a] * X[i][b] for i in range(n)) for b in range(p)] for a in range(p)]
    c = [sum(X[i][a] * Y[i] for i in range(n)) for a in range(p)]
    # Gauss-Jordan on [G | I | c], exact.
    aug = [G[a][:] + [Fraction(int(a == b)) for b in range(p)] + [c[a]] for a in range(p)]
    for k in range(p):
        piv = next(r for r in range(k, p) if aug[r][k] != 0)
        aug[k], aug[piv] = aug[piv], aug[k]
        f = aug[k][k]
        aug[k] = [v / f for v in aug[k]]
        for r in range(p):
            if r != k and aug[r][k] != 0:
                g = aug[r][k]
                aug[r] = [vr - g * vk for vr, vk in zip(aug[r], aug[k])]
    ginv = [row[p:2 * p] for row in aug]
    beta = [row[2 * p] for row in aug]
    fitted = [sum(X[i][a] * beta[a] for a in range(p)) for i in range(n)]
    rss = sum((Y[i] - fitted[i]) ** 2 for i in range(n))
    s2 = rss / (n - p)
    vcov = np.array([[float(s2 * ginv[a][b]) for b in range(p)] for a in range(p)])
    rss_f = float(rss)
    llf = -0.5 * n * (np.log(2 * np.pi) + 1 - np.log(n) + np.log(rss_f))
    return {
        "beta": np.array([float(b) for b in beta]),
        "se": np.sqrt(np.diag(vcov)),
        "vcov": vcov,
        "dispersion": float(s2),
        "loglik": llf,
        "fitted": np.array([float(f) for f in fitted]),
    }


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(20261212)

    # well-conditioned
    n = 200
    x1 = rng.normal(5.0, 2.0, n)
    x2 = rng.uniform(0.0, 10.0, n)
    d = (rng.uniform(size=n) < 0.4).astype(float)
    X = np.column_stack([np.ones(n), x1, x2, d])
    y = X @ np.array([1.5, -0.7, 0.25, 2.0]) + rng.normal(0.0, 1.5, n)
    write_case("well", {"n": n, "p": 4, "x": X, "y": y, **statsmodels_case(X, y)})

    # weighted with an offset
    w = rng.uniform(0.5, 3.0, n)
    o = rng.normal(0.0, 0.5, n)
    yw = X @ np.array([0.5, 0.3, -0.2, 1.0]) + o + rng.normal(0.0, 1.0, n) / np.sqrt(w)
    write_case("weighted", {"n": n, "p": 4, "x": X, "y": yw, "weights": w, "offset": o,
                            **statsmodels_case(X, yw, w, o)})

    # condition number about 1e8
    n = 120
    z = rng.normal(0.0, 1.0, n)
    x1 = 1e3 + z
    x2 = z + 0.02 * rng.normal(0.0, 1.0, n)
    x3 = rng.normal(0.0, 1.0, n)
    X = np.column_stack([np.ones(n), x1, x2, x3])
    y = X @ np.array([3.0, 0.5, -1.0, 2.0]) + rng.normal(0.0, 0.1, n)
    cond = np.linalg.cond(X)
    assert 3e7 < cond < 3e9, cond
    exact = exact_ols(X, y)
    res = sm.OLS(y, X).fit()
    assert np.allclose(res.params, exact["beta"], rtol=1e-6, atol=0), (res.params, exact["beta"])
    reml, _ = r_reml_loglik(X, y, np.ones(n), np.zeros(n))
    write_case("illcond", {"n": n, "p": 4, "x": X, "y": y, "cond": cond, **exact,
                           "loglik_reml": reml})

    # mean 1e8, noise of scale 1
    n = 500
    x = rng.uniform(-1.0, 1.0, n)
    X = np.column_stack([np.ones(n), x])
    y = 1e8 + 0.5 * x + rng.normal(0.0, 1.0, n)
    exact = exact_ols(X, y)
    write_case("bigmean", {"n": n, "p": 2, "x": X, "y": y, **exact})


if __name__ == "__main__":
    main()
