"""GLMMs at the ends of the doubles: prior weights heavy enough that quadrature cannot resolve the
random effects, offsets far out on single rows and on every row, and responses whose scale puts
the random effects' variances past the doubles. Each fit is the right answer (the fixed-effects
fit of the groups as the weights grow; the fit without the shift, the shift's own figures moved
exactly; the unit-scale fit times the scale) or fails with a cause that says why."""

import math
import os

import numpy as np
import pytest
from scipy import optimize, special

from veltra import _native
from conftest import REFERENCE_DIR, load_reference_results
from test_weight_scale import (CEILING, CEILING_CAUSE, GLMM, GLMM_CASES, fixed_effects_limit,
                               glmm_fit, glmm_scan_data)


def fit(formula, numeric, factors=None, family="gaussian", link="identity", weights=None,
        offset=None, nagq=1, reml=None):
    return _native.fit(formula, numeric, factors or {}, family, link, "hessian", nagq, None,
                       weights, offset, None, False, reml)


def groups(codes):
    return ([f"g{k}" for k in range(int(max(codes)) + 1)], [int(c) for c in codes])


def causes(r):
    return [nt["detail"] for nt in r["notes"] if nt["kind"] == "failure_cause"]


def failed_with(r, *words):
    text = " ".join(causes(r))
    return (r["converged"] is False and r["boundary"] == "no_optimum" and causes(r) != []
            and all(w in text for w in words))


# ------------------------------------------------------------------ quadrature under heavy weights

AGQ_CAUSE_START = "the prior weights are too large for the quadrature search to resolve"


# With 5 nodes, weights times 1e6 to 1e10 once converged with no note 1% to 90% off the limit (R's
# glm of y ~ 0 + g + x with the same weights, MASS::glm.nb for the negative binomial;
# tests/reference/glmm_weight_ceiling.R): the Poisson variance at 1e8 was 1.05 for 1.13, the
# intercept 0.29 for 0.13; then such fits were refused. The quadrature search now starts there
# from the Laplace fit, which profiles the fixed effects and reaches the limit, and stays at it:
# the coefficients within 0.5% and the variance within the Laplace road's own accuracy (1%; the
# negative binomial's at 1e10 5%). Where the Laplace fit fails the quadrature fit fails and says
# why.
@pytest.mark.parametrize("family, c, outcome, var_rel", [
    ("poisson", 1e4, "limit", 1e-3), ("poisson", 1e6, "limit", 1e-2),
    ("poisson", 1e8, "limit", 1e-2), ("poisson", 1e10, "limit", 1e-2),
    ("poisson", 1e200, "cause", None),
    ("negativebinomial", 1e4, "limit", 1e-3), ("negativebinomial", 1e6, "limit", 1e-2),
    ("negativebinomial", 1e8, "limit", 1e-2), ("negativebinomial", 1e10, "limit", 5e-2),
    ("negativebinomial", 1e14, "cause", None),
    ("binomial", 1e4, "limit", 1e-3), ("binomial", 1e8, "limit", 1e-2),
    ("binomial", 1e300, "cause", None),
])
def test_quadrature_under_heavy_weights(family, c, outcome, var_rel):
    r = glmm_fit(family, c, nagq=5)
    if outcome == "cause":
        assert failed_with(r, AGQ_CAUSE_START, "fixed-effects fit of the groups"), r["notes"]
        assert all(math.isnan(b) for b in r["beta"])
        return
    prefix = {"poisson": "pois", "binomial": "bin", "negativebinomial": "nb"}[family]
    assert r["converged"] is True and r["notes"] == [], r["notes"]
    np.testing.assert_allclose(r["beta"], CEILING[prefix + "_limit_beta"], rtol=5e-3, atol=1e-3)
    assert r["varcorr"][0][0] == pytest.approx(CEILING[prefix + "_limit_var"][0], rel=var_rel)
    if family == "negativebinomial":
        assert r["dispersion"] == pytest.approx(CEILING["nb_limit_shape"][0], rel=1e-4)


# The same fits against lme4's 5-node quadrature with the weights, its search run to rhoend 1e-10
# (tests/reference/glmm_heavy_quadrature.R): coefficients within 1e-4, variances within 1e-3.
_, HEAVY_AGQ = load_reference_results("glmm_heavy_quadrature", "glmm_heavy_quadrature")


@pytest.mark.parametrize("family, k", [("poisson", 6), ("poisson", 8), ("binomial", 6),
                                       ("binomial", 8)])
def test_quadrature_under_heavy_weights_against_lme4(family, k):
    r = glmm_fit(family, 10.0 ** k, nagq=5)
    key = {"poisson": "pois", "binomial": "bin"}[family] + f"_c{k}"
    assert r["converged"] is True and r["notes"] == [], r["notes"]
    np.testing.assert_allclose(r["beta"], HEAVY_AGQ[key + "_beta"], rtol=0, atol=1e-4)
    assert r["varcorr"][0][0] == pytest.approx(HEAVY_AGQ[key + "_var"][0], rel=1e-3)


