"""GLMs and negative-binomial GLMs through fit(), against R's glm, MASS::glm.nb and car::Anova
(tests/reference/glm_fit.R) and statsmodels."""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

DATA, REF = load_reference("glm_fit", "glm")
N = len(DATA["x1"])
CODES = [int(v) for v in DATA["f"]]
NUMERIC = {k: v for k, v in DATA.items() if k != "f"}
RHS = "x1 + x2 + f"

FAMILY_RESPONSE = {"binomial": "y_bin", "cbind": "cbind(succ, fail)", "poisson": "y_pois",
                   "gamma": "y_gamma", "inversegaussian": "y_ig"}
CASES = sorted({k.rsplit("_", 1)[0] for k in REF
                if k.split("_")[0] in FAMILY_RESPONSE})


def fit(formula, family, link, weights=None, offset=None, **extra):
    return _native.fit(**fit_args(
        formula=formula, numeric_columns=NUMERIC,
        factor_columns={"f": (["0", "1", "2"], CODES)}, family=family, link=link,
        weights=weights, offset=offset, **extra))


def parse_case(case):
    fam, rest = case.split("_", 1)
    link, variant = rest.rsplit("_", 1)
    return fam, link, variant


def fit_case(case):
    fam, link, variant = parse_case(case)
    family = "binomial" if fam == "cbind" else fam
    weights = offset = None
    if variant == "weighted":
        weights = DATA["wi"] if fam == "binomial" else DATA["w"]
    if variant == "offset":
        offset = DATA["off_inv"] if link in ("inverse", "inverse_squared") else DATA["off"]
    return fit(f"{FAMILY_RESPONSE[fam]} ~ {RHS}", family, link, weights, offset)


@pytest.mark.parametrize("case", CASES)
def test_glm_matches_r(case):
    fam, link, _ = parse_case(case)
    r = fit_case(case)
    assert r["converged"]
    assert r["objective"] == "maximum_likelihood"
    np.testing.assert_allclose(r["beta"], REF[case + "_beta"], rtol=1e-8, atol=1e-12)
    # The standard errors come from the weights of the last solve, one step before the reported
    # coefficients. In the inverse-squared data one row sits at eta = 7e-4 (mu = 37), where
    # the weight mu^3/4 moves fast enough for that step to show at 3e-6.
    se_tol = 1e-5 if link == "inverse_squared" else 1e-6
    np.testing.assert_allclose(r["se"], REF[case + "_se"], rtol=se_tol)
    assert r["loglik"] == pytest.approx(REF[case + "_loglik"][0], rel=0, abs=1e-8)
    scaled = fam in ("gamma", "inversegaussian")
    if scaled:
        assert r["dispersion"] == pytest.approx(REF[case + "_dispersion"][0], rel=1e-6)
        assert r["df_method"] == "residual"
        # Far in the tail p moves by t^2 times the relative change of t: compare ln p there.
        got, want = np.array(r["coef_p"]), np.array(REF[case + "_p"])
        tail = want < 1e-10
        np.testing.assert_allclose(got[~tail], want[~tail], rtol=se_tol)
        np.testing.assert_allclose(np.log(got[tail]), np.log(want[tail]),
                                   rtol=1e-7 if se_tol == 1e-6 else 2 * se_tol)
        assert r["df"] == len(r["beta"]) + 1
        assert r["coef_df"] == [N - len(r["beta"])] * len(r["beta"])
        assert r["term_test_auto"] == {"test": "F", "reason": "f_test"}
    else:
        assert r["dispersion"] == 1.0
        assert r["df_method"] == "none"
        assert all(math.isnan(v) for v in r["coef_p"])
        assert r["df"] == len(r["beta"])
        assert r["term_test_auto"] == {"test": "chisq", "reason": "no_random_effects"}
    assert len(r["fitted"]) == N


def test_collinear_design_takes_the_givens_path_and_matches_r():
    r = fit("y_pois ~ x1 + x3", "poisson", "log")
    assert r["converged"]
    np.testing.assert_allclose(r["beta"], REF["collinear_poisson_beta"], rtol=1e-6)
    np.testing.assert_allclose(r["se"], REF["collinear_poisson_se"], rtol=1e-6)
    assert r["loglik"] == pytest.approx(REF["collinear_poisson_loglik"][0], abs=1e-8)


def test_poisson_wald_tables_match_car_anova():
    r = fit(f"y_pois ~ {RHS}", "poisson", "log")
    for key, tag in (("term_table_type2", "wald2"), ("term_table_type3", "wald3")):
        table = r[key]
        assert table["error"] is None
        assert table["label"] == ["x1", "x2", "f"]
        assert (table["test"], table["reason"]) == ("chisq", "no_random_effects")
        np.testing.assert_allclose(table["statistic"], REF[tag + "_chisq"], rtol=1e-7)
        assert table["num_df"] == REF[tag + "_df"]
        np.testing.assert_allclose(table["p_value"], REF[tag + "_p"], rtol=1e-6)


