"""Binomial and negative-binomial rows whose offset puts the linear predictor near or past the
edge where eta is held before an exponential (-700): such a row is part of the model. A binary
row with y = 0 far below adds nothing to the log-likelihood at any such offset, so the optimum
is the one without it; a count row below adds y (offset - 700)-sized terms and its score y.
The fits reach scipy's maximum of the exact log-likelihood."""

import math

import numpy as np
import pytest
from scipy.optimize import minimize
from scipy.special import gammaln, log_expit, log_ndtr

from veltra import _native

X20 = np.array([0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2,
                1.5, -1.0, 0.4, -0.6, 1.9])
B20 = np.array([1., 0., 0., 1., 1., 1., 0., 0., 1., 0., 1., 0., 1., 0., 0., 1., 1., 0., 0., 1.])
# Overdispersed counts (theta near 11 at the optimum).
C20 = np.array([2.0, 0, 1, 9, 1, 3, 0, 1, 6, 0, 1, 0, 4, 0, 1, 12, 1, 2, 0, 7])


def fit(family, link, y, off, formula="y ~ x"):
    return _native.fit(formula, {"y": list(y), "x": list(X20)}, {}, family, link, "hessian", 1,
                       None, None, list(off), None, False, None)


def kinds(r):
    return [n["kind"] for n in r["notes"]]


def binomial_loglik(link, b, y, off):
    eta = b[0] + b[1] * X20 + off
    if link == "logit":
        l1, l0 = log_expit(eta), log_expit(-eta)
    elif link == "probit":
        l1, l0 = log_ndtr(eta), log_ndtr(-eta)
    else:
        u = np.exp(np.minimum(eta, 700.0))
        with np.errstate(divide="ignore"):
            l1, l0 = np.log(-np.expm1(-u)), -u
    # A row takes only the side its response has (cloglog's ln mu is -inf far below).
    ones, zeros = y > 0.0, y < 1.0
    return float(np.sum(y[ones] * l1[ones]) + np.sum((1.0 - y[zeros]) * l0[zeros]))


def nb_loglik(params, y, off):
    b0, b1, lt = params
    theta = math.exp(lt)
    eta = b0 + b1 * X20 + off
    # ln(mu / (mu + theta)) and ln(theta / (mu + theta)) from eta, without forming mu.
    l_mu = -np.logaddexp(0.0, lt - eta)
    l_th = -np.logaddexp(0.0, eta - lt)
    return float(np.sum(gammaln(y + theta) - gammaln(theta) - gammaln(y + 1.0) + y * l_mu +
                        theta * l_th))


def scipy_optimum(negll, start):
    r = minimize(negll, start, method="Nelder-Mead",
                 options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 40000, "maxfev": 80000})
    r = minimize(negll, r.x, method="BFGS", options={"gtol": 1e-10})
    return -r.fun, r.x


def offset_on(row, value):
    off = np.zeros(len(X20))
    off[row] = value
    return off


# Row 1 (y = 0) offset: converged at -100; at -699 and below the first step from eta = 0 asked
# X beta = 700 of that row and the fit ended "IRLS stopped without converging" (probit from
# -699, cloglog at every one of these).
BINOMIAL_CASES = [(link, v) for link in ("logit", "probit", "cloglog")
                  for v in (-100.0, -699.0, -701.0, -1000.0)]


@pytest.mark.parametrize("link,value", BINOMIAL_CASES)
def test_binary_row_offset_near_the_clamp_is_fitted(link, value):
    off = offset_on(1, value)
    r = fit("binomial", link, B20, off)
    assert r["converged"] is True, r["notes"]
    assert "separated" not in kinds(r)
    ll, beta = scipy_optimum(lambda b: -binomial_loglik(link, b, B20, off), [0.0, 0.0])
    assert r["loglik"] == pytest.approx(ll, abs=1e-8)
    np.testing.assert_allclose(r["beta"], beta, rtol=1e-6, atol=1e-7)
    # The row adds nothing: the fit is the one without it.
    keep = np.arange(len(X20)) != 1
    without = _native.fit("y ~ x", {"y": list(B20[keep]), "x": list(X20[keep])}, {}, "binomial",
                          link, "hessian", 1, None, None, None, None, False, None)
    assert r["loglik"] == pytest.approx(without["loglik"], abs=1e-8)
    np.testing.assert_allclose(r["beta"], without["beta"], rtol=1e-7, atol=1e-9)


# Negative binomial, a count of 1 on row 2 offset below -700: the first evaluation raised the
# clamp flag and the fit failed at its start, where Poisson converges. A zero on row 1 far below
# adds nothing.
NB_CASES = [("count below", 2, v) for v in (-700.5, -701.0, -1000.0)] + [
    ("zero below", 1, v) for v in (-701.0, -1000.0)]


@pytest.mark.parametrize("what,row,value", NB_CASES)
def test_negative_binomial_row_offset_past_the_clamp_is_fitted(what, row, value):
    off = offset_on(row, value)
    r = fit("negativebinomial", "log", C20, off)
    assert r["converged"] is True, (what, r["notes"])
    ll, params = scipy_optimum(lambda p: -nb_loglik(p, C20, off), [0.0, 0.8, 1.0])
    assert r["loglik"] == pytest.approx(ll, abs=1e-6)
    np.testing.assert_allclose(r["beta"], params[:2], rtol=1e-4, atol=1e-5)
    assert r["dispersion"] == pytest.approx(math.exp(params[2]), rel=1e-3)