# Seeded scan of weights times 1e3 to 1e300, 5 nodes: a fit converges where the Laplace fit of
# the same model does, at the fixed-effects fit of the groups (within 2e-3 to 1e5; beyond, the
# coefficients within 0.5% and the variance within 5%, the Laplace road's tolerance on a
# deviance near 1e12), and fails with a cause about the weights where the Laplace fit fails.
@pytest.mark.parametrize("family", list(GLMM_CASES))
def test_quadrature_weights_growing_scan(family):
    for seed in range(3):
        data = glmm_scan_data(6430 + seed)
        beta, variance = fixed_effects_limit(family, data)
        for c in (1e3, 1e4, 3e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e14, 1e100, 1e300):
            r = glmm_fit(family, c, data, nagq=5)
            if glmm_fit(family, c, data)["converged"] is False:
                assert failed_with(r, "the prior weights are too large"), (seed, c, r["notes"])
                continue
            assert r["converged"] is True and r["notes"] == [], (seed, c, r["notes"])
            tol, var_tol = (2e-3, 2e-3) if c <= 1e5 else (5e-3, 5e-2)
            np.testing.assert_allclose(r["beta"], beta, rtol=tol, atol=tol, err_msg=str((seed, c)))
            assert r["varcorr"][0][0] == pytest.approx(variance, rel=var_tol), (seed, c)


# The refits of the term tables take the same road: the Poisson likelihood-ratio statistic of x,
# a difference of two quadrature fits under heavy weights, equals the Laplace road's (the two
# deviances agree to O(1/c) there); it was NaN while the refits were refused.
@pytest.mark.parametrize("c", [1e6, 1e8, 1e10])
def test_quadrature_refits_under_heavy_weights(c):
    tables = [glmm_fit("poisson", c, nagq=q)["term_table_type2_lrt"] for q in (5, 1)]
    assert tables[0]["notes"] == [] and tables[0]["error"] is None, tables[0]
    assert tables[0]["statistic"][0] == pytest.approx(tables[1]["statistic"][0], rel=1e-7)


def read_agq_optima():
    """(family, data, c) -> (theta, fixed effects) of the 5-node optimum in 50-digit arithmetic
    (tests/reference/glmm_heavy_quadrature_optimum.py)."""
    optima = {}
    with open(os.path.join(REFERENCE_DIR, "glmm_heavy_quadrature", "agq_optimum.txt")) as f:
        for line in f:
            family, data, c, theta, b0, b1 = line.split()
            optima[(family, data, c)] = (float(theta), [float(b0), float(b1)])
    return optima


AGQ_OPTIMA = read_agq_optima()


# The quadrature search from the Laplace fit moved the fixed effects off it by up to 9e-3
# (Poisson, seed 6432, weights times 1e10; binomial 6.8e-3): at c = 1e10 the deviance, near
# 6e11, rounds at 1e-4, which the intercept's curvature (the modes absorb a shift of it) reaches
# 2e-3 away, and the search took gains of one or two roundings. The Laplace point is the
# quadrature optimum to O(1/c), and the fit now stays there unless the search gains more than
# the rounding: the coefficients are the 5-node optimum computed in 50 digits to 1e-9 and the
# fixed-effects fit of the groups to 1e-6 (it is O(1/c) away). The negative binomial (no
# 50-digit reference) once moved 3.6e-3 off (seed 6430, 1e8); its shape goes to its bound at
# the same time, and the fixed effects are the Laplace profile's there: within 5e-6 of the limit.
@pytest.mark.parametrize("family, data, c", sorted(
    {(f, d, c) for f, d, c in AGQ_OPTIMA} |
    {("negativebinomial", d, c) for _, d, c in AGQ_OPTIMA}))
def test_quadrature_under_heavy_weights_stays_at_the_optimum(family, data, c):
    values = GLMM if data == "named" else glmm_scan_data(int(data))
    r = glmm_fit(family, float(c), values, nagq=5)
    assert r["converged"] is True and r["notes"] == [], r["notes"]
    limit, _ = fixed_effects_limit(family, values)
    if family == "negativebinomial":
        np.testing.assert_allclose(r["beta"], limit, rtol=5e-6)
        return
    np.testing.assert_allclose(r["beta"], AGQ_OPTIMA[(family, data, c)][1], rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(r["beta"], limit, rtol=1e-6)


# ------------------------------------------------------------------ offsets far out

def binary_design(seed, n=40, levels=8):
    rng = np.random.default_rng(seed)
    g = np.arange(n) % levels
    x = rng.standard_normal(n)
    eta = -0.3 + 0.8 * x + rng.normal(0, 0.7, levels)[g]
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    return {"y": list(y), "x": list(x)}, {"g": groups(g)}


def count_design(seed, n=60, levels=10):
    rng = np.random.default_rng(seed)
    g = np.arange(n) % levels
    x = rng.standard_normal(n)
    eta = 0.5 + 0.5 * x + rng.normal(0, 0.6, levels)[g]
    y = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta))).astype(float)
    return {"y": list(y), "x": list(x)}, {"g": groups(g)}


