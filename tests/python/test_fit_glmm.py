"""Binomial and Poisson mixed models through fit(), against glmmTMB and lme4
(tests/reference/glmm_fit.R and its outputs)."""

import csv
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

REF = os.path.join(os.path.dirname(__file__), "..", "reference", "glmm_fit")

# name: (formula, family, factor columns, offset column)
CASES = {
    "cbind": ("cbind(succ, fail) ~ period + (1 | g)", "binomial", ["period"], None),
    "binary": ("y ~ x1 + x2 + x3 + (1 | g)", "binomial", [], None),
    "poisson_offset": ("y ~ x + f + (1 | g)", "poisson", ["f"], "off"),
    "binomial_slope": ("y ~ x + (1 + x | g)", "binomial", [], None),
    "poisson_slope": ("y ~ x + (1 + x | g)", "poisson", [], None),
}
LINK = {"binomial": "logit", "poisson": "log"}


def glmm_args(name, **overrides):
    formula, family, factors, offset = CASES.get(name, ("y ~ x + (1 | g)", "poisson", [], None))
    cols, ref = load_reference("glmm_fit", name)
    factor_columns = {}
    for f in factors:
        codes = [int(v) for v in cols.pop(f)]
        factor_columns[f] = ([str(k) for k in range(max(codes) + 1)], codes)
    off = cols.pop(offset) if offset else None
    args = fit_args(formula=formula, numeric_columns=cols, factor_columns=factor_columns,
                    family=family, link=LINK[family], offset=off, satterthwaite=False)
    args.update(overrides)
    return args, ref


def ranef_in_level_order(r):
    block = r["ranef_blocks"][0]
    q = len(block["terms"])
    order = sorted(range(len(block["levels"])), key=lambda i: float(block["levels"][i]))
    return [block["values"][i * q + k] for i in order for k in range(q)]


@pytest.mark.parametrize("name", list(CASES))
def test_laplace_fit_matches_glmmtmb(name):
    args, ref = glmm_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["boundary"] == "interior"
    assert r["objective"] == "laplace"
    assert r["dispersion"] == 1.0
    assert r["df"] == len(ref["tmb_theta"]) + len(ref["tmb_fixef"])
    # glmmTMB polished to a gradient below 3e-13: the sharper reference (README).
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5)
    theta = [math.sqrt(t) for t in r["tau2"]] if len(r["tau2"]) == 1 else None
    if theta is not None:
        np.testing.assert_allclose(theta, ref["tmb_theta"], atol=1e-4)
    varcorr = [v for block in r["varcorr"] for v in block]
    np.testing.assert_allclose(varcorr, ref["tmb_varcorr"], atol=1e-4)
    np.testing.assert_allclose(ranef_in_level_order(r), ref["tmb_ranef"], atol=1e-4)
    # Interior Hessian standard errors against glmmTMB's vcov.
    np.testing.assert_allclose(r["se"], ref["se_hessian"], rtol=1e-4)
    np.testing.assert_allclose(np.array(r["vcov"]).ravel(), ref["vcov_hessian"], rtol=1e-4,
                               atol=1e-4 * max(ref["vcov_hessian"]))
    # Standard errors of the standard deviations (delta method), at the diagonal positions.
    np.testing.assert_allclose(r["stddev_se"], ref["stddev_se"], rtol=1e-4)


@pytest.mark.parametrize("name", list(CASES))
def test_rx_standard_errors_match_lme4(name):
    args, ref = glmm_args(name, wald_se="rx")
    r = _native.fit(**args)
    np.testing.assert_allclose(r["se"], ref["se_rx"], rtol=1e-4)
    np.testing.assert_allclose(np.array(r["vcov"]).ravel(), ref["vcov_rx"], rtol=1e-4,
                               atol=1e-4 * max(ref["vcov_rx"]))


def test_theta_of_the_slope_models():
    for name in ("binomial_slope", "poisson_slope"):
        args, ref = glmm_args(name)
        r = _native.fit(**args)
        # tau2 holds theta squared entry by entry; theta's signs follow a non-negative diagonal.
        lam = np.array(ref["tmb_theta"])
        np.testing.assert_allclose(r["tau2"], lam ** 2, atol=1e-4)


