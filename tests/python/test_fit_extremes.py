"""Least squares and GLMs at the extremes of the doubles: one row far heavier than the rest, a row
whose offset lies far out against its response, a response past the reach of an inverse link,
more columns than rows. Every fit either gives the right numbers (the limit as the heavy row's
weight grows, the fit the offset or the scale leaves unchanged) or fails with a cause that names
the reason. References: R's glm iterated to its optimum (tests/reference/extremes.R), the
constrained least-squares limit from numpy, scipy's optimum of the log-likelihood."""

import math

import numpy as np
import pytest
from scipy import optimize, special

from veltra import _native
from conftest import load_reference_results

_, REF = load_reference_results("extremes", "extremes")

X = [0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2, 1.5, -1.0,
     0.4, -0.6, 1.9]
Y = [2.1, 0.4, 1.9, 3.3, 1.2, 2.8, -0.1, 1.0, 2.2, 0.1, 1.4, 0.9, 2.5, 0.7, 1.3, 2.6, 0.2, 1.5,
     0.8, 3.1]
COUNTS = [3, 0, 2, 6, 1, 4, 0, 1, 2, 0, 2, 1, 4, 0, 1, 3, 1, 2, 0, 5]
BINARY = [1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1]
F = (["a", "b", "c"], [i % 3 for i in range(20)])
HEAVY = 4

# (family, link, response on the design above, binomial trials) of the GLM families.
FAMILIES = {
    "poisson_log": ("poisson", "log", [float(c) for c in COUNTS], 1),
    "binomial_logit": ("binomial", "logit", [c / 6.0 for c in COUNTS], 6),
    "gamma_log": ("gamma", "log", [c + 1.0 for c in COUNTS], 1),
    "gamma_inverse": ("gamma", "inverse", [c + 1.0 for c in COUNTS], 1),
    "inverse_gaussian_log": ("inversegaussian", "log", [c + 1.0 for c in COUNTS], 1),
    "negative_binomial_log": ("negativebinomial", "log", [float(c) for c in COUNTS], 1),
}


def fit(formula, numeric, factors=None, family="gaussian", link="identity", weights=None,
        offset=None):
    return _native.fit(formula, numeric, factors or {}, family, link, "hessian", 1, None, weights,
                       offset, None, False, None)


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def failed_because(r, words):
    """Not converged, and a failure cause that holds `words`."""
    return r["converged"] is False and any(words in c for c in causes(r))


def heavy_weights(ratio, base=1.0, n=20, row=HEAVY):
    w = [base] * n
    w[row] = base * ratio
    return w


# ------------------------------------------------------------------ least squares

def ls_design(x, codes):
    n = len(x)
    return np.column_stack([np.ones(n), x, [c == 1 for c in codes], [c == 2 for c in codes]]
                           ).astype(float)


def constrained_limit(Xd, y, w, heavy):
    """The weighted least-squares fit as the weight of row `heavy` grows without end: the fit of
    the other rows through that row exactly. (beta, se, rss of the other rows), se from the
    residual variance rss / (n - p)."""
    n, p = Xd.shape
    xh = Xd[heavy]
    # b = b0 + N c with xh b = y_h.
    b0 = xh * y[heavy] / (xh @ xh)
    _, _, vt = np.linalg.svd(xh[None, :])
    N = vt[1:].T
    keep = [i for i in range(n) if i != heavy]
    sw = np.sqrt(np.asarray(w)[keep])
    A = (Xd[keep] @ N) * sw[:, None]
    r = (y[keep] - Xd[keep] @ b0) * sw
    c, *_ = np.linalg.lstsq(A, r, rcond=None)
    beta = b0 + N @ c
    rss = float(np.sum((r - A @ c) ** 2))
    cov = rss / (n - p) * N @ np.linalg.inv(A.T @ A) @ N.T
    return beta, np.sqrt(np.maximum(np.diag(cov), 0.0)), rss


def ls_limit_case(ratio, base):
    w = heavy_weights(ratio, base)
    r = fit("y ~ x + f", {"y": Y, "x": X}, {"f": F}, weights=w)
    beta, se, rss = constrained_limit(ls_design(X, F[1]), np.array(Y), [v / base for v in w],
                                      HEAVY)
    return r, beta, se, rss * base, w


def assert_ls_limit(r, beta, se, rss, w, rel=1e-6):
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(beta, rel=rel, abs=1e-9)
    # The heavy row's own direction has a standard error near 0 (1/sqrt of its weight); the
    # others are the limit's.
    assert r["se"] == pytest.approx(se, rel=rel, abs=1e-8 * max(se))
    assert r["rss"] == pytest.approx(rss, rel=rel)
    n, p = len(w), len(beta)
    sigma2 = rss / (n - p)
    loglik = 0.5 * (sum(math.log(v) for v in w) - n * (1 + math.log(2 * math.pi) + math.log(rss / n)))
    assert r["dispersion"] == pytest.approx(sigma2, rel=rel)
    assert r["loglik"] == pytest.approx(loglik, rel=1e-9, abs=1e-6)


