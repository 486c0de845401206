"""Fits that found no optimum say so: a response that cannot identify the fixed effects, a warm
start on separated data, and estimates, standard errors or log-likelihoods that are not finite
never come back as converged. Where a finite log-likelihood exists, it is computed and checked
against scipy and statsmodels."""

import math

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import stats

from veltra import _native
from conftest import fit_args

N = 40
TINY = 0.1 + 0.2 - 0.3  # 5.551115123125783e-17: half an ulp of 1


def columns(y):
    rng = np.random.default_rng(4301)
    x = rng.standard_normal(N)
    return {"y": [float(v) for v in y], "x": [float(v) for v in x],
            "g": [float(i % 5) for i in range(N)]}


def x_values():
    return np.array(columns(np.zeros(N))["x"])


def fit(y, formula="y ~ x + (1 | g)", family="binomial", link="logit", nagq=1, **extra):
    return _native.fit(**fit_args(formula=formula, numeric_columns=columns(y), family=family,
                                  link=link, nagq=nagq, satterthwaite=False, **extra))


def note_kinds(r):
    return {nt["kind"] for nt in r["notes"]}


def assert_failed(r, note=None):
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"
    if note is not None:
        assert note in note_kinds(r)


# A GLMM whose response cannot identify its fixed effects ends as a separated fit, whatever the
# link, the objective or whether the response is all failures or all successes.
@pytest.mark.parametrize("family, link, nagq, value", [
    ("binomial", "logit", 1, 0.0),
    ("binomial", "logit", 1, 1.0),
    ("binomial", "cloglog", 1, 0.0),
    ("binomial", "cloglog", 1, 1.0),
    ("binomial", "probit", 5, 0.0),
    ("binomial", "probit", 5, 1.0),
    ("poisson", "log", 1, 0.0),
])
def test_constant_response_glmm_is_separated(family, link, nagq, value):
    r = fit(np.full(N, value), family=family, link=link, nagq=nagq)
    assert_failed(r, "separated")
    assert all(math.isnan(t) for t in r["tau2"])
    if family == "binomial":
        # No coefficient is estimable: the GLM start has none to give either.
        assert all(math.isnan(b) for b in r["beta"])


# The separation check runs whether or not the caller brings a warm beta; a warm start on data
# that can be fitted is still used as given.
@pytest.mark.parametrize("warm", [None, ([0.0, 1.0], [], None), ([0.3, -0.2], [0.5], None)])
def test_separated_glmm_is_caught_with_or_without_warm_start(warm):
    y = (x_values() > 0).astype(float)
    r = fit(y, warm_start=warm)
    assert_failed(r, "separated")
    assert all(math.isfinite(b) for b in r["beta"])


def test_warm_start_on_fittable_data_keeps_its_estimates():
    x = x_values()
    y = ((x + np.sin(np.arange(N))) > 0.2).astype(float)
    cold = fit(y)
    assert cold["converged"] is True and "separated" not in note_kinds(cold)
    warm = fit(y, warm_start=(cold["beta"], [], None))
    assert warm["converged"] is True and "separated" not in note_kinds(warm)
    np.testing.assert_allclose(warm["beta"], cold["beta"], rtol=1e-5, atol=1e-7)
    assert warm["loglik"] == pytest.approx(cold["loglik"], abs=1e-6)


def counts():
    x = x_values()
    return np.floor(np.exp(0.3 + 0.5 * x) + 0.5 * np.cos(np.arange(N)) + 0.5)


def binary():
    x = x_values()
    return ((x + np.cos(np.arange(N))) > 0.3).astype(float)