def test_without_between_group_variance_theta_is_pinned_at_zero():
    args, ref = glmm_args("zero_variance")
    r = _native.fit(**args)
    assert r["tau2"] == [0.0]
    assert r["varcorr"] == [[0.0]]
    assert r["boundary"] == "at_boundary"
    assert r["pinned"] == [[True]]
    assert r["converged"] is True
    assert r["singular"] is True  # on the boundary
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5)
    np.testing.assert_allclose(r["se"], ref["se_rx"], rtol=1e-4)


def separated_args(**overrides):
    n = 40
    g = [float(i % 8) for i in range(n)]
    x = [float(i) for i in range(n)]
    y = [1.0 if xi >= 20 else 0.0 for xi in x]
    args = fit_args(formula="y ~ x + (1 | g)", numeric_columns={"y": y, "x": x, "g": g},
                    family="binomial", link="logit", satterthwaite=False)
    args.update(overrides)
    return args


def test_separated_binomial_returns_the_glm_coefficients():
    r = _native.fit(**separated_args())
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"
    assert any(nt["kind"] == "separated" for nt in r["notes"])
    assert all(math.isnan(t) for t in r["tau2"])
    # The fixed effects are those of the GLM start, where its separation test stopped it.
    glm = _native.fit(**separated_args(formula="y ~ x"))
    assert any(nt["kind"] == "separated" for nt in glm["notes"])
    np.testing.assert_allclose(r["beta"], glm["beta"], rtol=1e-9)
    assert math.isnan(r["loglik"]) and r["df"] == 0


def test_a_warm_fixed_effect_start_still_meets_the_separation_check():
    # A warm beta used to skip the GLM start and with it the separation test, so the
    # optimisation ran off to the limits and reported success. The GLM now runs for the check;
    # a separated fit ends as without the warm start, with the GLM's coefficients.
    r = _native.fit(**separated_args(warm_start=([0.0, 0.0], [], None)))
    cold = _native.fit(**separated_args())
    assert any(nt["kind"] == "separated" for nt in r["notes"])
    assert r["converged"] is False and r["boundary"] == "no_optimum"
    np.testing.assert_allclose(r["beta"], cold["beta"], rtol=1e-12)


def test_no_more_rows_than_columns_gives_the_degenerate_fit():
    args = fit_args(formula="y ~ x + (1 | g)",
                    numeric_columns={"y": [1.0, 0.0], "x": [0.5, 1.5], "g": [0.0, 1.0]},
                    family="poisson", link="log", satterthwaite=False)
    r = _native.fit(**args)
    assert r["converged"] is False
    assert all(math.isnan(b) for b in r["beta"])
    assert r["df"] == 0 and r["objective"] == "laplace"


def test_crossed_intercept_grouping_fits():
    # The structured layout (a crossed intercept grouping beside the primary one) fits.
    args, _ = glmm_args("binary", formula="y ~ x1 + (1 | g) + (1 | h)")
    cols = args["numeric_columns"]
    cols["h"] = [float(int(v) % 7) for v in cols["g"]]
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["objective"] == "laplace"
    assert len(r["tau2"]) == 2 and all(math.isfinite(v) for v in r["beta"])