# One row's weight 1e100 over weights of 1, or 1e-200 over 1e-300: converged with every
# standard error 0, a log-likelihood of inf, an R squared of 1 and the last coefficient 0.0.
@pytest.mark.parametrize("ratio, base", [(1e100, 1.0), (1e100, 1e-300), (1e31, 1.0)])
def test_least_squares_heavy_row_is_the_fit_through_it(ratio, base):
    r, beta, se, rss, w = ls_limit_case(ratio, base)
    assert_ls_limit(r, beta, se, rss, w)
    assert 0.0 < r["r_squared"] < 1.0


def stored(r, formula):
    ds = r["design_summary"]
    return {
        "formula": formula, "family": "gaussian", "link": "identity", "loglik": r["loglik"],
        "df": r["df"], "nobs": r["nobs"], "reml": r["reml"], "objective": r["objective"],
        "objective_nodes": r["objective_nodes"], "converged": r["converged"],
        "varcorr": r["varcorr"], "re_groups": r["re_groups"], "y": r["y"],
        "weights": r["weights"], "offset": r["offset"], "dispersion_held": None,
        "design_summary": None if ds is None else (ds["counts"], ds["s"], ds["c"]),
        "rss": r["rss"], "coef_names": r["names"], "coef": r["beta"], "vcov": r["vcov"],
        "aliased": r["aliased"],
    }


# Two stored fits with the heavy row gave F inf and p 0: their residual sums were rounding.
def test_compare_fits_of_heavy_row_fits_is_the_limits_f_test():
    w = heavy_weights(1e100)
    m1 = fit("y ~ x + f", {"y": Y, "x": X}, {"f": F}, weights=w)
    m0 = fit("y ~ x", {"y": Y, "x": X}, weights=w)
    out = _native.compare_fits(stored(m0, "y ~ x"), stored(m1, "y ~ x + f"), None, None)
    Xd = ls_design(X, F[1])
    _, _, rss1 = constrained_limit(Xd, np.array(Y), w, HEAVY)
    _, _, rss0 = constrained_limit(Xd[:, :2], np.array(Y), w, HEAVY)
    f_limit = ((rss0 - rss1) / 2) / (rss1 / (20 - 4))
    assert out["statistic"] == pytest.approx(f_limit, rel=1e-6)
    assert 0.0 < out["p_value"] < 1.0


# Seeded designs, the heavy row's ratio 1e10 .. 1e300 and the weights' scale 1e-300 .. 1: the fit
# is the limit to 1e-6 (at 1e10 the fit itself is within 1e-9 of it).
def test_least_squares_heavy_row_scan():
    rng = np.random.default_rng(72)
    for design in range(6):
        n = 15 + design
        x = rng.standard_normal(n)
        codes = [int(v) for v in rng.integers(0, 3, n)]
        codes[:3] = [0, 1, 2]
        y = 1.0 + 0.7 * x + 0.3 * np.array(codes) + rng.standard_normal(n) * 0.5
        Xd = ls_design(x, codes)
        heavy = int(rng.integers(0, n))
        for e in range(10, 301, 10):
            for base in (1.0, 1e-300):
                ratio = 10.0 ** e
                if base * ratio > 1e300:
                    continue
                w = heavy_weights(ratio, base, n, heavy)
                r = fit("y ~ x + f", {"y": list(y), "x": list(x)},
                        {"f": (["a", "b", "c"], codes)}, weights=w)
                beta, se, rss = constrained_limit(Xd, y, [v / base for v in w], heavy)
                assert_ls_limit(r, beta, se, rss * base, w, rel=1e-6)


# Three rows of level b weighted 1e10 .. 1e100 over the rest: they share their directions (two of
# four), and at 1e17 and beyond the fit "converged" with coefficients off by 1e0 .. 1e15 (their
# rounding in the directions they do not fix carried their residuals into the light rows'). The
# limit: the heavy rows' least-squares fit in the directions they fix, the light rows' in the
# rest (numpy).
LS2_X = [-0.6664, 0.0975, -1.8996, -1.9401, -1.4105, -0.8006, -0.7341, -0.4568, -0.1909, -0.875,
         0.0046, 0.5929, 0.2722, 0.8811, 1.8305, -0.6295, 1.6025, -1.0598, -0.0622, 1.0091]
LS2_Y = [1.2162, 1.7129, 0.6255, 0.3052, 0.3608, 1.3871, 0.1406, 0.2048, 0.393, 1.1464, 1.6335,
         1.7492, 0.8664, 1.626, 2.2726, 0.1096, 2.1905, 1.3707, 1.1047, 1.214]
LS2_HEAVY = [4, 16, 19]


def lexicographic_limit(Xd, y, heavy):
    """The least-squares fit of the heavy rows, and within its solutions that of the others."""
    Xh, yh = Xd[heavy], y[heavy]
    b0, *_ = np.linalg.lstsq(Xh, yh, rcond=None)
    _, sv, vt = np.linalg.svd(Xh)
    rank = int(np.sum(sv > 1e-12 * sv[0]))
    N = vt[rank:].T
    light = [i for i in range(len(y)) if i not in heavy]
    c, *_ = np.linalg.lstsq(Xd[light] @ N, y[light] - Xd[light] @ b0, rcond=None)
    return b0 + N @ c