def same_fit(r, ref, shift_beta0=0.0, shift_loglik=0.0, tol=1e-6, var_tol=None):
    """r is ref with the intercept moved by shift_beta0 and the log-likelihood by shift_loglik,
    every field within tol (the variance within var_tol where given), and neither carries a
    note the other lacks."""
    var_tol = tol if var_tol is None else var_tol
    assert r["converged"] is True, r["notes"]
    assert r["boundary"] == ref["boundary"]
    assert [n["kind"] for n in r["notes"]] == [n["kind"] for n in ref["notes"]]
    assert r["beta"][0] - shift_beta0 == pytest.approx(ref["beta"][0], abs=tol)
    assert r["beta"][1:] == pytest.approx(ref["beta"][1:], abs=tol)
    assert r["se"] == pytest.approx(ref["se"], rel=tol, abs=tol)
    assert r["varcorr"][0][0] == pytest.approx(ref["varcorr"][0][0], rel=var_tol, abs=var_tol)
    assert r["loglik"] - shift_loglik == pytest.approx(ref["loglik"], abs=tol)


# A success at -700 or -1000 on the complementary log-log link: its mean is e^eta to the last bit,
# its log-likelihood eta and its score 1 there, as at -300, so the fit is the fit with the row at
# -300 and the log-likelihood moves by the shift. The fit once ended "log-likelihood is NaN"
# (Laplace) or 0.06 off in the intercept (5 nodes): the clamp at -700 was taken as a failure of
# the row, or as a row that no longer moves with its random effect.
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
@pytest.mark.parametrize("nagq", [1, 5])
@pytest.mark.parametrize("off", [-700.0, -1000.0])
def test_cloglog_success_far_below(seed, nagq, off):
    num, fac = binary_design(seed)
    row = num["y"].index(1.0)
    at = lambda v: [v if i == row else 0.0 for i in range(len(num["y"]))]
    ref = fit("y ~ x + (1 | g)", num, fac, "binomial", "cloglog", offset=at(-300.0), nagq=nagq)
    r = fit("y ~ x + (1 | g)", num, fac, "binomial", "cloglog", offset=at(off), nagq=nagq)
    # Laplace: the same fit to the last digits; quadrature: to the search's tolerance.
    same_fit(r, ref, shift_loglik=off + 300.0, tol=1e-9 if nagq == 1 else 1e-6)



def near_clamp_design():
    """The far-offset scan's design of seed 101 with the row its scan pulls on, as
    tests/reference/glmm_cloglog_near_clamp/design.csv holds it for glmmTMB."""
    num, fac = binary_design(101)
    return num, fac, pulled_row(num["y"], fac["g"][1])


def agq_loglik(num, g, offset, beta, variance, nodes):
    """The complementary log-log marginal log-likelihood by adaptive Gauss-Hermite quadrature,
    per group about the mode of its integrand, ln mu as ln(-expm1(-e^eta)) throughout."""
    from scipy import optimize
    y, x, off = (np.asarray(v, float) for v in (num["y"], num["x"], offset))
    g = np.asarray(g)
    z, wz = np.polynomial.hermite_e.hermegauss(nodes)
    total = 0.0
    for k in np.unique(g):
        m = g == k
        eta0 = off[m] + beta[0] + beta[1] * x[m]
        def h(u):
            e = np.exp(eta0 + u)
            return -(np.where(y[m] > 0, np.log(-np.expm1(-e)), -e).sum() - 0.5 * u * u / variance)
        u0 = optimize.minimize_scalar(h, bounds=(-50, 50), method="bounded",
                                      options={"xatol": 1e-12}).x
        e = np.exp(eta0 + u0)
        # -d2/du2 of each row's log-likelihood: e for a failure, -e (expm1(e) - e e^e)/expm1(e)^2
        # for a success.
        c = np.where(y[m] > 0, -e * (np.expm1(e) - e * np.exp(e)) / np.expm1(e) ** 2, e)
        sd = 1.0 / math.sqrt(c.sum() + 1.0 / variance)
        v = np.array([-h(u0 + sd * t) + 0.5 * t * t for t in z])
        top = v.max()
        total += top + math.log(np.sum(wz * np.exp(v - top)) * sd / math.sqrt(2 * math.pi * variance))
    return total


