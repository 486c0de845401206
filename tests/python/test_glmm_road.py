"""The default road of Laplace GLMMs through fit(): the covariance-only stage with the fixed
effects profiled exactly, non-canonical binomial links, Gamma and negative-binomial GLMMs,
against glmmTMB (tests/reference/glmm_fit.R)."""

import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference
from test_fit_glmm import fit_without_budget, glmm_args

# name: (family, link, held dispersion)
ROAD = {
    "probit": ("binomial", "probit", None),
    "cloglog": ("binomial", "cloglog", None),
    "gamma_log": ("gamma", "log", None),
    "gamma_log_held": ("gamma", "log", 2.0),
    "nbinom": ("negativebinomial", "log", None),
    "gamma_inverse": ("gamma", "inverse", None),  # responses in the thousands
}


def road_args(name):
    family, link, held = ROAD[name]
    cols, ref = load_reference("glmm_fit", name)
    args = fit_args(formula="y ~ x + (1 | g)", numeric_columns=cols, family=family, link=link,
                    dispersion=held, satterthwaite=False)
    return args, ref


def note_kinds(r):
    return {nt["kind"] for nt in r["notes"]}


@pytest.mark.parametrize("name", ["cbind", "binary", "poisson_offset", "binomial_slope",
                                  "poisson_slope"])
def test_first_fit_designs_take_the_exact_profile_road(name):
    args, ref = glmm_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert "exact_profile_fallback" not in note_kinds(r)
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5)


def test_exhausted_exact_profile_budget_leaves_the_fallback_note():
    out = fit_without_budget("binary", "sorted({nt['kind'] for nt in r['notes']})")
    assert "exact_profile_fallback" in out


@pytest.mark.parametrize("name", ["probit", "cloglog"])
def test_non_canonical_binomial_links_match_glmmtmb(name):
    args, ref = road_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["loglik"] >= ref["tmb_loglik"][0] - 1e-6
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-4)
    np.testing.assert_allclose(np.sqrt(r["tau2"]), ref["tmb_theta"], atol=1e-4)
    assert r["df"] == ref["df"][0]


@pytest.mark.parametrize("name", ["gamma_log", "gamma_log_held", "nbinom", "gamma_inverse"])
def test_gamma_and_negative_binomial_match_glmmtmb(name):
    args, ref = road_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-5)
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-4)
    assert r["dispersion"] == pytest.approx(ref["tmb_disp"][0], rel=1e-4)
    assert r["df"] == ref["df"][0]


# Many rows per random effect: the start's shape is settled at the start point's conditional
# means, unless it settles at a bound (tests/reference/glmm_nb_rows.R). near_poisson's shape of
# about 510 settles at the bound of 1e4, from where the search stopped at no minimum; its
# likelihood is flat along the shape, whose estimates differ by 0.4% at equal log-likelihoods.
# name: (formula, relative tolerance of the shape)
NB_ROWS = {
    "near_poisson": ("y ~ x + (1 + x | a)", 1e-2),
    "slope_two": ("y ~ x + (1 + x | a) + (1 | b)", 1e-5),
}


@pytest.mark.parametrize("name", sorted(NB_ROWS))
def test_negative_binomial_with_many_rows_per_effect_matches_glmmtmb(name):
    formula, shape_tol = NB_ROWS[name]
    cols, ref = load_reference("glmm_nb_rows", name)
    factors = {}
    for g in ("a", "b"):
        codes = [int(v) for v in cols.pop(g)]
        factors[g] = ([str(i) for i in range(max(codes) + 1)], codes)
    r = _native.fit(**fit_args(formula=formula, numeric_columns=cols, factor_columns=factors,
                               family="negativebinomial", link="log", satterthwaite=False))
    assert r["converged"] is True
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-5)
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5)
    assert r["dispersion"] == pytest.approx(ref["tmb_shape"][0], rel=shape_tol)


def test_gamma_inverse_fit_maps_back_from_the_scaled_response():
    # Responses in the thousands run on y / 4096 (a power of two): the same optimisation as a
    # fit of y / 4096 itself (up to the GLM start, fitted on each response), its estimates
    # mapped back.
    args, _ = road_args("gamma_inverse")
    big = _native.fit(**args)
    small_args, _ = road_args("gamma_inverse")
    small_args["numeric_columns"]["y"] = [v / 4096 for v in args["numeric_columns"]["y"]]
    small = _native.fit(**small_args)
    n = len(args["numeric_columns"]["y"])
    s = 4096.0
    assert big["converged"] is True and small["converged"] is True
    np.testing.assert_allclose(big["beta"], np.array(small["beta"]) / s, rtol=1e-7)
    np.testing.assert_allclose(big["se"], np.array(small["se"]) / s, rtol=1e-6)
    np.testing.assert_allclose(big["tau2"], np.array(small["tau2"]) / s**2, rtol=1e-6)
    np.testing.assert_allclose(big["fitted"], np.array(small["fitted"]) * s, rtol=1e-7)
    assert big["loglik"] == pytest.approx(small["loglik"] - n * math.log(s), abs=1e-8)
    assert big["dispersion"] == pytest.approx(small["dispersion"], rel=1e-7)
    np.testing.assert_allclose(big["ranef_blocks"][0]["values"],
                               np.array(small["ranef_blocks"][0]["values"]) / s, rtol=1e-6,
                               atol=1e-12)


AGQ_REF = os.path.join(os.path.dirname(__file__), "..", "reference", "glmm_agq")


@pytest.mark.parametrize("name", ["gamma_log", "nbinom"])
@pytest.mark.parametrize("nagq", [7, 25])
def test_gamma_and_negative_binomial_quadrature_fits_reach_the_numpy_optimum(name, nagq):
    # scipy's optimum of the independent numpy quadrature log-likelihood, dispersion (Gamma phi,
    # negative-binomial shape) estimated with the other parameters
    # (tests/reference/glmm_agq_fit_dispersion.py).
    args, _ = road_args(name)
    args["nagq"] = nagq
    with open(os.path.join(AGQ_REF, f"{name}_fit_agq{nagq}_results.txt")) as f:
        ref = {w[0]: [float(v) for v in w[1:]] for w in (line.split() for line in f)}
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["objective"] == "agq" and r["objective_nodes"] == nagq
    assert r["loglik"] >= ref["loglik"][0] - 1e-6
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=1e-4)
    np.testing.assert_allclose(math.sqrt(r["tau2"][0]), ref["theta"][0], rtol=1e-4)
    np.testing.assert_allclose(r["beta"], ref["beta"], rtol=1e-5)
    assert r["dispersion"] == pytest.approx(ref["dispersion"][0], rel=1e-4)