# A response value of 0.1 + 0.2 - 0.3 has a finite log-likelihood: it agrees with statsmodels
# for the GLM, and with the fit of an exact 0 for the GLMM (the two responses differ by 6e-17).
@pytest.mark.parametrize("family", ["poisson", "binomial"])
def test_tiny_response_has_a_finite_glm_loglik(family):
    y = counts() if family == "poisson" else binary()
    y[np.argmin(y)] = 0.0
    y[np.argmin(y)] = TINY
    r = fit(y, formula="y ~ x", family=family, link="log" if family == "poisson" else "logit")
    assert r["converged"] is True and math.isfinite(r["loglik"])
    X = sm.add_constant(x_values())
    fam = sm.families.Poisson() if family == "poisson" else sm.families.Binomial()
    ref = sm.GLM(y, X, family=fam).fit(tol=1e-13)
    np.testing.assert_allclose(r["beta"], ref.params, rtol=1e-7)
    if family == "poisson":
        # loglik at the fitted means, by scipy: sum y log mu - mu - log Gamma(y + 1).
        mu = np.exp(ref.params[0] + ref.params[1] * x_values())
        from scipy.special import gammaln
        ll = float(np.sum(y * np.log(mu) - mu - gammaln(y + 1.0)))
    else:
        ll = ref.llf
    assert r["loglik"] == pytest.approx(ll, abs=1e-8)


@pytest.mark.parametrize("family, nagq", [("poisson", 1), ("poisson", 5), ("binomial", 1),
                                          ("binomial", 5)])
def test_tiny_response_has_a_finite_glmm_loglik(family, nagq):
    y = counts() if family == "poisson" else binary()
    y[np.argmin(y)] = 0.0
    link = "log" if family == "poisson" else "logit"
    exact = fit(y, family=family, link=link, nagq=nagq)
    y[np.argmin(y)] = TINY
    tiny = fit(y, family=family, link=link, nagq=nagq)
    assert exact["converged"] is True and tiny["converged"] is True
    assert math.isfinite(tiny["loglik"])
    assert tiny["loglik"] == pytest.approx(exact["loglik"], abs=1e-8)
    np.testing.assert_allclose(tiny["beta"], exact["beta"], rtol=1e-6)


def gamma_loglik(y, mu, phi):
    return float(np.sum(stats.gamma.logpdf(y, a=1.0 / phi, scale=mu * phi)))


def inverse_gaussian_loglik(y, mu, phi):
    # scipy's invgauss(m, scale=s) has mean m s and shape s; shape lambda = 1 / phi.
    lam = 1.0 / phi
    return float(np.sum(stats.invgauss.logpdf(y, mu / lam, scale=lam)))


# A held dispersion at the edge of the doubles: a fit either reports a log-likelihood that
# scipy confirms at its own estimates, or says that it found no optimum; never a converged fit
# with a NaN or infinite log-likelihood.
@pytest.mark.parametrize("family, phi", [("gamma", 5e-324), ("gamma", 1e300),
                                         ("inversegaussian", 5e-324),
                                         ("inversegaussian", 1e300)])
def test_held_dispersion_at_the_edge(family, phi):
    y = np.exp(0.2 + 0.3 * x_values() + 0.2 * np.sin(np.arange(N)))
    r = fit(y, formula="y ~ x", family=family, link="log", dispersion=phi)
    if not math.isfinite(r["loglik"]):
        assert_failed(r)
        return
    mu = np.exp(r["beta"][0] + r["beta"][1] * x_values())
    ref = gamma_loglik(y, mu, phi) if family == "gamma" else inverse_gaussian_loglik(y, mu, phi)
    assert r["loglik"] == pytest.approx(ref, rel=1e-9)


# Non-finite estimates, standard errors or log-likelihood: no optimum, whatever the road.
@pytest.mark.parametrize("case", ["least_squares_overflow", "inverse_gaussian_constant",
                                  "gamma_glmm_held_tiny"])
def test_non_finite_results_are_not_converged(case):
    if case == "least_squares_overflow":
        y = 1.0 + x_values()
        y[3] = -1e300
        r = fit(y, formula="y ~ x", family="gaussian", link="identity")
    elif case == "inverse_gaussian_constant":
        r = fit(np.full(N, 2.0), formula="y ~ x", family="inversegaussian", link="log")
    else:
        y = np.exp(0.2 + 0.3 * x_values() + 0.2 * np.sin(np.arange(N)))
        r = fit(y, family="gamma", link="log", dispersion=5e-324)
    finite = (math.isfinite(r["loglik"]) and all(math.isfinite(b) for b in r["beta"])
              and all(math.isfinite(s) for s in r["se"]))
    assert not finite
    assert_failed(r)
