"""Fits with a covariate far from unit scale: x times s for s from 1e-200 to 1e300.

The model maps such a fit onto the fit at unit scale: the coefficient of x and its standard error
go over s, nothing else moves, and every test (p-values, type II and III rows, Wald comparisons)
stays. Every fit of a column the fit entry accepts is either that fit, or a failure whose cause
names the column. The covariance is formed at the coefficients' units, so it does not leave the
doubles where the caller-scale variance (near 1e-320 for a column near 1e160) does; R's glm gives
the unit-scale answer at 1e154 (tests/reference/column_scale.R)."""

import math
import random

import pytest

from veltra import _native
from conftest import load_reference

DATA, REF = load_reference("column_scale", "logit")


def kinds(r):
    return sorted(n["kind"] for n in r["notes"])


def close(a, b, rel):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= rel * max(abs(a), abs(b))


# ------------------------------------------------------------------ the logit reproducer

# x times s: from 1e154 the Wald chi-square of x was inf (p 0), from 1e162 it was 0 (standard
# error 0, p NaN), all "converged" with no note; from 1e-155 down the fit failed with "standard
# error is NaN".
LOGIT_SCALES = [1.0, 1e153, 1e154, 1e158, 1e160, 1e162, 1e200, 1e300, 1e-100, 1e-155, 1e-200]


@pytest.mark.parametrize("s", LOGIT_SCALES, ids=[f"{s:g}" for s in LOGIT_SCALES])
def test_logit_covariate_at_any_scale_matches_r_at_unit_scale(s):
    r = _native.fit("y ~ x", {"y": DATA["y"], "x": [v * s for v in DATA["x"]]}, {}, "binomial",
                    "logit", "hessian", 1, None, None, None, None, False, None)
    assert r["converged"] is True and r["notes"] == []
    beta, se, chisq, p = REF["s0"]
    assert r["beta"][1] * s == pytest.approx(beta, rel=1e-7)
    assert r["se"][1] * s == pytest.approx(se, rel=1e-7)
    for table in ("term_table_type3", "term_table_type2"):
        t = r[table]
        assert t["statistic"][-1] == pytest.approx(chisq, rel=1e-7)
        assert t["p_value"][-1] == pytest.approx(p, rel=1e-7)
    # The reported covariance is the caller-scale one, as far as the doubles hold it.
    v = r["vcov"][1][1]
    if v != 0.0 and math.isfinite(v) and abs(math.log2(v)) < 1000:
        assert math.sqrt(v) * s == pytest.approx(se, rel=1e-6)


# ------------------------------------------------------------------ seeded scans, every family

def scan_data(seed, family, n=40, groups=5):
    rng = random.Random(seed)
    x = [rng.gauss(0, 1) for _ in range(n)]
    z = [rng.gauss(0, 1) for _ in range(n)]
    g = [i % groups for i in range(n)]
    u = [rng.gauss(0, 0.7) for _ in range(groups)]
    eta = [0.3 + 0.6 * a - 0.4 * b + u[k] for a, b, k in zip(x, z, g)]

    def poisson(m):
        limit, k, prod = math.exp(-m), 0, rng.random()
        while prod >= limit:
            k += 1
            prod *= rng.random()
        return float(k)

    if family == "gaussian":
        y = [e + rng.gauss(0, 1) for e in eta]
    elif family == "binomial":
        y = [1.0 if rng.random() < 1 / (1 + math.exp(-e)) else 0.0 for e in eta]
    elif family == "poisson":
        y = [poisson(math.exp(e)) for e in eta]
    elif family == "negativebinomial":
        y = [poisson(math.exp(e) * rng.gammavariate(2, 0.5)) for e in eta]
    else:
        y = [rng.gammavariate(3, math.exp(e) / 3) for e in eta]
    return x, z, g, y


# (name, family, link, with a random intercept, relative tolerance against the unit-scale fit)
FAMILIES = [
    ("least_squares", "gaussian", "identity", False, 1e-9),
    ("binomial", "binomial", "logit", False, 1e-7),
    ("poisson", "poisson", "log", False, 1e-7),
    ("negative_binomial", "negativebinomial", "log", False, 1e-6),
    ("gamma", "gamma", "log", False, 1e-7),
    ("lmm", "gaussian", "identity", True, 1e-5),
    ("poisson_glmm", "poisson", "log", True, 1e-4),
]