@pytest.mark.parametrize("ratio", [1e10, 1e17, 1e31, 1e100])
def test_least_squares_heavy_rows_sharing_directions_are_the_limit(ratio):
    codes = [i % 3 for i in range(20)]
    w = [ratio if i in LS2_HEAVY else 1.0 for i in range(20)]
    r = fit("y ~ x + f", {"y": LS2_Y, "x": LS2_X}, {"f": (["a", "b", "c"], codes)}, weights=w)
    limit = lexicographic_limit(ls_design(LS2_X, codes), np.array(LS2_Y), LS2_HEAVY)
    assert limit == pytest.approx([1.051804, 0.533652, -0.010361, 0.383738], abs=1e-6)
    assert r["converged"] is True, causes(r)
    # At 1e10 the fit itself is 1e-10 from the limit.
    assert r["beta"] == pytest.approx(limit, rel=1e-7, abs=1e-8)
    assert all(math.isfinite(v) and v > 0.0 for v in r["se"])


# One row holds the only observation of its level and a response of 1e308: the fit
# "converged" at (0, 0, 1e308) with every standard error 0, rss 0 and log-likelihood inf. The
# other rows' values lie below the rounding of that response's sums, which no double-precision
# solve weighs (R's lm gives coefficients of 1e291 and infinite standard errors): not converged,
# with the cause. A response of 1e8 there is within reach and fits as the other rows alone do.
@pytest.mark.parametrize("big", [1e308, 1e8])
def test_least_squares_response_beyond_the_others_precision(big):
    y = [1.2, big, -1.1, 0.9, -0.2]
    x = [0.5, -0.02, -0.8, -0.04, -1.2]
    r = fit("y ~ x + g", {"y": y, "x": x}, {"g": (["a", "b"], [0, 1, 0, 0, 0])})
    if big > 1e300:
        assert failed_because(r, "the response spans more than the doubles resolve"), causes(r)
        assert all(math.isnan(v) for v in r["beta"] + r["se"])
        return
    assert r["converged"] is True, causes(r)
    # numpy: the other four rows alone.
    keep = [0, 2, 3, 4]
    b, *_ = np.linalg.lstsq(np.column_stack([np.ones(4), np.array(x)[keep]]),
                            np.array(y)[keep], rcond=None)
    assert r["beta"][:2] == pytest.approx(b, rel=1e-6)
    for k in ("beta", "se"):
        assert all(math.isfinite(v) for v in r[k])
    assert math.isfinite(r["loglik"])


# 16 columns on 12 rows: not converged with "log-likelihood is NaN" and a NaN rss; the cause is
# that no residual degree of freedom is left (R's lm: rss 0, logLik Inf).
def test_least_squares_without_residual_degrees_of_freedom_says_so():
    rng = np.random.default_rng(3)
    cols = {f"x{j}": list(rng.standard_normal(12)) for j in range(15)}
    cols["y"] = list(rng.standard_normal(12))
    r = fit("y ~ " + " + ".join(f"x{j}" for j in range(15)), cols)
    assert failed_because(r, "no residual degrees of freedom are left: 12 rows for 12")
    assert not any("NaN" in c for c in causes(r))


# ------------------------------------------------------------------ GLMs, one heavy row

def glm_fit(name, weights=None, offset=None, y=None, formula="y ~ x + f"):
    family, link, resp, trials = FAMILIES[name]
    w = [trials * v for v in (weights or [1.0] * 20)]
    return fit(formula, {"y": resp if y is None else y, "x": X}, {"f": F}, family, link,
               weights=w, offset=offset)


# One row at 1e8 and beyond times the others failed with "the prior weights lie too far apart";
# before that, at 1e17 (1e16 for Gamma), with "its starting point has a linear predictor past
# the link's clamps". The fit is R's: at 1e7 R's fit at 1e7 (1e-7 from the limit), from 1e8 on
# R's at 1e20 (the limit, to within 1 / ratio).
@pytest.mark.parametrize("name", sorted(FAMILIES))
@pytest.mark.parametrize("ratio", [1e7, 1e8, 1e10, 1e14, 1e15, 1e16, 1e17, 1e20, 1e100])
def test_glm_heavy_row_is_the_fit_through_it(name, ratio):
    r = glm_fit(name, heavy_weights(ratio))
    assert r["converged"] is True, causes(r)
    assert all(math.isfinite(v) for v in r["beta"] + r["se"])
    # glm.nb's shape search goes on to 1.6e9 where the engine's stops at 10000.
    if name == "negative_binomial_log":
        return
    if ratio < 1e8:
        assert r["beta"] == pytest.approx(REF["heavy7_" + name], rel=1e-6, abs=1e-9)
    assert r["beta"] == pytest.approx(REF["heavy_" + name], rel=max(1e-5, 10.0 / ratio))


def exact_optima():
    import json
    import os
    path = os.path.join(os.path.dirname(__file__), "..", "reference", "glm_heavy_row_exact",
                        "optima.json")
    with open(path) as f:
        return json.load(f)


EXACT = exact_optima()
HEAVY_RATIOS = ["1e7", "1e8", "1e10", "1e12", "1e14", "1e15", "1e16", "1e17", "1e20"]