# The same success row at -20 .. -30, where its mean e^eta sits at the clamp of the binomial
# means (1e-12 at eta -27.6): the row's log-likelihood is eta to within e^eta, so every fit is the
# fit at -30 with the log-likelihood moved by the shift. The fits once failed with "log-likelihood
# is NaN" at -24 .. -25 (1, 3 and 5 nodes) and were 5e-5 off in the intercept at -20 .. -24: the
# mean 1 - e^-g kept five digits of g = e^eta there, and the inner solves found no settled mode.
@pytest.mark.parametrize("nagq", [1, 3, 5])
@pytest.mark.parametrize("off", [-20.0, -22.0, -24.0, -24.5, -25.0, -26.0, -27.0, -27.63, -28.0])
def test_cloglog_success_at_the_mean_clamp(nagq, off):
    num, fac, row = near_clamp_design()
    at = lambda v: [v if i == row else 0.0 for i in range(len(num["y"]))]
    ref = fit("y ~ x + (1 | g)", num, fac, "binomial", "cloglog", offset=at(-30.0), nagq=nagq)
    r = fit("y ~ x + (1 | g)", num, fac, "binomial", "cloglog", offset=at(off), nagq=nagq)
    same_fit(r, ref, shift_loglik=off + 30.0, tol=1e-7 if nagq == 1 else 1e-6)


# glmmTMB's Laplace fit of the same design (tests/reference/glmm_cloglog_near_clamp.R) and an
# independent quadrature of the marginal likelihood at the engine's 1, 3 and 5-node estimates.
@pytest.mark.parametrize("off", [-20.0, -25.0, -30.0])
def test_cloglog_near_the_mean_clamp_reference(off):
    num, fac, row = near_clamp_design()
    _, ref = load_reference_results("glmm_cloglog_near_clamp", "glmm_cloglog_near_clamp")
    tmb = ref[f"off{-int(off)}_tmb"]
    offset = [off if i == row else 0.0 for i in range(len(num["y"]))]
    for nagq in (1, 3, 5):
        r = fit("y ~ x + (1 | g)", num, fac, "binomial", "cloglog", offset=offset, nagq=nagq)
        assert r["converged"] is True and r["notes"] == [], (nagq, r["notes"])
        own = agq_loglik(num, fac["g"][1], offset, r["beta"], r["varcorr"][0][0], nagq)
        assert r["loglik"] == pytest.approx(own, abs=1e-7), nagq
        if nagq == 1:
            assert r["loglik"] == pytest.approx(tmb[0], abs=1e-8)
            assert r["beta"] == pytest.approx(tmb[1:3], abs=1e-5)
            assert r["varcorr"][0][0] == pytest.approx(tmb[3], rel=1e-5)


# Every offset at -1000, which the intercept absorbs: the negative-binomial fit is the unshifted
# fit with its intercept 1000 higher. It once ended not converged 20 to 800 off in the intercept
# on a Hessian that is not positive definite (seeds 0, 3, 11 of these designs): the search began
# with every row past the clamp, the GLM without random effects having given no start.
@pytest.mark.parametrize("seed", [0, 3, 11, 39])
def test_negative_binomial_offset_absorbed(seed):
    num, fac = count_design(seed)
    ref = fit("y ~ x + (1 | g)", num, fac, "negativebinomial", "log")
    r = fit("y ~ x + (1 | g)", num, fac, "negativebinomial", "log", offset=[-1000.0] * 60)
    same_fit(r, ref, shift_beta0=1000.0, tol=2e-6)
    assert r["dispersion"] == pytest.approx(ref["dispersion"], rel=1e-5)


def pulled_row(y, g):
    """A row with a response whose group has the most rows without one: a binomial group of
    successes could send its random effect out to the row (a higher optimum far off, which the
    shifts would make a different fit)."""
    def spare(i):
        members = [k for k, c in enumerate(g) if c == g[i]]
        return sum(1 for k in members if y[k] == 0) - sum(1 for k in members if y[k] > 0)
    return max((i for i, v in enumerate(y) if v > 0), key=spare)


OFFSET_FAMILIES = [("binomial", "logit"), ("binomial", "probit"), ("binomial", "cloglog"),
                   ("poisson", "log"), ("negativebinomial", "log")]


def fitted(r, expect, where):
    """r is the expected fit."""
    try:
        expect(r)
    except AssertionError as e:
        raise AssertionError(where) from e