# Every 25th power of ten from 1e-200 to 1e300, and the sizes where the fits went wrong.
SCALES = [10.0 ** e for e in range(-200, 301, 25)] + [
    1e-155, 1e154, 10.0 ** 158.5, 1e160, 1e161, 10.0 ** 161.25, 1e162]


def scan_fit(family, link, random_intercept, x, z, g, y, s):
    formula = "y ~ x + z" + (" + (1 | g)" if random_intercept else "")
    factors = {"g": ([f"g{k}" for k in range(5)], g)} if random_intercept else {}
    return _native.fit(formula, {"y": y, "x": [v * s for v in x], "z": z}, factors, family, link,
                       "hessian", 1, None, None, None, None, True, None)


@pytest.mark.parametrize("name,family,link,random_intercept,rel", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
def test_scan_over_the_scale_of_a_covariate(name, family, link, random_intercept, rel):
    for seed in (11, 12):
        x, z, g, y = scan_data(seed, family)
        base = scan_fit(family, link, random_intercept, x, z, g, y, 1.0)
        assert base["converged"] is True
        for s in SCALES:
            r = scan_fit(family, link, random_intercept, x, z, g, y, s)
            where = f"{name} seed {seed} x times {s:g}"
            if r["converged"] is not True:
                causes = [n for n in r["notes"] if n["kind"] == "failure_cause"]
                assert causes and 1 in causes[0]["columns"], where
                continue
            assert kinds(r) == kinds(base), where
            assert close(r["beta"][1] * s, base["beta"][1], rel), where
            assert close(r["se"][1] * s, base["se"][1], rel), where
            for j in (0, 2):
                assert close(r["beta"][j], base["beta"][j], rel), where
                assert close(r["se"][j], base["se"][j], rel), where
                assert close(r["coef_p"][j], base["coef_p"][j], rel), where
            assert close(r["coef_p"][1], base["coef_p"][1], rel), where
            # The REML criterion carries log det X'X, which moves by 2 ln s.
            shift = math.log(s) if random_intercept and family == "gaussian" else 0.0
            assert close(r["loglik"] + shift, base["loglik"], rel), where
            for table in ("term_table_type3", "term_table_type2"):
                t, b = r[table], base[table]
                for i in range(len(b["statistic"])):
                    assert close(t["statistic"][i], b["statistic"][i], rel), (where, table, i)
                    assert close(t["p_value"][i], b["p_value"][i], rel), (where, table, i)


# A Gamma comparison's Wald F of a covariate at 1e155 was inf (p 0).
@pytest.mark.parametrize("s", [1e155, 1e160, 1e-180])
def test_gamma_wald_comparison_of_a_far_covariate(s):
    x, z, _, y = scan_data(3, "gamma")

    def compare(scale):
        numeric = {"y": y, "x": [v * scale for v in x], "z": z}
        return _native.compare("y ~ z", "y ~ x + z", numeric, {}, "gamma", "log", 1, None, None,
                               None, None)

    base, r = compare(1.0), compare(s)
    assert r["test"] == base["test"]
    assert r["statistic"] == pytest.approx(base["statistic"], rel=1e-7)
    assert r["p_value"] == pytest.approx(base["p_value"], rel=1e-7)


# A least-squares fit that found no optimum (here a residual variance below the normal doubles)
# reports no test of its coefficients: its p-values and table rows are NaN, not a p of 0 or an F
# of inf read off the point where it stopped.
def test_failed_least_squares_fit_reports_no_tests():
    x, z, _, y = scan_data(4, "gaussian")
    r = _native.fit("y ~ x + z", {"y": [v * 1e-200 for v in y], "x": x, "z": z}, {}, "gaussian",
                    "identity", "hessian", 1, None, None, None, None, True, None)
    assert r["converged"] is False and kinds(r) == ["failure_cause"]
    assert all(math.isnan(p) for p in r["coef_p"])
    for table in ("term_table_type3", "term_table_type2"):
        assert all(math.isnan(v) for v in r[table]["statistic"])
        assert all(math.isnan(v) for v in r[table]["p_value"])


# ------------------------------------------------------------------ comparisons of stored fits

def stored(r, formula, family, link):
    """The stored form of a fit dictionary that compare_fits reads."""
    return {
        "formula": formula, "family": family, "link": link, "loglik": r["loglik"],
        "df": r["df"], "nobs": r["nobs"], "reml": r["reml"], "objective": r["objective"],
        "objective_nodes": r["objective_nodes"], "converged": r["converged"],
        "varcorr": r["varcorr"], "re_groups": r["re_groups"], "y": r["y"],
        "weights": r["weights"], "offset": r["offset"], "dispersion_held": None,
        "design_summary": None, "rss": r["rss"], "coef_names": r["names"], "coef": r["beta"],
        "vcov": r["vcov"], "aliased": r["aliased"],
    }


def stored_comparison(family, link, reml, x, z, y, sx, sz=1.0, f0="y ~ z"):
    numeric = {"y": y, "x": [v * sx for v in x], "z": [v * sz for v in z]}
    f1 = "y ~ x + z"
    fits = [_native.fit(f, numeric, {}, family, link, "hessian", 1, None, None, None, None,
                        False, reml) for f in (f0, f1)]
    return _native.compare_fits(stored(fits[0], f0, family, link),
                                stored(fits[1], f1, family, link), None, None)


FAR_REFUSAL = "the second model's StoredFit.vcov holds "
# (family, link, reml, scales of x, scales at which the stored fit cannot carry its covariance)
STORED_CASES = [
    ("binomial", "logit", None),
    ("poisson", "log", None),
    ("least_squares_ml", "identity", False),
    ("least_squares_reml", "identity", True),
    ("gamma", "log", None),
]
STORED_SCALES = [1e100, 1e150, 1e154, 1e160, 1e200, 1e300, 1e-150, 1e-155, 1e-160, 1e-200, 1e-300]


# A stored fit carries only its covariance on the caller's scale. Tests that do not read it (the
# likelihood-ratio test, the least-squares F from the rss) give the unit-scale comparison at every
# scale; those fits were refused from 1e-155 down for a variance past the doubles, and a REML
# least-squares fit at 1e160 for a log-likelihood its subnormal covariance's determinant did not
# give. The Gamma comparison's Wald F reads it: where a variance is past the normal doubles it is
# refused and says why (it was inf, p 0, at 1e154 and 1e160, NaN from 1e200), elsewhere it is
# the unit-scale F.
@pytest.mark.parametrize("name,link,reml", STORED_CASES, ids=[c[0] for c in STORED_CASES])
def test_compare_fits_of_a_far_covariate(name, link, reml):
    family = "gaussian" if name.startswith("least_squares") else name
    for seed in (21, 22, 23):
        x, z, _, y = scan_data(seed, family)
        base = stored_comparison(family, link, reml, x, z, y, 1.0)
        for s in STORED_SCALES:
            where = f"{name} seed {seed} x times {s:g}"
            try:
                r = stored_comparison(family, link, reml, x, z, y, s)
            except ValueError as err:
                # Only the Wald F refuses, only past the normal doubles, and always from 1e160
                # and 1e-160 on (between, as the data put the variance).
                assert family == "gamma" and not 1e-150 <= s <= 1e150, (where, str(err))
                assert str(err).startswith(FAR_REFUSAL), where
                assert "far from unit scale" in str(err), where
                continue
            assert family != "gamma" or 1e-155 <= s <= 1e154, where
            assert r["test"] == base["test"], where
            assert r["statistic"] == pytest.approx(base["statistic"], rel=1e-7), where
            assert r["p_value"] == pytest.approx(base["p_value"], rel=1e-7), where


# Two covariates at opposite scales (1e150 and 1e-150): every stored variance is a normal double,
# but the Wald F on the caller's scale lost the smaller one beside the larger (F 65.02 for 80.81);
# read at units near each variance's root it is the unit-scale F.
@pytest.mark.parametrize("sx,sz", [(1e150, 1e-150), (1e120, 1e-140), (1e-150, 1e150)])
def test_compare_fits_gamma_covariates_at_opposite_scales(sx, sz):
    for seed in (21, 22):
        x, z, _, y = scan_data(seed, "gamma")
        base = stored_comparison("gamma", "log", None, x, z, y, 1.0, f0="y ~ 1")
        r = stored_comparison("gamma", "log", None, x, z, y, sx, sz, f0="y ~ 1")
        assert r["statistic"] == pytest.approx(base["statistic"], rel=1e-7), seed
        assert r["p_value"] == pytest.approx(base["p_value"], rel=1e-7), seed