# The heavy-row reproducer and a cloglog fit whose heavy row (y = 1) ends with 1 - mu near
# 1 / ratio, against their 50-digit optima (tests/reference/glm_heavy_row_exact.py). The Poisson
# fit at 1e16 stopped 4e-6 off in its third coefficient. The cloglog log-likelihood took the heavy
# row's ln mu from the double mu = 1 - e^-u, whose last bit the weight multiplies: off by 3e-9 at
# 1e8, 4.7e-7 at 1e10, 0.41 at 1e16, and 2.9 (the row's whole term) once 1 - mu is below m's last
# bit, from 1e17 on.
@pytest.mark.parametrize("ratio", HEAVY_RATIOS)
@pytest.mark.parametrize("case", ["poisson", "cloglog"])
def test_glm_heavy_row_is_the_exact_optimum(case, ratio):
    ref = EXACT[f"{case}_{ratio}"]
    w = heavy_weights(float(ratio))
    if case == "poisson":
        r = glm_fit("poisson_log", w)
    else:
        r = fit("y ~ x + f", {"y": [float(v) for v in BINARY], "x": X}, {"f": F}, "binomial",
                "cloglog", weights=w)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(ref["beta"], rel=1e-7, abs=1e-9)
    if case == "cloglog":
        # The log-likelihood is flat to second order at the optimum: coefficients 3e-8 off (as
        # at 1e10) cost 9e-12 of it, 1e-7 off (the coefficients' tolerance) about 1e-10; the
        # rounding of a sum near -100 is 1e-13.
        assert r["loglik"] == pytest.approx(ref["loglik"], abs=2e-10)


def cloglog_loglik_exact(y, x, levels, beta, trials, offset):
    """The binomial cloglog log-likelihood of `y ~ x + f` at `beta` in 60-digit decimals: y the
    success shares, trials the prior weights; the binomial coefficients of the light rows (the
    heavy rows have y = 1 and none) in doubles, exact to their rounding."""
    import decimal
    ctx = decimal.Context(prec=60)
    D = decimal.Decimal
    total = D(0)
    for i, yi in enumerate(y):
        eta = D(beta[0]) + D(beta[1]) * D(x[i]) + D(offset[i] if offset else 0.0)
        if levels[i] > 0:
            eta += D(beta[1 + levels[i]])
        u = ctx.exp(eta)
        ln_mu = ctx.ln(ctx.subtract(D(1), ctx.exp(-u)))
        w = D(trials[i])
        total += ctx.multiply(w, D(yi) * ln_mu - (D(1) - D(yi)) * u)
        k = round(yi * trials[i])
        if 0 < k < trials[i]:
            total += D(math.log(math.comb(round(trials[i]), k)))
    return float(total)


# A cloglog fit's reported log-likelihood is the exact one at its own coefficients, heavy rows
# whose mean ends near 1 included (with an offset, with trials, two of them), and an ordinary fit.
# The heavy rows' ln mu once came from the double mu, whose last bit their weight multiplies.
CLOGLOG_SHARES = [min(c, 6) / 6.0 for c in COUNTS]
CLOGLOG_SHARES[HEAVY] = 1.0
CLOGLOG_CASES = {
    "offset_1e15": (BINARY, heavy_weights(1e15), [0.4 * math.sin(1.7 * i) for i in range(20)]),
    "trials_6e14": (CLOGLOG_SHARES, heavy_weights(1e14, base=6.0), None),
    "two_rows_1e13": (BINARY, [1e13 if i in (HEAVY, 8) else 1.0 for i in range(20)], None),
    "ordinary": (BINARY, [1.0] * 20, None),
}


@pytest.mark.parametrize("case", sorted(CLOGLOG_CASES))
def test_glm_cloglog_loglik_is_exact_at_its_coefficients(case):
    y, w, offset = CLOGLOG_CASES[case]
    r = fit("y ~ x + f", {"y": [float(v) for v in y], "x": X}, {"f": F}, "binomial", "cloglog",
            weights=w, offset=offset)
    assert r["converged"] is True, causes(r)
    exact = cloglog_loglik_exact(y, X, F[1], r["beta"], w, offset)
    # Rounding: a sum near -900 at most (2e-13 here), and the coefficients' last bits times the
    # heavy rows' scores at the optimum (a few units each). The build that took ln mu from the
    # double mu was off by 2e-4 (two rows) to 0.026 (trials).
    assert r["loglik"] == pytest.approx(exact, abs=1e-11)


# Seeded responses, the heavy row 1e4 .. 1e300 times the others, every family: each fit equals
# R's limit to within the heavy row's pull on it (1 / ratio), or fails with the cause.
def test_glm_heavy_row_scan():
    rng = np.random.default_rng(7)
    for name, (family, link, _, trials) in sorted(FAMILIES.items()):
        for seed in range(3):
            mu = np.exp(0.3 + 0.4 * np.array(X))
            counts = rng.poisson(mu)
            counts[HEAVY] = max(counts[HEAVY], 1)
            if family == "binomial":
                y = np.minimum(counts, 5) / 6.0
                y[HEAVY] = max(y[HEAVY], 1 / 6)
            elif family in ("poisson", "negativebinomial"):
                y = counts.astype(float)
            else:
                y = counts + 1.0
            fits = {}
            for e in [4, 5, 6, 7] + list(range(10, 301, 10)):
                r = glm_fit(name, heavy_weights(10.0 ** e), y=list(y))
                assert r["converged"] is True, (name, e, causes(r))
                fits[e] = r["beta"]
            # Successive fits close in on the limit as 1 / ratio; at 1e7 the fit is statsmodels'.
            assert fits[7] == pytest.approx(fits[6], rel=1e-4, abs=1e-6), name
            assert fits[6] == pytest.approx(fits[5], rel=1e-3, abs=1e-5), name
            # From 1e10 on the fits are the limit, to within 1e-6.
            for e in range(10, 301, 10):
                assert fits[e] == pytest.approx(fits[300], rel=1e-6, abs=1e-9), (name, e)
            if family != "negativebinomial":
                ref = statsmodels_fit(family, link, y, [trials * v for v in heavy_weights(1e7)])
                assert fits[7] == pytest.approx(ref, rel=1e-6, abs=1e-9), name