def fit_without_budget(name, shown):
    """Fits design `name` with an evaluation budget of zero and returns what `print(shown)`
    writes, `shown` an expression of the result r. The budget formula is read once per process,
    so the fit runs in a fresh interpreter."""
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "from test_fit_glmm import glmm_args\n"
        "from veltra import _native\n"
        "args, _ = glmm_args(%r)\n"
        "r = _native.fit(**args)\n"
        "print(%s)\n"
    ) % (os.path.dirname(__file__), name, shown)
    env = dict(os.environ, LMM_MAX_FUN_FORMULA="0n0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_exhausted_budget_is_a_result_not_an_error():
    # A scalar random effect: the BOBYQA stages fit it (a slope model is settled by the gradient
    # search, which has no evaluation budget of this kind).
    out = fit_without_budget("poisson_offset", "r['converged'], r['boundary'], r['pinned']")
    assert out.split() == ["False", "no_optimum", "[]"]


def test_warm_start_from_the_optimum_returns_it():
    args, ref = glmm_args("poisson_slope")
    cold = _native.fit(**args)
    lam = np.array(ref["tmb_theta"])  # caller-scale Lambda, packed by columns
    args["warm_start"] = (list(cold["beta"]), list(lam), None)
    warm = _native.fit(**args)
    assert warm["converged"] is True
    assert warm["loglik"] == pytest.approx(cold["loglik"], abs=1e-6)
    np.testing.assert_allclose(warm["beta"], cold["beta"], rtol=1e-5)
    assert warm["n_eval"] <= cold["n_eval"]


AGQ_REF = os.path.join(os.path.dirname(__file__), "..", "reference", "glmm_agq")


def agq_reference(name, nagq):
    with open(os.path.join(AGQ_REF, f"{name}_agq{nagq}_results.txt")) as f:
        return {w[0]: [float(v) for v in w[1:]] for w in (line.split() for line in f)}


@pytest.mark.parametrize("name", ["cbind", "binary", "poisson_offset"])
@pytest.mark.parametrize("nagq", [7, 25])
def test_quadrature_fit_matches_glmer_nagq(name, nagq):
    # glmer(nAGQ = k) (tests/reference/glmm_agq_fit.R): its log-likelihood there is measured
    # from the saturated model, so the reference adds the saturated log-likelihood back.
    args, _ = glmm_args(name, nagq=nagq)
    ref = agq_reference(name, nagq)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["objective"] != "laplace"
    # One random intercept, logit or log link: the gradient search on the analytic quadrature
    # gradient settles the fit.
    assert r["outer_stop"] in ("fdelta", "pgrad", "noise_floor")
    # As low as lme4's optimum, or lower, within 1e-6; the log-likelihood follows.
    assert r["deviance"] <= ref["dev"][0] + 1e-6
    assert r["loglik"] >= ref["loglik"][0] - 1e-6
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=1e-4)
    np.testing.assert_allclose(math.sqrt(r["tau2"][0]), ref["theta"][0], rtol=1e-4)
    np.testing.assert_allclose(r["beta"], ref["fixef"], rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("theta, searched", [(0.03, False), (12.0, False), (None, True)])
def test_quadrature_gradient_search_from_a_warm_start(theta, searched):
    # From a caller's start the gradient search runs only when every diagonal entry lies in
    # [0.05, 10]; otherwise the derivative-free stages fit, to the same optimum.
    args, _ = glmm_args("binary", nagq=7)
    ref = agq_reference("binary", 7)
    start = ref["theta"][0] * 1.1 if theta is None else theta
    args["warm_start"] = (list(ref["fixef"]), [start], None)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert (r["outer_stop"] is not None) == searched
    assert r["deviance"] <= ref["dev"][0] + 1e-6
    np.testing.assert_allclose(math.sqrt(r["tau2"][0]), ref["theta"][0], rtol=1e-4)


def vector_case(name):
    if name == "binomial_slope":
        args, _ = glmm_args("binomial_slope")
        return args, 2
    path = os.path.join(AGQ_REF, name + ".csv")
    with open(path) as f:
        rows = list(csv.DictReader(f))
    cols = {"y": [float(r["y"]) for r in rows], "x1": [float(r["X_1"]) for r in rows],
            "x2": [float(r["X_2"]) for r in rows], "g": [float(r["g"]) for r in rows]}
    args = fit_args(formula="y ~ x1 + x2 + (1 + x1 + x2 | g)", numeric_columns=cols,
                    factor_columns={}, family="binomial", link="logit", offset=None,
                    satterthwaite=False)
    return args, 3


@pytest.mark.parametrize("name, nagq", [("binomial_slope", 3), ("binomial_slope", 5),
                                        ("binary_q3", 3)])
def test_quadrature_fit_with_two_or_three_effects_reaches_the_numpy_optimum(name, nagq):
    # The reference is scipy's minimum of the independent numpy quadrature deviance
    # (tests/reference/glmm_agq_fit_vec.py), taken like the engine's in standardized slope
    # columns; 0/1 responses, so the deviance is -2 log L.
    args, q = vector_case(name)
    args["nagq"] = nagq
    ref = agq_reference(name + "_fit", nagq)
    r = _native.fit(**args)
    assert r["converged"] is True
    # No analytic quadrature gradient with random slopes: the derivative-free stages fit.
    assert r["outer_stop"] is None
    assert r["deviance"] <= ref["deviance"][0] + 1e-6
    assert r["deviance"] == pytest.approx(ref["deviance"][0], abs=1e-4)
    np.testing.assert_allclose(r["beta"], ref["beta"], rtol=1e-4, atol=1e-5)
    varcorr = [v for block in r["varcorr"] for v in block]
    want = ref["cov"]
    np.testing.assert_allclose(varcorr, want, rtol=2e-4, atol=2e-4 * max(abs(v) for v in want))
