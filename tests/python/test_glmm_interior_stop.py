"""GLMM fits that stop short of the optimum, or fail, say so.

An interior point whose Hessian is not positive definite is no minimum: the fit goes on from
there and reports convergence only for a point that passes. The reference optimum is glmmTMB's,
polished (tests/reference/glmm_interior.R and its output); lme4's glmer stops short on the same
rows (its log-likelihood is in the results file too). A point where the Hessian stays singular
after going on (a grouping duplicated: a ridge of equal likelihood) keeps its estimates and is not
reported as an optimum. A fit that fails carries a note that says why, and its estimates are NaN.
"""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference


def interior_stop_args():
    """y ~ x + z + f + (1 | a) + (1 + x | b), Poisson: 1,738 rows, 194 x 139 crossed levels (the
    packed-row layout). The derivative-free stages stop with b's intercept factor at 0.0016,
    in the valley where its column below the diagonal runs up (-0.14 against -0.011 at the
    optimum, factor 0.0247) at nearly the same covariance."""
    cols, ref = load_reference("glmm_interior", "crossed_interior_stop")
    codes = {k: [int(v) for v in cols.pop(k)] for k in ("f", "a", "b")}
    factors = {k: ([f"{k}{i:03d}" for i in range(max(c) + 1)], c) for k, c in codes.items()}
    args = fit_args(formula="y ~ x + z + f + (1 | a) + (1 + x | b)", numeric_columns=cols,
                    factor_columns=factors, family="poisson", link="log", satterthwaite=False)
    return args, ref


def engine_theta(varcorr):
    """The relative factor of the fit, engine order (a's standard deviation, then b's lower
    factor column by column), from the fit's covariance matrices (Poisson: sigma 1)."""
    va, vb = varcorr[0], varcorr[1]
    l11 = math.sqrt(vb[0])
    l21 = vb[1] / l11
    return [math.sqrt(va[0]), l11, l21, math.sqrt(vb[2] - l21 * l21)]


# name: (arguments and reference)
INTERIOR_CASES = {
    "crossed_interior_stop": interior_stop_args,
}


@pytest.mark.parametrize("name", list(INTERIOR_CASES))
def test_an_interior_stop_goes_on_to_the_optimum(name):
    args, ref = INTERIOR_CASES[name]()
    r = _native.fit(**args)
    kinds = [n["kind"] for n in r["notes"]]
    # The stop (log-likelihood -3396.70233) used to be reported converged, interior, with the
    # Hessian fallback; no fit short of the optimum may claim convergence.
    assert r["converged"] is True, kinds
    assert r["boundary"] == "interior"
    assert "hessian_se_fallback" not in kinds
    assert r["loglik"] >= ref["tmb_loglik"][0] - 1e-6
    assert r["loglik"] > ref["loglik"][0]  # lme4 stops short here
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(engine_theta(r["varcorr"]), ref["theta"], rtol=2e-3, atol=2e-5)
    assert all(math.isfinite(s) and s > 0 for s in r["se"])


def test_a_warm_start_at_the_optimum_stays_there():
    args, ref = interior_stop_args()
    args["warm_start"] = (list(ref["tmb_fixef"]), list(ref["theta"]), None)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], abs=1e-6)


def packed_counts(transform):
    """The crossed Poisson design with slopes on both groupings (glmm_packed/poisson_slopes),
    its counts transformed."""
    cols, _ = load_reference("glmm_packed", "poisson_slopes")
    g = [int(v) for v in cols.pop("g")]
    h = [int(v) for v in cols.pop("h")]
    cols.pop("w")
    cols["y"] = [transform(i, v) for i, v in enumerate(cols["y"])]
    factors = {"g": ([str(k) for k in range(max(g) + 1)], g),
               "h": ([str(k) for k in range(max(h) + 1)], h)}
    return cols, factors


# name: (formula, count transform); every fit fails, the inner solves beyond double precision.
FAILED_CASES = {
    "slopes_counts_times_1e15": ("y ~ x + (1 + x | g) + (1 + x | h)", lambda i, v: v * 1e15),
    "slopes_counts_all_1e15": ("y ~ x + (1 + x | g) + (1 + x | h)", lambda i, v: 1e15),
    "slopes_counts_plus_1e15": ("y ~ x + (1 + x | g) + (1 + x | h)", lambda i, v: v + 1e15),
    "intercepts_counts_all_1e15": ("y ~ x + (1 | g) + (1 | h)", lambda i, v: 1e15),
}


@pytest.mark.parametrize("name", list(FAILED_CASES))
def test_a_failed_glmm_says_why(name):
    formula, transform = FAILED_CASES[name]
    cols, factors = packed_counts(transform)
    r = _native.fit(**fit_args(formula=formula, numeric_columns=cols, factor_columns=factors,
                               family="poisson", link="log", satterthwaite=False))
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"
    # One failure, one reason: the precision note, not a second cause beside it.
    assert [n["kind"] for n in r["notes"] if n["kind"] in ("precision_limited", "failure_cause")] \
        == ["precision_limited"]
    assert all(math.isnan(b) for b in r["beta"])
    assert all(math.isnan(s) for s in r["se"])
    assert math.isnan(r["loglik"])


def duplicated_grouping(family):
    """400 rows, 40 groups; h is a copy of g, so y ~ x + (1 | g) + (1 | h) has the likelihood of
    y ~ x + (1 | g) along the ridge theta_g^2 + theta_h^2 = const, where the Hessian is singular
    at every point."""
    rng = np.random.default_rng(5)
    n, groups = 400, 40
    g = [int(v) for v in rng.integers(0, groups, n)]
    x = rng.normal(size=n)
    eta = 0.5 + 0.3 * x + rng.normal(0, 0.6, groups)[g]
    y = rng.poisson(np.exp(eta)) if family == "poisson" else rng.gamma(2.0, np.exp(eta) / 2.0)
    levels = [str(i) for i in range(groups)]
    return {"y": [float(v) for v in y], "x": list(x)}, {"g": (levels, g), "h": (levels, g)}


@pytest.mark.parametrize("family", ["poisson", "gamma"])
def test_a_singular_hessian_after_going_on_is_no_optimum(family):
    cols, factors = duplicated_grouping(family)
    one = _native.fit(**fit_args(formula="y ~ x + (1 | g)", numeric_columns=cols,
                                 factor_columns=factors, family=family, link="log",
                                 satterthwaite=False))
    two = _native.fit(**fit_args(formula="y ~ x + (1 | g) + (1 | h)", numeric_columns=cols,
                                 factor_columns=factors, family=family, link="log",
                                 satterthwaite=False))
    assert one["converged"] is True
    # Both components on the ridge, the stop kept: its estimates stand, no convergence claimed.
    assert two["converged"] is False
    assert two["boundary"] == "no_optimum"
    assert "hessian_se_fallback" in [n["kind"] for n in two["notes"]]
    assert two["loglik"] == pytest.approx(one["loglik"], abs=1e-8)
    np.testing.assert_allclose(two["beta"], one["beta"], rtol=1e-6)
    assert two["varcorr"][0][0] + two["varcorr"][1][0] == pytest.approx(one["varcorr"][0][0],
                                                                        rel=1e-5)
    assert two["dispersion"] == pytest.approx(one["dispersion"], rel=1e-6)
    assert all(math.isfinite(s) and s > 0 for s in two["se"])