def statsmodels_fit(family, link, y, w):
    import statsmodels.api as sm
    links = sm.families.links
    fam = {
        ("poisson", "log"): sm.families.Poisson(),
        ("binomial", "logit"): sm.families.Binomial(),
        ("gamma", "log"): sm.families.Gamma(links.Log()),
        ("gamma", "inverse"): sm.families.Gamma(links.InversePower()),
        ("inversegaussian", "log"): sm.families.InverseGaussian(links.Log()),
    }[(family, link)]
    design = ls_design(X, F[1])
    res = sm.GLM(np.asarray(y), design, family=fam, var_weights=np.asarray(w)).fit(
        tol=1e-14, maxiter=1000, method="IRLS")
    return list(res.params)



# Heavy rows that repeat one another's directions: five rows weigh 1e17 or 1e100 times the rest,
# more than the coefficients of y ~ x + f, but they share one x, so they fix only the intercept
# at that x and the levels (three directions of four). The slope is left to the light rows, whose
# share of X'WX is rounding: they failed with "the prior weights lie too far apart"; the fit is
# the limit, R's at 1e8. With the five x apart they fix every direction and the fit is theirs
# alone (the rest weigh 1e-17 or less of it).
HEAVY_ROWS = [0, 1, 2, 3, 4]


@pytest.mark.parametrize("name", sorted(FAMILIES))
@pytest.mark.parametrize("ratio", [1e17, 1e100])
@pytest.mark.parametrize("shared_x", [True, False])
def test_glm_heavy_rows_that_fix_fewer_directions_than_coefficients(name, ratio, shared_x):
    family, link, resp, trials = FAMILIES[name]
    x = list(X)
    if shared_x:
        for i in HEAVY_ROWS:
            x[i] = 0.5
    w = [1.0] * 20
    for i in HEAVY_ROWS:
        w[i] = ratio
    r = fit("y ~ x + f", {"y": resp, "x": x}, {"f": F}, family, link,
            weights=[trials * v for v in w])
    if shared_x:
        # The limit: R's fit at 1e8, 1e-8 from it. The negative binomial has no R reference
        # here (glm.nb's shape search differs, above); R's inverse Gaussian log-link fit stops
        # with the score of x at 1.8e-4 (its deviance, held by the heavy rows, stops moving
        # first), 4e-6 from the optimum, whose scores the engine balances to 1e-8.
        assert r["converged"] is True, causes(r)
        if name not in ("negative_binomial_log", "inverse_gaussian_log"):
            assert r["beta"] == pytest.approx(REF["shared8_" + name], rel=1e-6, abs=1e-8)
        return
    alone = fit("y ~ x + f", {"y": [resp[i] for i in HEAVY_ROWS], "x": [x[i] for i in HEAVY_ROWS]},
                {"f": (F[0], [F[1][i] for i in HEAVY_ROWS])}, family, link,
                weights=[float(trials)] * len(HEAVY_ROWS))
    if alone["converged"]:
        assert r["converged"] is True, causes(r)
        assert r["beta"] == pytest.approx(alone["beta"], rel=1e-6, abs=1e-9)

# Gamma weights of order 1e150 or more beside one of 1e-200: the right coefficients beside a NaN
# log-likelihood. The row's shape w / phi (1e-350) is past the doubles; its density still counts,
# as -ln of that shape. Reference: the profile log-likelihood over phi maximised by scipy, the
# tiny row in logarithms.
@pytest.mark.parametrize("scale", [1.0, 1e100, 1e150, 1e200, 1e300])
def test_gamma_loglik_with_one_tiny_weight(scale):
    y = np.array([c + 1.0 for c in COUNTS])
    w = [scale] * 20
    w[7] = 1e-200
    r = fit("y ~ x + f", {"y": list(y), "x": X}, {"f": F}, "gamma", "log", weights=w)
    assert r["converged"] is True, causes(r)
    mu = np.array(r["fitted"])
    lw = np.log(np.array(w))
    unit = 2.0 * (-np.log(y / mu) + (y - mu) / mu)

    def loglik(log_phi):
        lk = lw - log_phi
        k = np.exp(lk)
        small = lk < -600.0
        body = np.where(small, lk, k * lk - k - special.gammaln(np.where(small, 1.0, k)))
        return float(np.sum(-k * unit / 2.0 + body - np.log(y)))

    lo, hi = math.log(scale) - 30, math.log(scale) + 30
    best = optimize.minimize_scalar(lambda a: -loglik(a), bounds=(lo, hi), method="bounded",
                                    options={"xatol": 1e-12})
    assert r["loglik"] == pytest.approx(loglik(best.x), rel=1e-9, abs=1e-7)