@pytest.mark.parametrize("variant", ["plain", "weighted", "offset"])
def test_negative_binomial_matches_glm_nb(variant):
    weights = DATA["w"] if variant == "weighted" else None
    offset = DATA["off"] if variant == "offset" else None
    r = fit(f"y_nb ~ {RHS}", "negativebinomial", "log", weights, offset)
    case = "nb_" + variant
    assert r["converged"]
    assert r["dispersion"] == pytest.approx(REF[case + "_theta"][0], rel=1e-4)
    np.testing.assert_allclose(r["beta"], REF[case + "_beta"], rtol=1e-5)
    np.testing.assert_allclose(r["se"], REF[case + "_se"], rtol=1e-4)
    assert r["loglik"] == pytest.approx(REF[case + "_loglik"][0], abs=1e-6)
    assert r["df"] == len(r["beta"]) + 1
    assert r["df_method"] == "none"


def test_under_dispersed_counts_end_at_the_top_of_the_shape_range():
    r = fit(f"y_under ~ {RHS}", "negativebinomial", "log")
    assert r["converged"]
    assert r["dispersion"] > 9999.0


def small(y, x, family="binomial", link="logit", **extra):
    return _native.fit(**fit_args(formula="y ~ x", numeric_columns={"y": y, "x": x},
                                  family=family, link=link, **extra))


@pytest.mark.parametrize("link", ["logit", "probit", "cloglog"])
def test_separated_binomial_is_reported(link):
    x = [-2.0, -1.5, -1.0, -0.5, 0.5, 1.0, 1.5, 2.0]
    r = small([0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0], x, link=link)
    assert not r["converged"]
    assert "separated" in [note["kind"] for note in r["notes"]]
    assert math.isnan(r["loglik"]) and r["df"] == 0


# An all-zero binary response is separated by the intercept (as all-zero counts are); p = n in
# a family that estimates its dispersion has nothing to fit and no verdict.
@pytest.mark.parametrize("y, x, family, link, separated", [
    ([0.0] * 6, [0.1, 0.5, -0.3, 0.8, 1.2, -0.7], "binomial", "logit", True),  # all zeros
    ([0.5, 2.0], [0.1, 0.5], "gamma", "log", False),                            # p = n
])
def test_early_return_gives_an_empty_fit(y, x, family, link, separated):
    r = small(y, x, family, link)
    assert not r["converged"]
    assert all(math.isnan(b) for b in r["beta"])
    assert r["df"] == 0
    assert ("separated" in [note["kind"] for note in r["notes"]]) is separated


# A binary response fitted by as many coefficients as rows: each row's mean runs to its own
# response, 0 or 1, as under complete separation (R's glm: "fitted probabilities numerically 0
# or 1 occurred").
def test_saturated_binary_response_is_separated():
    r = small([0.0, 1.0], [0.1, 0.5])
    assert not r["converged"]
    assert [note["kind"] for note in r["notes"]] == ["separated"]


def test_held_dispersion_counts_no_dispersion_parameter():
    r = fit(f"y_gamma ~ {RHS}", "gamma", "log", dispersion=0.25)
    ref = fit(f"y_gamma ~ {RHS}", "gamma", "log")
    assert r["dispersion"] == 0.25
    assert r["df"] == len(r["beta"]) and r["df_method"] == "none"
    np.testing.assert_allclose(r["beta"], ref["beta"], rtol=1e-12)
    np.testing.assert_allclose(np.array(r["se"]) / np.array(ref["se"]),
                               math.sqrt(0.25 / ref["dispersion"]), rtol=1e-12)


@pytest.mark.filterwarnings("ignore:The InversePower link")
def test_statsmodels_agrees_on_weighted_probit_and_inverse_gamma():
    sm = pytest.importorskip("statsmodels.api")
    f = np.array(CODES)
    X = np.column_stack([np.ones(N), DATA["x1"], DATA["x2"], f == 1, f == 2]).astype(float)
    cases = [
        ("binomial", "probit", "y_bin", sm.families.Binomial(sm.families.links.Probit()),
         DATA["wi"]),
        ("gamma", "inverse", "y_gamma",
         sm.families.Gamma(sm.families.links.InversePower()), DATA["w"]),
    ]
    for family, link, col, sm_family, w in cases:
        r = fit(f"{col} ~ {RHS}", family, link, weights=w)
        ref = sm.GLM(np.array(DATA[col]), X, family=sm_family,
                     var_weights=np.array(w)).fit(tol=1e-13, maxiter=200)
        np.testing.assert_allclose(r["beta"], ref.params, rtol=1e-7)
        np.testing.assert_allclose(r["se"], ref.bse, rtol=1e-6)