# Seeded scan, every binomial link and the count families, Laplace and 5-node quadrature: a row
# with a response at -300 .. -1000 gives the fit with that row at -300 and the log-likelihood
# moved by y times the shift (not on the probit link, whose row pulls by -eta there: a different
# fit); every row at the offset gives the unshifted fit with the intercept moved. Each of these
# fits converges: none is a failure of the model (they once ended "log-likelihood is NaN" on the
# cloglog link, or off on a Hessian that is not positive definite). With quadrature the standard
# errors were once 0.2% to 20% off, with or without `hessian_se_fallback` (cloglog rows from
# -500, Poisson rows at -700, negative-binomial rows from -500 and intercepts that absorb -300
# or more): the exact Hessian lost the second derivative of ln mu once mu^2 left the doubles,
# and the negative binomial's shape border stepped the intercept by 0.002 times its size.
# The quadrature variance is held to 3e-6: the searches stop up to 1.5e-6 apart on a flat
# optimum whose log-likelihoods agree to 1e-9 (lme4's own optimum lies as far from both).
@pytest.mark.parametrize("nagq", [1, 5])
@pytest.mark.parametrize("family, link", OFFSET_FAMILIES)
def test_offsets_far_out_scan(family, link, nagq):
    var_tol = 1e-6 if nagq == 1 else 3e-6
    for seed in range(3):
        num, fac = (binary_design if family == "binomial" else count_design)(100 + seed)
        n = len(num["y"])
        row = pulled_row(num["y"], fac["g"][1])
        plain = fit("y ~ x + (1 | g)", num, fac, family, link, nagq=nagq)
        single = fit("y ~ x + (1 | g)", num, fac, family, link, nagq=nagq,
                     offset=[-300.0 if i == row else 0.0 for i in range(n)])
        for off in (-300.0, -500.0, -700.0, -850.0, -1000.0):
            if link != "probit":
                r = fit("y ~ x + (1 | g)", num, fac, family, link, nagq=nagq,
                        offset=[off if i == row else 0.0 for i in range(n)])
                fitted(r, lambda r: same_fit(r, single, 0.0, num["y"][row] * (off + 300.0),
                                             var_tol=var_tol), (seed, "single", off))
            r = fit("y ~ x + (1 | g)", num, fac, family, link, nagq=nagq, offset=[off] * n)
            fitted(r, lambda r: same_fit(r, plain, -off, 0.0, tol=2e-6, var_tol=max(var_tol, 2e-6)),
                   (seed, "all", off))


# lme4's glmer(nAGQ = 5) of the scan's logit and Poisson designs with the row at -30, which its
# clamped links still reach and which is the fit at -300 .. -1000 to about 1e-12
# (tests/reference/glmm_extremes.R): the engine's fits at the far offsets are lme4's to its
# optimiser's tolerance.
@pytest.mark.parametrize("family, link, seed", [
    ("binomial", "logit", 100), ("binomial", "logit", 101), ("binomial", "logit", 102),
    ("poisson", "log", 100), ("poisson", "log", 101), ("poisson", "log", 102),
])
def test_far_offsets_quadrature_against_lme4(family, link, seed):
    _, ref = load_reference_results("glmm_extremes", "glmm_extremes")
    theta, b0, b1 = ref[f"{family}_{link}_{seed}"]
    num, fac = (binary_design if family == "binomial" else count_design)(seed)
    n = len(num["y"])
    row = pulled_row(num["y"], fac["g"][1])
    for off in (-300.0, -700.0, -1000.0):
        r = fit("y ~ x + (1 | g)", num, fac, family, link, nagq=5,
                offset=[off if i == row else 0.0 for i in range(n)])
        assert r["converged"] is True and r["notes"] == [], (off, r["notes"])
        np.testing.assert_allclose(r["beta"], [b0, b1], rtol=0, atol=2e-5, err_msg=str(off))
        assert math.sqrt(r["varcorr"][0][0]) == pytest.approx(theta, abs=2e-5), off


def slope_design(seed, family, n=80, levels=10):
    rng = np.random.default_rng(seed)
    g = np.arange(n) % levels
    x = rng.standard_normal(n)
    z = rng.standard_normal(n)
    eta = 0.3 + 0.5 * x + rng.normal(0, 0.5, levels)[g] + rng.normal(0, 0.3, levels)[g] * x
    if family == "binomial":
        y = (rng.uniform(size=n) < 1 - np.exp(-np.exp(eta))).astype(float)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    return {"y": list(y), "x": list(x), "z": list(z)}, {"g": groups(g)}


# Two and three random effects per group, 3-node quadrature: a row with a response at -700 or
# -1000 gives the fit at -300 with the log-likelihood moved by y times the shift. The mode terms
# once lacked the row's pw y (-700 - eta) that the node sums carry (and the count families' node
# sums lacked it too): the log-likelihood came out 300 to 600 off the shift; the cloglog fits
# fell back to difference standard errors 4% to 12% off (`hessian_se_fallback`). Held to the
# searches' tolerance with five and eight parameters.
@pytest.mark.parametrize("family, link", [("poisson", "log"), ("negativebinomial", "log"),
                                          ("binomial", "cloglog")])