# ------------------------------------------------------------------ GLMs, far offsets

def log_prob(link, eta):
    """(ln P(y = 1), ln P(y = 0)) at eta, stable far out on either side."""
    eta = np.asarray(eta, dtype=float)
    if link == "logit":
        return -np.logaddexp(0.0, -eta), -np.logaddexp(0.0, eta)
    if link == "probit":
        return special.log_ndtr(eta), special.log_ndtr(-eta)
    e = np.exp(np.minimum(eta, 700.0))
    far = eta < -30.0
    lp = np.where(far, eta - e / 2.0, np.log(-np.expm1(-np.where(far, 1.0, e))))
    return lp, -e


def scipy_optimum(link, x, y, offset, start):
    """The maximum of the binomial or Poisson log-likelihood of y ~ x, iterated to its end."""
    x = np.asarray(x)
    y = np.asarray(y)
    offset = np.asarray(offset)

    def nll(b):
        eta = b[0] + b[1] * x + offset
        if link == "log":
            return -float(np.sum(y * eta - np.exp(np.minimum(eta, 700.0))))
        lp, lq = log_prob(link, eta)
        return -float(np.sum(y * lp + (1 - y) * lq))

    res = optimize.minimize(nll, start, method="BFGS", options={"gtol": 1e-11})
    res = optimize.minimize(nll, res.x, method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000})
    return res.x


# A success row of a logit y ~ x offset to -700 or -1000 failed "IRLS stopped without converging
# after 50 iterations"; the optimum is scipy's at every offset, as R gives it at -30.
@pytest.mark.parametrize("off", [-300.0, -700.0, -1000.0])
def test_logit_success_row_far_offset(off):
    offset = [0.0] * 20
    offset[0] = off
    r = fit("y ~ x", {"y": [float(v) for v in BINARY], "x": X}, family="binomial", link="logit",
            offset=offset)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(REF["offset_logit"], rel=1e-6, abs=1e-8)



def probit_optimum(x, y, offset):
    """The maximum of the probit log-likelihood of y ~ x by Newton's method on log_ndtr, exact
    at any distance into the tails, and the Fisher standard errors there from the rows
    (phi^2 / (Phi (1 - Phi)) in logarithms, floored at 1e-300 as the fit's working weights; a
    QR of the weighted rows keeps what X'WX would round away)."""
    X_ = np.column_stack([np.ones(len(x)), x])
    y = np.asarray(y, dtype=float)
    sign = 2.0 * y - 1.0
    off = np.asarray(offset, dtype=float)

    def parts(b):
        t = sign * (X_ @ b + off)
        lp = special.log_ndtr(t)
        lam = np.exp(-0.5 * t * t - 0.5 * math.log(2 * math.pi) - lp)
        return lp.sum(), X_.T @ (sign * lam), X_.T @ (X_ * (lam * (t + lam))[:, None])

    b = np.zeros(2)
    f, g, h = parts(b)
    for _ in range(200):
        step = np.linalg.solve(h, g)
        t = 1.0
        while parts(b + t * step)[0] < f - 1e-12 * abs(f):
            t /= 2.0
        b = b + t * step
        f, g, h = parts(b)
        if np.max(np.abs(t * step)) <= 1e-13 * (1.0 + np.max(np.abs(b))):
            break
    eta = X_ @ b + off
    log_w = (-eta * eta - math.log(2 * math.pi) - special.log_ndtr(eta)
             - special.log_ndtr(-eta))
    r = np.linalg.qr(np.exp(np.maximum(log_w, math.log(1e-300)) / 2)[:, None] * X_, mode="r")
    return b, np.sqrt(np.sum(np.linalg.inv(r) ** 2, axis=1)), f


# A success row of a probit y ~ x offset to -500 or beyond failed "IRLS stopped without
# converging after 1 iterations" (-300 on other designs): log Phi is -eta^2/2 out there, so the
# row pulls the coefficients into the hundreds (124.7 and 136.0 at -1000), where every row's
# Fisher weight phi^2 / (Phi (1 - Phi)) is below e^-60 and X'WX keeps no Cholesky factor, while
# the observed information is about 1 a row. R's glm clamps the probit's eta to +-8.1 and
# "converges" at 1e14 and more; the reference is the exact likelihood's optimum.
@pytest.mark.parametrize("off", [-30.0, -300.0, -500.0, -700.0, -1000.0])
def test_probit_success_row_far_offset(off):
    offset = [0.0] * 20
    offset[0] = off
    r = fit("y ~ x", {"y": [float(v) for v in BINARY], "x": X}, family="binomial", link="probit",
            offset=offset)
    assert r["converged"] is True, causes(r)
    beta, se, loglik = probit_optimum(X, BINARY, offset)
    assert r["beta"] == pytest.approx(list(beta), rel=1e-8)
    assert r["se"] == pytest.approx(list(se), rel=1e-6)
    assert r["loglik"] == pytest.approx(loglik, rel=1e-12)


