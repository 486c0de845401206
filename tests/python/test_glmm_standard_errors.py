"""Standard errors of GLMM fixed effects through fit(), against independent references
(tests/reference/glmm_se.R and glmm_se_agq.py, outputs in tests/reference/glmm_se/):

- wald_se="hessian": 2 x the fixed-effect block of the inverse of numDeriv's Hessian of lme4's
  deviance function at its optimum (Laplace and nAGQ = 7), glmmTMB's vcov for the
  negative-binomial and Gamma fits with an estimated dispersion (whose Hessian the engine borders
  by the log shape or log dispersion), and the numpy quadrature with Richardson differences for
  nagq = 5 with two random effects per group;
- wald_se="rx": lme4's vcov(fit, use.hessian = FALSE), on all three layouts.

The Hessian route that serves each model is named in the table; the C++ tests
(tests/cpp/glmm/se/se_test.cpp) check the route choice itself.

Crossed Poisson fits with random slopes and few rows per level (tests/reference/crossed_slopes.R):
the fixed effects' block of the inverse of the Jacobian of glmmTMB's exact gradient (Richardson
differences) at its polished optimum."""

import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import load_reference
from test_fit_glmm import glmm_args
from test_fit_glmm_packed import packed_args
from test_fit_glmm_structured import structured_args

REF = os.path.join(os.path.dirname(__file__), "..", "reference", "glmm_se")


def se_reference(name):
    ref = {}
    with open(os.path.join(REF, name + "_results.txt")) as f:
        for line in f:
            words = line.split()
            ref[words[0]] = [float(w) for w in words[1:]]
    return ref


def args_for(case):
    if case == "cbind":
        return glmm_args("cbind")[0]
    if case == "crossed_binary":
        return structured_args("crossed_binary")[0]
    if case == "poisson_slopes":
        return packed_args("poisson_slopes")[0]
    if case == "poisson_agq7":
        args = glmm_args("poisson_offset")[0]
        args["nagq"] = 7
        return args
    if case == "binomial_slope_agq5":
        args = glmm_args("binomial_slope")[0]
        args["nagq"] = 5
        return args
    if case in ("nbinom", "gamma_log"):
        args = glmm_args(case)[0]
        args["family"] = "negativebinomial" if case == "nbinom" else "gamma"
        args["link"] = "log"
        return args
    raise KeyError(case)


# case: the Hessian route that serves it (see the module docstring)
HESSIAN_CASES = {
    "cbind": "route 1, exact joint Hessian (blocked Laplace, P = 5)",
    "crossed_binary": "route 1, exact joint Hessian (structured Laplace, 24 crossed levels)",
    "poisson_slopes": "route 1, exact joint Hessian of the packed layout (P = 8)",
    "poisson_agq7": "route 2, differences of the quadrature gradient (q = 1, nagq = 7)",
    "binomial_slope_agq5": "route 3, hyper-dual quadrature deviance (q = 2, nagq = 5, P = 5)",
    "nbinom": "route 1, bordered by the log shape (exact gradients for the border)",
    "gamma_log": "route 1, bordered by the log dispersion (exact deviance part)",
}


@pytest.mark.parametrize("case", list(HESSIAN_CASES))
def test_hessian_standard_errors_match_the_references(case):
    args = args_for(case)
    ref = se_reference(case)
    r = _native.fit(**args)
    assert r["converged"] is True
    kinds = [n["kind"] for n in r["notes"]]
    assert "hessian_se_fallback" not in kinds and "se_unavailable" not in kinds
    np.testing.assert_allclose(r["se"], ref["se_hessian"], rtol=1e-4)
    want = np.array(ref["vcov_hessian"])
    np.testing.assert_allclose(np.array(r["vcov"]).ravel(), want, rtol=1e-4,
                               atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("case", ["cbind", "crossed_binary", "poisson_slopes"])
def test_rx_standard_errors_match_lme4_on_every_layout(case):
    args = args_for(case)
    args["wald_se"] = "rx"
    ref = se_reference(case)
    r = _native.fit(**args)
    np.testing.assert_allclose(r["se"], ref["se_rx"], rtol=1e-4)
    want = np.array(ref["vcov_rx"])
    np.testing.assert_allclose(np.array(r["vcov"]).ravel(), want, rtol=1e-4,
                               atol=1e-4 * np.abs(want).max())


def test_standard_errors_of_the_two_sources_are_close_but_not_equal():
    # Both estimate the same information at the optimum; the rx route leaves out the curvature
    # through theta, so on a binomial fit the two differ in the later digits only.
    args = args_for("cbind")
    hess = _native.fit(**args)
    args["wald_se"] = "rx"
    rx = _native.fit(**args)
    np.testing.assert_allclose(hess["se"], rx["se"], rtol=0.05)
    assert any(abs(a - b) > 1e-6 * a for a, b in zip(hess["se"], rx["se"]))
    assert all(math.isfinite(v) and v > 0 for v in hess["se"])


def has_avx512():
    try:
        with open("/proc/cpuinfo") as f:
            return "avx512f" in f.read()
    except OSError:
        return False


def crossed_slopes_args(name):
    cols, ref = load_reference("crossed_slopes", name)
    formula = {"s5": "y ~ x + z + f + (1 | a) + (1 + x | b)",
               "s6": "y ~ x + z + f + (1 + x | a) + (1 + x | b)",
               "s9": "y ~ x + z + f + (1 + x | a) + (1 + x | b)"}[name]
    factors = {}
    for k in ("a", "b", "f"):
        codes = [int(v) for v in cols[k]]
        factors[k] = ([f"{k}{v}" for v in range(max(codes) + 1)], codes)
    args = dict(formula=formula, numeric_columns={k: cols[k] for k in ("x", "z", "y")},
                factor_columns=factors, family="poisson", link="log", wald_se="hessian", nagq=1,
                dispersion=None, weights=None, offset=None, warm_start=None, satterthwaite=False,
                reml=None, anova_test="Wald")
    return args, ref


# 800-900 modes of two crossed groupings with slopes on the packed layout, 9 and 11 parameters:
# the route costing less serves them (differences of the deviance on the sparse system).
@pytest.mark.parametrize("name", ["s5", "s6"])
def test_crossed_slopes_standard_errors_match_glmmtmbs_exact_hessian(name):
    args, ref = crossed_slopes_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    kinds = [n["kind"] for n in r["notes"]]
    assert "hessian_se_fallback" not in kinds and "se_unavailable" not in kinds
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["fixef"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(r["se"], ref["se"], rtol=1e-5)


# The same fits search by gradient on the Schur form of their sparse system: glmmTMB took 30 and 54
# iterations (45 and 65 evaluations), the derivative-free stages 150 and 283 evaluations. s9 has
# a few rows a level over 380 x 290 levels: a tail of 580 modes, whose inverse only the 8-lane
# kernels take (elsewhere the fit keeps the stages without derivatives).
@pytest.mark.parametrize("name", ["s5", "s6", "s9"])
def test_crossed_slopes_search_by_gradient_to_glmmtmbs_optimum(name):
    args, ref = crossed_slopes_args(name)
    args["wald_se"] = "rx"
    if name == "s9" and not has_avx512():
        pytest.skip("no 8-lane route")
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["outer_stop"] in ("fdelta", "pgrad", "noise_floor")
    assert 0 < r["n_grad"] <= r["n_eval"] <= 40
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["fixef"], rtol=1e-5, atol=1e-6)