@pytest.mark.parametrize("formula", ["y ~ x + (1 + x | g)", "y ~ x + z + (1 + x + z | g)"])
@pytest.mark.parametrize("seed", [0, 1])
def test_below_clamp_with_several_effects(family, link, formula, seed):
    num, fac = slope_design(seed, family)
    n = len(num["y"])
    row = num["y"].index(next(v for v in num["y"] if v > 0))
    at = lambda v: [v if i == row else 0.0 for i in range(n)]
    ref = fit(formula, num, fac, family, link, offset=at(-300.0), nagq=3)
    assert ref["converged"] is True and ref["notes"] == [], ref["notes"]
    for off in (-700.0, -1000.0):
        r = fit(formula, num, fac, family, link, offset=at(off), nagq=3)
        assert r["converged"] is True and r["notes"] == [], (off, r["notes"])
        shift = num["y"][row] * (off + 300.0)
        assert r["loglik"] - shift == pytest.approx(ref["loglik"], abs=1e-7), off
        np.testing.assert_allclose(r["beta"], ref["beta"], rtol=0, atol=2e-5, err_msg=str(off))
        np.testing.assert_allclose(r["se"], ref["se"], rtol=1e-4, err_msg=str(off))
        np.testing.assert_allclose(np.array(r["varcorr"]), np.array(ref["varcorr"]), rtol=0,
                                   atol=2e-5, err_msg=str(off))