# Seeded designs, a success row offset to -30 .. -1000: every fit is the optimum of the exact
# probit likelihood.
def test_probit_single_row_far_offset_scan():
    rng = np.random.default_rng(72)
    for design in range(6):
        n = int(rng.integers(20, 31))
        x, y = seeded_binary(rng, n)
        pull = int(np.flatnonzero(y > 0)[design % 3])
        for off in [-30.0, -100.0, -300.0, -500.0, -700.0, -850.0, -1000.0]:
            offset = np.zeros(n)
            offset[pull] = off
            r = fit("y ~ x", {"y": list(y), "x": list(x)}, family="binomial", link="probit",
                    offset=list(offset))
            assert r["converged"] is True, (design, off, causes(r))
            beta, _, _ = probit_optimum(x, y, offset)
            assert r["beta"] == pytest.approx(list(beta), rel=1e-7, abs=1e-9), (design, off)


# Counts whose first row (5 at x = 1.6361) pulls against an offset of -100 or beyond: the
# negative binomial's optimum then has a small shape (0.016 at -100, 0.0054 at -300), where every
# row's deviance is nearly linear on both sides of its count; the fit walked 50 iterations and
# failed "IRLS stopped without converging after 50 iterations". At -1000 the optimum (shape
# 0.0017, coefficients 534.8 and 283.9) puts other rows at eta = 924, past the log link's clamp
# at 700: the fit fails and says it stopped there.
NB_X = [1.6361, -0.3916, 0.6229, -0.5574, -0.2871, 0.7817, -1.8496, -0.4203, -1.3897, -0.5665,
        1.2015, -1.7207, 0.4622, 0.2695, 0.7996, 1.3711, -1.449, -2.08, -1.6806, -0.0273,
        -1.8921, 0.5832]
NB_Y = [5, 0, 2, 1, 2, 1, 0, 3, 0, 1, 2, 0, 0, 3, 4, 4, 1, 0, 0, 1, 1, 4]


def nb_optimum(x, y, offset, start):
    """The maximum of the negative-binomial log-likelihood of y ~ x over the coefficients and
    ln theta, iterated from `start` to its end; (coefficients, theta, log-likelihood)."""
    x, y, off = (np.asarray(v, dtype=float) for v in (x, y, offset))

    def nll(v):
        eta = v[0] + v[1] * x + off
        lt = v[2]
        th = math.exp(lt)
        la = np.logaddexp(eta, lt)
        return -float(np.sum(special.gammaln(y + th) - special.gammaln(th)
                             - special.gammaln(y + 1) + y * (eta - la) + th * (lt - la)))

    res = optimize.minimize(nll, start, method="BFGS", options={"gtol": 1e-10})
    res = optimize.minimize(nll, res.x, method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 3000})
    return res.x[:2], math.exp(res.x[2]), -res.fun


@pytest.mark.parametrize("off", [-30.0, -100.0, -300.0, -1000.0])
def test_negative_binomial_count_row_far_offset(off):
    offset = [0.0] * len(NB_X)
    offset[0] = off
    r = fit("y ~ x", {"y": [float(v) for v in NB_Y], "x": NB_X}, family="negativebinomial",
            link="log", offset=offset)
    if off <= -1000.0:
        assert failed_because(r, "stopped at the link's clamps"), causes(r)
        return
    assert r["converged"] is True, causes(r)
    beta, theta, loglik = nb_optimum(NB_X, NB_Y, offset, list(r["beta"]) + [
        math.log(r["dispersion"])])
    assert r["beta"] == pytest.approx(list(beta), rel=1e-6)
    assert r["dispersion"] == pytest.approx(theta, rel=1e-5)
    assert r["loglik"] == pytest.approx(loglik, rel=1e-10)


# Seeded count designs, the first count row offset to -30 .. -1000: each fit is the optimum of
# the negative-binomial likelihood, or fails at the clamps where that optimum puts a row past
# eta = 700. (Where the likelihood rises on towards the Poisson the shape stops at its bound of
# 10000, as without the offset.)
def test_negative_binomial_single_row_far_offset_scan():
    rng = np.random.default_rng(700)
    for design in range(4):
        n = int(rng.integers(20, 31))
        x, y = seeded_counts(rng, n)
        for off in [-30.0, -100.0, -300.0, -700.0, -1000.0]:
            offset = np.zeros(n)
            offset[0] = off
            r = fit("y ~ x", {"y": list(y), "x": list(x)}, family="negativebinomial",
                    link="log", offset=list(offset))
            if r["converged"] and r["dispersion"] > 9999.0:
                continue
            start = [0.0, 0.0, 0.0]
            if r["converged"]:
                start = list(r["beta"]) + [math.log(r["dispersion"])]
            beta, theta, loglik = nb_optimum(x, y, offset, start)
            if not r["converged"]:
                assert failed_because(r, "stopped at the link's clamps"), (design, off, causes(r))
                assert np.max(beta[0] + beta[1] * x + offset) > 700.0, (design, off)
                continue
            assert r["beta"] == pytest.approx(list(beta), rel=1e-6, abs=1e-6), (design, off)
            assert r["dispersion"] == pytest.approx(theta, rel=1e-4), (design, off)
            assert r["loglik"] == pytest.approx(loglik, rel=1e-10), (design, off)

BINARY_LINKS = [("binomial", "logit"), ("binomial", "probit"), ("binomial", "cloglog")]
COUNT_LINKS = [("poisson", "log"), ("negativebinomial", "log")]
OFFSETS = [-300.0, -500.0, -700.0, -850.0, -1000.0]


def seeded_binary(rng, n):
    while True:
        x = rng.standard_normal(n)
        y = (rng.random(n) < special.expit(0.2 + 1.2 * x)).astype(float)
        r = fit("y ~ x", {"y": list(y), "x": list(x)}, family="binomial", link="logit")
        if r["converged"] and 3 <= y.sum() <= n - 3:
            return x, y


def seeded_counts(rng, n):
    x = rng.standard_normal(n)
    y = rng.poisson(np.exp(0.5 + 0.5 * x)).astype(float)
    y[0] = max(y[0], 2.0)
    y[1] = 0.0
    return x, y


# One row offset to -300 .. -1000 on seeded designs. A row whose response pulls against its
# offset (a success, a count) adds its offset plus x b to the log-likelihood of logit, cloglog
# and Poisson, so their optimum is the same at every offset, scipy's. A row that agrees with its
# offset (a failure, a zero count) drops out: the fit without it. A cloglog success below -700
# meets the clamp of its exponential, and says so.
@pytest.mark.parametrize("family, link", [("binomial", "logit"), ("binomial", "cloglog"),
                                          ("poisson", "log")])
def test_single_row_far_offset_scan(family, link):
    rng = np.random.default_rng(700)
    for _ in range(4):
        n = int(rng.integers(20, 31))
        if family == "binomial":
            x, y = seeded_binary(rng, n)
        else:
            x, y = seeded_counts(rng, n)
        pull = int(np.flatnonzero(y > 0)[0])
        agree = int(np.flatnonzero(y == 0)[0])
        keep = [i for i in range(n) if i != agree]
        dropped = fit("y ~ x", {"y": list(y[keep]), "x": list(x[keep])}, family=family, link=link)
        assert dropped["converged"] is True, causes(dropped)
        first = None
        for off in OFFSETS:
            offset = np.zeros(n)
            offset[pull] = off
            r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link,
                    offset=list(offset))
            if link == "cloglog" and off <= -700 and not r["converged"]:
                assert failed_because(r, "link's exponential is clamped") or failed_because(
                    r, "past the link's clamps"), (off, causes(r))
                continue
            assert r["converged"] is True, (family, link, off, causes(r))
            if first is None:
                first = scipy_optimum(link, x, y, offset, r["beta"])
            assert r["beta"] == pytest.approx(list(first), rel=1e-6, abs=1e-7), off
            offset = np.zeros(n)
            offset[agree] = off
            r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link,
                    offset=list(offset))
            assert r["converged"] is True, (family, link, off, causes(r))
            assert r["beta"] == pytest.approx(dropped["beta"], rel=1e-6, abs=1e-8), off




# The same links on the design above, row 3 offset up by 30, 300, 700: R's glm from the fit
# without the offset.
@pytest.mark.parametrize("off", [30, 300, 700])
@pytest.mark.parametrize("family, link, key", [("gamma", "inverse", "gamma_inverse"),
                                               ("inversegaussian", "inverse_squared",
                                                "inverse_gaussian")])
def test_inverse_link_row_offset_up_is_r(family, link, key, off):
    offset = [0.0] * 20
    offset[3] = float(off)
    r = fit("y ~ x", {"y": [c + 1.0 for c in COUNTS], "x": X}, family=family, link=link,
            offset=offset)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(REF[f"offset_{key}_{off}"], rel=1e-8)

# Gamma inverse-link and inverse Gaussian inverse-squared GLMs with one row offset up by
# 1 .. 700 (their links take no offset that would leave eta below 0 on the row): each fit is the
# optimum of the deviance, found by scipy from the fit's own point and from the fit without
# the offset.
@pytest.mark.parametrize("family, link, power", [("gamma", "inverse", 1),
                                                 ("inversegaussian", "inverse_squared", 2)])
def test_inverse_link_single_row_far_offset_scan(family, link, power):
    rng = np.random.default_rng(300)
    for _ in range(2):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        design = np.column_stack([np.ones(25), x])
        plain = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in [1.0, 30.0, 300.0, 700.0]:
                offset = np.zeros(25)
                offset[row] = off

                def deviance(b):
                    eta = design @ b + offset
                    if np.any(eta <= 0.0):
                        return np.inf
                    if power == 1:
                        return float(np.sum(2.0 * (-np.log(y * eta) + y * eta - 1.0)))
                    return float(np.sum((y * np.sqrt(eta) - 1.0) ** 2 / y))

                r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link,
                        offset=list(offset))
                assert r["converged"] is True, (row, off, causes(r))
                best = min(
                    optimize.minimize(deviance, start, method="Nelder-Mead",
                                      options={"xatol": 1e-13, "fatol": 1e-15,
                                               "maxiter": 20000}).fun
                    for start in (r["beta"], plain["beta"]))
                assert deviance(np.array(r["beta"])) <= best * (1 + 1e-12) + 1e-12, (row, off)