def crossed(num, fac, levels=5):
    """fac with a second grouping h crossed with g."""
    h = [(i * 7 // 3) % levels for i in range(len(num["y"]))]
    return {**fac, "h": groups(h)}


# Seeded scan about the lower edges where a row's model changes form: the binomial means' hold at
# 1e-12 (eta -27.63) on the logit and complementary log-log links, the negative binomial's tail
# rows past |eta| = 230 and the exponential's clamp at -700 (Poisson, negative binomial). A row
# with a response placed there pulls by y eta to within y e^eta, so every fit is the fit with the
# row 3 further down, its log-likelihood moved by y times the shift: 1 and 5 nodes on one
# grouping, Laplace on two crossed (to the tolerance of the search over two variances).
EDGES = [("binomial", "logit", math.log(1e-12)), ("binomial", "cloglog", math.log(1e-12)),
         ("poisson", "log", -700.0), ("negativebinomial", "log", -230.0),
         ("negativebinomial", "log", -700.0)]
SHAPES = [("y ~ x + (1 | g)", 1), ("y ~ x + (1 | g)", 5), ("y ~ x + (1 | g) + (1 | h)", 1)]
# With 5 nodes, a Poisson count whose mode sits just above -700 while some nodes fall below it
# once got standard errors 0.5-2% off those of its neighbours; they are now within 3e-6 of a
# finite-difference Hessian of an independent 5-node deviance at its own optimum, on both sides
# of the clamp. The quadrature variance is held to 3e-6, as in the far-offset scan: the search
# stops up to 1.1e-6 from that optimum (seed 102: log-likelihoods within 2e-11), here as at -300.
@pytest.mark.parametrize("family, link, edge, formula, nagq", [
    (f, l, e, form, q) for f, l, e in EDGES for form, q in SHAPES])
def test_rows_about_the_lower_edges_scan(family, link, edge, formula, nagq):
    for seed in (101, 102):
        num, fac = (binary_design if family == "binomial" else count_design)(seed)
        n = len(num["y"])
        row = pulled_row(num["y"], fac["g"][1])
        at = lambda v: [v if i == row else 0.0 for i in range(n)]
        fc = crossed(num, fac) if "h" in formula else fac
        ref = fit(formula, num, fc, family, link, offset=at(edge - 3.0), nagq=nagq)
        for step in (-1.0, -0.25, -0.1, 0.0, 0.25, 1.0, 2.5):
            r = fit(formula, num, fc, family, link, offset=at(edge + step), nagq=nagq)
            tol = 1e-5 if "h" in formula else 1e-7 if nagq == 1 else 1e-6
            var_tol = 3e-6 if nagq == 5 else tol
            fitted(r, lambda r: same_fit(r, ref, 0.0, num["y"][row] * (step + 3.0), tol=tol,
                                         var_tol=var_tol), (seed, step))

def agq_deviance(rows_of, params, x, g, offset, nodes=5):
    """-2 log-likelihood of y ~ x + (1 | g) by adaptive Gauss-Hermite quadrature about each
    group's mode (Newton to 1e-14), params = (sd, intercept, slope); rows_of(eta, rows) gives the
    rows' log-likelihoods and their first and second derivatives in eta."""
    z, wt = np.polynomial.hermite.hermgauss(nodes)
    sd, b0, b1 = params
    eta0 = b0 + b1 * x + offset
    total = 0.0
    for j in range(int(g.max()) + 1):
        rows = np.flatnonzero(g == j)
        h = lambda u: np.sum(rows_of(eta0[rows] + sd * u, rows)[0]) - u * u / 2
        curvature = lambda u: sd * sd * np.sum(rows_of(eta0[rows] + sd * u, rows)[2]) - 1
        u = 0.0
        for _ in range(200):
            step = (sd * np.sum(rows_of(eta0[rows] + sd * u, rows)[1]) - u) / curvature(u)
            u -= step
            if abs(step) < 1e-14:
                break
        s = math.sqrt(-2.0 / curvature(u))
        hm = h(u)
        total += (hm + math.log(s) - 0.5 * math.log(2 * math.pi)
                  + math.log(np.sum(wt * np.exp([h(u + s * v) - hm + v * v for v in z]))))
    return -2.0 * total


# The standard errors of 5-node Poisson fits with a count's row about the -700 clamp (nodes on
# both sides of it; the exact Hessian route serves there, the analytic gradient's does not): the
# fixed effects' block of twice the inverse of a central-difference Hessian of the deviance
# above, at the fit's own estimates. They were once 0.5-2% off.
@pytest.mark.parametrize("seed", [101, 102])
@pytest.mark.parametrize("off", [-699.0, -700.0, -700.5])
def test_poisson_quadrature_errors_across_the_clamp(seed, off):
    num, fac = count_design(seed)
    x, y, g = np.array(num["x"]), np.array(num["y"]), np.array(fac["g"][1])
    offset = np.zeros(len(y))
    offset[pulled_row(num["y"], fac["g"][1])] = off
    r = fit("y ~ x + (1 | g)", num, fac, "poisson", "log", offset=list(offset), nagq=5)
    assert r["converged"] is True and r["notes"] == [], r["notes"]
    at = np.array([math.sqrt(r["varcorr"][0][0]), *r["beta"]])
    h = 1e-4
    hess = np.zeros((3, 3))
    for i in range(3):
        for j in range(3):
            def d(a, b):
                q = at.copy()
                q[i] += a
                q[j] += b
                return agq_deviance(lambda eta, rows: (y[rows] * eta - np.exp(eta),
                                                       y[rows] - np.exp(eta), -np.exp(eta)),
                                    q, x, g, offset)
            hess[i, j] = (d(h, h) - d(h, -h) - d(-h, h) + d(-h, -h)) / (4 * h * h)
    se = np.sqrt(np.diag(2.0 * np.linalg.inv(hess)))[1:]
    np.testing.assert_allclose(r["se"], se, rtol=1e-5)


def probit_rows(y):
    """The binary probit rows' log-likelihoods ln Phi(s eta), s = 2y - 1, and their derivatives."""
    def rows_of(eta, rows):
        se = (2.0 * y[rows] - 1.0) * eta
        ln_phi = special.log_ndtr(se)
        ratio = np.exp(-0.5 * se * se - 0.5 * math.log(2 * math.pi) - ln_phi)
        return ln_phi, (2.0 * y[rows] - 1.0) * ratio, -ratio * (se + ratio)
    return rows_of


# Probit with 5 nodes, a success row whose eta crosses the mean's floor (Phi = 1e-12 at -7.03)
# with its nodes: the fits' coefficients step by up to 5e-6 between neighbouring offsets, which
# is the search's tolerance, not a kink in the deviance: the log-likelihood equals an independent
# quadrature (scipy's log_ndtr) at the fit's own estimates to 1e-9 at every offset, and the
# estimates lie within 1e-5 of that quadrature's optimum (log-likelihoods within 1e-9).
@pytest.mark.parametrize("seed, offsets", [(101, (-9.64, -9.632, -9.612)), (102, (-8.8, -8.78))])
def test_probit_quadrature_about_the_mean_floor(seed, offsets):
    num, fac = binary_design(seed)
    x, y, g = np.array(num["x"]), np.array(num["y"]), np.array(fac["g"][1])
    for off in offsets:
        offset = np.zeros(len(y))
        offset[pulled_row(num["y"], fac["g"][1])] = off
        r = fit("y ~ x + (1 | g)", num, fac, "binomial", "probit", offset=list(offset), nagq=5)
        assert r["converged"] is True and r["notes"] == [], (off, r["notes"])
        at = np.array([math.sqrt(r["varcorr"][0][0]), *r["beta"]])
        dev = lambda q: agq_deviance(probit_rows(y), q, x, g, offset)
        assert r["loglik"] == pytest.approx(-dev(at) / 2, abs=1e-9), off
        best = optimize.minimize(dev, at, method="Nelder-Mead", options={
            "xatol": 1e-9, "fatol": 1e-13, "initial_simplex": at + np.vstack([np.zeros(3),
                                                                             1e-4 * np.eye(3)])})
        np.testing.assert_allclose(at, best.x, rtol=0, atol=1e-5, err_msg=str(off))
        assert dev(at) - best.fun < 2e-9, off


# ------------------------------------------------------------------ responses far from unit scale

def positive_design(seed, family, n=40, levels=8):
    rng = np.random.default_rng(seed)
    g = np.arange(n) % levels
    x = rng.uniform(0, 1, n)
    eta = 1.0 + 0.5 * x + rng.normal(0, 0.1, levels)[g]
    if family == "gamma":
        y = rng.gamma(5.0, 1 / (5.0 * eta))
    else:
        y = rng.wald(1 / np.sqrt(eta), 4.0)
    return {"y": list(y), "x": list(x)}, {"g": groups(g)}


def scaled_like(r, ref, s, power):
    """r is ref for the response times s on a link where eta goes as s^power: the coefficients
    and their standard errors times s^power, the variance times s^(2 power), the log-likelihood
    less n ln s."""
    assert r["converged"] is True, r["notes"]
    assert r["boundary"] == ref["boundary"]
    f = s ** power
    np.testing.assert_allclose(np.array(r["beta"]) / f, ref["beta"], rtol=0, atol=1e-6)
    np.testing.assert_allclose(np.array(r["se"]) / f, ref["se"], rtol=1e-5)
    assert r["varcorr"][0][0] / f / f == pytest.approx(ref["varcorr"][0][0], rel=1e-5)


# The Gamma response times 1e200 on the inverse link puts the random effects' variance near
# 1e-401, below the doubles, and the coefficients' standard errors near 1e-201, doubles. The fit
# once converged, interior, with that variance 0 and standard errors 0.0. Now the variance fails
# the fit with its cause and the standard errors are the unit fit's over 1e200.
@pytest.mark.parametrize("s", [1e200, 1e250, 1e300])
def test_gamma_inverse_variance_below_the_doubles(s):
    num, fac = positive_design(5, "gamma")
    ref = fit("y ~ x + (1 | g)", num, fac, "gamma", "inverse")
    r = fit("y ~ x + (1 | g)", {"y": [v * s for v in num["y"]], "x": num["x"]}, fac, "gamma",
            "inverse")
    assert failed_with(r, "random-effect variance", "outside the normal range of doubles")
    np.testing.assert_allclose(np.array(r["se"]) * s, ref["se"], rtol=1e-5)
    np.testing.assert_allclose(np.array(r["beta"]) * s, ref["beta"], rtol=1e-5)


# Seeded scan, Gamma on its inverse and log links (inverse Gaussian GLMMs are not fitted): the
# response times 1e-300 .. 1e300 gives the unit fit scaled (on the log link only the intercept
# moves), or fails because its random-effect variance, the unit fit's times 1e+-600 or so, is
# past the doubles.
@pytest.mark.parametrize("family, link", [("gamma", "inverse"), ("gamma", "log")])
def test_response_scale_scan(family, link):
    fam = "gamma" if family == "gamma" else "inversegaussian"
    power = {"inverse": -1.0, "inverse_squared": -2.0, "log": 0.0}[link]
    lk = link
    for seed in range(3):
        num, fac = positive_design(20 + seed, family)
        ref = fit("y ~ x + (1 | g)", num, fac, fam, lk)
        assert ref["converged"] is True
        for e in (-300, -200, -150, -100, 100, 150, 200, 300):
            s = 10.0 ** e
            r = fit("y ~ x + (1 | g)", {"y": [v * s for v in num["y"]], "x": num["x"]}, fac,
                    fam, lk)
            if failed_with(r, "random-effect variance", "outside the"):
                continue  # the variance itself past the doubles
            try:
                if power == 0.0:
                    assert r["converged"] is True, r["notes"]
                    assert r["beta"][0] - math.log(s) == pytest.approx(ref["beta"][0], abs=1e-6)
                    assert r["beta"][1] == pytest.approx(ref["beta"][1], abs=1e-6)
                    assert r["se"] == pytest.approx(ref["se"], rel=1e-5)
                    assert r["varcorr"][0][0] == pytest.approx(ref["varcorr"][0][0], rel=1e-5,
                                                               abs=1e-9)
                else:
                    scaled_like(r, ref, s, power)
            except AssertionError as err:
                raise AssertionError((family, link, seed, e)) from err


# A linear mixed model of a response times 1e100 (or 1e30) over a column times 1e-150: that
# column's coefficient is near 1e250 (1e180), its variance near 1e500 (1e360), past the doubles.
# The fit once converged with that covariance entry inf beside a finite standard error; it now
# fails and says why, its estimates and standard errors the unit fit's scaled.
@pytest.mark.parametrize("sy, sx", [(1e100, 1e-150), (1e30, 1e-150)])
def test_lmm_covariance_past_the_doubles(sy, sx):
    rng = np.random.default_rng(5)
    g = np.arange(40) % 8
    x = rng.uniform(0, 1, 40)
    y = 2 + 0.5 * x + rng.normal(0, 0.7, 8)[g] + rng.normal(0, 1, 40)
    ref = fit("y ~ x + (1 | g)", {"y": list(y), "x": list(x)}, {"g": groups(g)}, reml=True)
    r = fit("y ~ x + (1 | g)", {"y": list(y * sy), "x": list(x * sx)}, {"g": groups(g)}, reml=True)
    assert failed_with(r, "coefficient covariance is", "outside the range of doubles")
    assert r["se"][1] / sy * sx == pytest.approx(ref["se"][1], rel=1e-6)
    assert r["beta"][1] / sy * sx == pytest.approx(ref["beta"][1], rel=1e-6)
