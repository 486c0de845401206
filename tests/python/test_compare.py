"""compare and compare_fits against lme4, RLRsim and R's anova (tests/reference/compare.R and its
outputs); chi-bar p-values from scipy."""

import csv
import math
import os
import re

import pytest
from scipy import stats

from veltra import _native
from conftest import REFERENCE_DIR

FOLDER = os.path.join(REFERENCE_DIR, "compare")
COMPARE = "veltra.compare(data, f0, f1)"


def _results():
    ref = {}
    with open(os.path.join(FOLDER, "results.txt")) as f:
        for line in f:
            words = line.split()
            ref[words[0]] = [float(w) for w in words[1:]]
    return ref


REF = _results()


def load(name):
    """Numeric columns of compare/<name>.csv; the factor f becomes a factor column."""
    with open(os.path.join(FOLDER, name + ".csv")) as f:
        rows = list(csv.DictReader(f))
    numeric = {k: [float(r[k]) for r in rows] for k in rows[0]}
    factors = {}
    if "f" in numeric:
        codes = [int(v) for v in numeric.pop("f")]
        factors["f"] = (["0", "1", "2"], codes)
    return numeric, factors


def run_compare(f0, f1, data, weights=None, nsim=None, seed=None, family="gaussian",
                link="identity"):
    numeric, factors = data
    return _native.compare(f0, f1, numeric, factors, family, link, 1, weights, None, nsim, seed)


def stored(fit, formula, family="gaussian", link="identity", **overrides):
    """The 22-key stored form of a fit dictionary."""
    ds = fit["design_summary"]
    m = {
        "formula": formula, "family": family, "link": link, "loglik": fit["loglik"],
        "df": fit["df"], "nobs": fit["nobs"], "reml": fit["reml"], "objective": fit["objective"],
        "objective_nodes": fit["objective_nodes"], "converged": fit["converged"],
        "varcorr": fit["varcorr"], "re_groups": fit["re_groups"], "y": fit["y"],
        "weights": fit["weights"], "offset": fit["offset"], "dispersion_held": None,
        "design_summary": None if ds is None else (ds["counts"], ds["s"], ds["c"]),
        "rss": fit["rss"], "coef_names": fit["names"], "coef": fit["beta"], "vcov": fit["vcov"],
        "aliased": fit["aliased"],
    }
    m.update(overrides)
    return m


def without_fits(result):
    return {k: v for k, v in result.items() if k not in ("fit0", "fit1")}


def chibar_p(statistic, df):
    low = 0.5 * (1.0 if statistic <= 0 else 0.0) if df <= 1 else 0.5 * stats.chi2.sf(statistic, df - 1)
    return low + 0.5 * stats.chi2.sf(statistic, max(df, 1))


CONSERVATIVE = "Conservative: the true p-value is usually smaller."

# name: (f0, f1, data, weights column, nsim)
PAIRS = {
    "ls": ("y ~ x", "y ~ x + f", "ls", None, None),
    "ml": ("y ~ x + (1 | g)", "y ~ x + z + (1 | g)", "groups30", None, None),
    "slope": ("y ~ x + (1 | g)", "y ~ x + (1 + x | g)", "groups30", None, None),
    "exact30": ("y ~ x", "y ~ x + (1 | g)", "exact30", None, 100000),
    "exact101": ("y ~ x", "y ~ x + (1 | g)", "exact101", None, None),
    "weighted30": ("y ~ x", "y ~ x + (1 | g)", "weighted30", "w", None),
}

_CACHE = {}


def pair(name):
    if name not in _CACHE:
        f0, f1, data_name, wcol, nsim = PAIRS[name]
        numeric, factors = load(data_name)
        weights = numeric.pop(wcol) if wcol else None
        _CACHE[name] = run_compare(f0, f1, (numeric, factors), weights=weights, nsim=nsim)
    return _CACHE[name]


def test_least_squares_pair_matches_anova_of_two_lm_fits():
    r = pair("ls")
    assert (r["test"], r["larger"], r["differs"]) == ("f", 1, "fixed")
    assert r["statistic"] == pytest.approx(REF["ls_F"][0], rel=1e-10)
    assert r["df"] == REF["ls_df"][0]
    assert r["reference"] == {"kind": "f", "df": REF["ls_df"][0], "den_df": REF["ls_den_df"][0]}
    assert r["p_value"] == pytest.approx(REF["ls_p"][0], rel=1e-10)
    assert r["notes"] == []
    for i, side in enumerate(r["sides"]):
        assert side["rss"] == pytest.approx(REF["ls_rss"][i], rel=1e-10)
        assert side["aic"] == pytest.approx(REF["ls_aic"][i], rel=1e-10)
        assert side["bic"] == pytest.approx(REF["ls_bic"][i], rel=1e-10)
        assert side["loglik"] == pytest.approx(REF["ls_loglik"][i], rel=1e-10)
    assert [s["formula"] for s in r["sides"]] == ["y ~ x", "y ~ x + f"]
    assert [s["npar"] for s in r["sides"]] == [3, 5]


def test_ml_pair_matches_anova_of_two_lmer_fits():
    r = pair("ml")
    assert (r["test"], r["objective"], r["objective_nodes"]) == ("lr", "maximum_likelihood", 0)
    assert (r["larger"], r["differs"]) == (1, "fixed")
    assert r["statistic"] == pytest.approx(REF["ml_statistic"][0], abs=1e-5)
    assert r["p_value"] == pytest.approx(REF["ml_p"][0], rel=1e-4)
    assert r["reference"] == {"kind": "chisq", "df": 1} and r["df"] == 1.0
    for i, side in enumerate(r["sides"]):
        assert side["aic"] == pytest.approx(REF["ml_aic"][i], abs=1e-5)
        assert side["bic"] == pytest.approx(REF["ml_bic"][i], abs=1e-5)
        assert math.isnan(side["rss"])
    # both fits come back as fit() gives them, flattened with Wald per-term tables
    assert r["fit0"]["objective"] == r["fit1"]["objective"] == "maximum_likelihood"
    assert r["fit0"]["term_table_type3_lrt"] is None


def test_random_slope_pair_uses_the_chibar_mixture():
    r = pair("slope")
    l0, l1 = REF["slope_loglik"]
    assert (r["objective"], r["differs"]) == ("reml", "random")
    assert r["statistic"] == pytest.approx(2 * (l1 - l0), abs=1e-5)
    assert r["reference"] == {"kind": "chibar", "df": 1} and r["df"] == 2.0
    # p = 1/2 sf(chi2_1) + 1/2 sf(chi2_2) at the statistic
    assert r["p_value"] == pytest.approx(chibar_p(r["statistic"], 2), rel=1e-12)
    assert r["notes"] == [CONSERVATIVE]
    assert all(s["aic"] is None and s["bic"] is None for s in r["sides"])


def test_exact_restricted_test_matches_rlrsim():
    r = pair("exact30")
    assert r["reference"] == {"kind": "exact", "nsim": 100000, "seed": 20261008}
    assert (r["nsim"], r["seed"]) == (100000, 20261008)
    assert r["statistic"] == pytest.approx(REF["exact30_rlrsim_statistic"][0], abs=1e-5)
    p_r = REF["exact30_rlrsim_p"][0]
    # two independent simulations of 100,000 draws each
    assert abs(r["p_value"] - p_r) <= 3 * math.sqrt(2 * p_r * (1 - p_r) / 100000)
    assert r["notes"] == []


@pytest.mark.parametrize("name, line", [
    ("exact101", "The exact restricted likelihood-ratio test was not computed: the grouping factor "
                 "has more than 100 groups (levels with rows); there the exact test is close to "
                 "the 50:50 mixture and takes more time than it gains. The 50:50 mixture is used."),
    ("weighted30", "The exact restricted likelihood-ratio test needs a summary of the larger "
                   "model's design. A fit keeps one only when it is a Gaussian REML fit with at "
                   "least one fixed-effect column and one unweighted (1 | g) as its only random "
                   "term (weights all equal to 1 count as weights). This fit keeps none, so the "
                   "50:50 mixture is used."),
])
def test_exact_test_falls_back_to_the_mixture(name, line):
    r = pair(name)
    l0, l1 = REF[name + "_loglik"]
    assert r["statistic"] == pytest.approx(2 * (l1 - l0), abs=1e-5)
    assert r["reference"] == {"kind": "chibar", "df": 0}
    assert r["p_value"] == pytest.approx(chibar_p(r["statistic"], 1), rel=1e-12)
    assert r["notes"] == [line, CONSERVATIVE]


def _stored_pair(name):
    f0, f1, _, _, _ = PAIRS[name]
    r = pair(name)
    return stored(r["fit0"], f0), stored(r["fit1"], f1)


@pytest.mark.parametrize("name", list(PAIRS))
def test_compare_fits_on_stored_fits_gives_the_same_dictionary(name):
    r = pair(name)
    m0, m1 = _stored_pair(name)
    out = _native.compare_fits(m0, m1, r["nsim"], r["seed"])
    expected = without_fits(r)
    assert list(out) == list(expected)
    assert len(out) == (11 if r["test"] == "f" else 13)
    assert out["statistic"] == r["statistic"] and out["p_value"] == r["p_value"]
    assert repr(out) == repr(expected)


def test_compare_fits_defaults():
    m0, m1 = _stored_pair("slope")
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["nsim"], out["seed"]) == (10000, 20261008)
    out = _native.compare_fits(m0, m1, 1000000, 7)
    assert (out["nsim"], out["seed"]) == (1000000, 7)


def _first_rows_fit(data_name, formula, rows):
    """The stored least-squares fit of `formula` on the first `rows` rows of a data set."""
    numeric, factors = load(data_name)
    numeric = {k: v[:rows] for k, v in numeric.items()}
    factors = {k: (levels, codes[:rows]) for k, (levels, codes) in factors.items()}
    r = _native.fit(formula, numeric, factors, "gaussian", "identity", "hessian", 1, None, None,
                    None, None, True, False)
    return stored(r, formula)


def _dropped(m, j, **changes):
    """A stored fit without its coefficient j (names, estimates, covariance, flags, df; a design
    summary, which describes the columns of the fit it came from, left out)."""
    keep = [i for i in range(len(m["coef"])) if i != j]
    return dict(m, coef_names=[m["coef_names"][i] for i in keep],
                coef=[m["coef"][i] for i in keep],
                vcov=[[m["vcov"][i][k] for k in keep] for i in keep],
                aliased=[m["aliased"][i] for i in keep], df=m["df"] - 1, design_summary=None,
                **changes)


def _refused(m0, m1):
    with pytest.raises(ValueError) as info:
        _native.compare_fits(m0, m1, None, None)
    return str(info.value)


def said_of(side, message):
    """A refusal of one stored fit's values as compare_fits says it of that fit (side 0 or 1)."""
    place = ("the first model", "the second model")[side]
    return f"{place}'s {message}" if message.startswith("StoredFit.") else f"{place}: {message}"


def test_compare_fits_refusals_byte_for_byte():
    ls0, ls1 = _stored_pair("ls")
    ml0, ml1 = _stored_pair("ml")
    r0, r1 = _stored_pair("slope")
    cases = [
        ((ls0, dict(ls1, converged=False)),
         "the second model did not converge, so its log-likelihood is not at a maximum and cannot "
         "be compared. Change the model until it converges (a simpler random part often helps), "
         "then compare again."),
        ((dict(ls0, converged=False), dict(ls1, converged=False)),
         "neither model converged, so their log-likelihoods are not at a maximum and cannot be "
         "compared. Change the model until it converges (a simpler random part often helps), "
         "then compare again."),
        # The second fit holds 59 rows: a fit of the first 59 rows, whose fields agree.
        ((ls0, _first_rows_fit("ls", "y ~ x + f", 59)),
         "the first model has 60 rows and the second has 59; a comparison needs both fits on the "
         "same rows. Fit both models to the same rows, dropping the rows with a missing value in "
         "any variable of either formula first. Or use " + COMPARE + ", which drops those rows "
         "once for both fits."),
        # (weights of 2 double the weighted rss and leave the rest of a least-squares fit as it is)
        ((ls0, dict(ls1, weights=[2.0] * 60, rss=2.0 * ls1["rss"])),
         "the two models were fitted with different weights; a comparison needs the same weights "
         "in both. Fit both models with the same weights. Or use " + COMPARE + ", which takes the "
         "weights once."),
        ((dict(ls0, y=[0.0] + ls0["y"][1:]), dict(ls1, y=[-0.0] + ls1["y"][1:])),
         "the two models have different responses y (the same row count, different values); a "
         "comparison needs both fits on the same data. Fit both models to the same data. Or use "
         + COMPARE + ", which fits both to the same data."),
        ((dict(ls0, offset=[0.5] * 60), ls1),
         "the two models were fitted with different offsets; a comparison needs the same offset "
         "in both. Fit both models with the same offset. Or use " + COMPARE + ", which takes the "
         "offset once."),
        # Gamma fits are GLMs: fitted by maximum likelihood, without a residual sum of squares.
        # (on a positive response, as a Gamma fit has).
        ((dict(ls0, family="gamma", link="log", objective="maximum_likelihood", rss=math.nan,
               y=[abs(v) + 1.0 for v in ls0["y"]]),
          dict(ls1, family="gamma", link="inverse", objective="maximum_likelihood", rss=math.nan,
               y=[abs(v) + 1.0 for v in ls1["y"]])),
         "the first model was fitted as gamma with log link and the second as gamma with inverse "
         "link; a comparison needs the same family and link in both. Fit both models with the "
         "same family and link. Or use " + COMPARE + ", which takes the family and link once."),
        ((dict(ls0, dispersion_held=2.0), ls1),
         "the first model holds the dispersion at 2 and the second does not hold the dispersion; "
         "a comparison needs the same held dispersion in both. Fit both models with the same held "
         "dispersion."),
        ((r0, dict(r1, reml=False, objective="maximum_likelihood")),
         "the first model was fitted by REML and the second by ML; a comparison needs both fitted "
         "the same way. Fit both models by maximum likelihood (ML), or both by REML when their "
         "fixed parts are the same. Or use " + COMPARE + ", which picks the estimator itself."),
        ((dict(ml0, reml=True, objective="reml"), dict(ml1, reml=True, objective="reml")),
         "the two models are REML fits with different fixed effects; the REML likelihood depends "
         "on the fixed effects, so a comparison needs ML fits. Fit both models by maximum "
         "likelihood (ML). Pass reml=False to both fits, or use " + COMPARE + ", which fits both "
         "by ML."),
        ((ml0, _dropped(ml1, 1, formula="y ~ z + (1 | g)")),
         "neither formula is nested in the other (y ~ x + (1 | g) against y ~ z + (1 | g)): each "
         "has a fixed term, a grouping or a random slope the other lacks. A likelihood-ratio test "
         "needs the smaller model's terms, groupings and slopes inside the larger model's; "
         "compare two nested models, or compare these two by AIC and BIC."),
        ((ml0, dict(ml1, formula="w ~ x + z + (1 | g)")),
         "the two formulas have different responses (y and w), so neither model is nested in the "
         "other. Compare two models of the same response."),
        ((ml0, _dropped(ml1, 2, formula="y ~ x + (1 | g)")),
         "the two models have the same fixed and random parts, so there is nothing to test. "
         "Compare two models that differ by at least one parameter."),
        ((ml0, dict(ml1, varcorr=[[1.0, 0.0, 1.0]])),
         "the second model's random-effect groupings do not match its variance blocks: a "
         "comparison needs one grouping per block, with one term per dimension of the block. Copy "
         "them from the lowered model the fit was made on, then compare again."),
        ((dict(ml0, formula="y ~ (x"), ml1),
         "the first model's formula does not parse: formula syntax error at position 0: expected "
         "identifier, got '(x'"),
        ((ml0, dict(ml1, objective="laplace", objective_nodes=7)),
         "the second model: no fit stores the objective \"laplace\" with 7 quadrature nodes"),
    ]
    for (m0, m1), message in cases:
        assert _refused(m0, m1) == message


# Stored values that no fit produces are refused by name, before they can turn into an infinite
# statistic, a negative F or a test on nothing; values a fit does produce pass unchanged.
@pytest.mark.parametrize("side, change, message", [
    (1, dict(loglik=math.inf),
     "StoredFit.loglik must be a finite number whose -2 loglik is finite, got inf"),
    (1, dict(loglik=math.nan),
     "StoredFit.loglik must be a finite number whose -2 loglik is finite, got NaN"),
    # A float in fixed notation shows every digit of its integer value.
    (0, dict(loglik=-1e308), "StoredFit.loglik must be a finite number whose -2 loglik is "
                             "finite, got " + str(int(-1e308))),
    (1, dict(loglik=1e308), "StoredFit.loglik must be a finite number whose -2 loglik is "
                            "finite, got " + str(int(1e308))),
    # rss 0 is an exact fit, whose log-likelihood is +inf.
    (1, dict(rss=0.0, loglik=-10.5),
     "StoredFit.loglik must be inf for a converged least-squares fit with rss 0, got -10.5"),
    (1, dict(rss=-1.0),
     "StoredFit.rss must be a finite number >= 0 for a converged least-squares fit, got -1"),
    (0, dict(rss=math.nan),
     "StoredFit.rss must be a finite number >= 0 for a converged least-squares fit, got NaN"),
    (1, dict(df=1), "StoredFit.df must be 5 for a converged gaussian fit with 4 estimated "
                    "coefficients and 0 variance parameters, got 1"),
    (1, dict(df=2 ** 64 - 1), "StoredFit.df must be 5 for a converged gaussian fit with 4 "
                              "estimated coefficients and 0 variance parameters, got "
                              "18446744073709551615"),
    (0, dict(nobs=0), "StoredFit.nobs must be at least 1, got 0"),
    (1, dict(y=[math.nan] * 60), "StoredFit.y must hold finite numbers, got NaN at index 0"),
    (0, dict(y=[]), "StoredFit.y must not be empty"),
    (0, dict(weights=[0.0] * 60),
     "StoredFit.weights must hold finite numbers > 0, got 0 at index 0"),
    (1, dict(offset=[0.0] * 59 + [math.inf]),
     "StoredFit.offset must hold finite numbers, got inf at index 59"),
    (0, dict(dispersion_held=math.nan),
     "StoredFit.dispersion_held must be None or a finite number > 0, got NaN"),
    (1, dict(dispersion_held=-1.0),
     "StoredFit.dispersion_held must be None or a finite number > 0, got -1"),
])
def test_compare_fits_refuses_stored_values_no_fit_produces(side, change, message):
    pair_ = list(_stored_pair("ls"))
    pair_[side] = dict(pair_[side], **change)
    assert _refused(*pair_) == said_of(side, message)


def _forty_rows():
    """Two stored least-squares fits of 40 rows, y ~ 1 and y ~ x."""
    x = [math.sin(1.7 * i) for i in range(40)]
    y = [1.0 + 0.5 * v + math.cos(2.3 * i + 0.4) for i, v in enumerate(x)]
    numeric = {"y": y, "x": x}
    fits = [_native.fit(f, numeric, {}, "gaussian", "identity", "hessian", 1, None, None, None,
                        None, True, None) for f in ("y ~ 1", "y ~ x")]
    return stored(fits[0], "y ~ 1"), stored(fits[1], "y ~ x")


# A row count other than the response's length once turned into a vector of that many entries
# (2^64 - 1: PanicException; 10^12: MemoryError) or a wrong statistic (10^9, 41).
@pytest.mark.parametrize("nobs", [2 ** 64 - 1, 10 ** 12, 10 ** 9, 41])
def test_compare_fits_refuses_a_row_count_other_than_the_response(nobs):
    m0, m1 = _forty_rows()
    assert _refused(dict(m0, nobs=nobs), dict(m1, nobs=nobs)) == (
        f"the first model's StoredFit.nobs must equal the number of values in y (40), got {nobs}")
    # Either side alone is refused just the same.
    assert _refused(m0, dict(m1, nobs=nobs)) == (
        f"the second model's StoredFit.nobs must equal the number of values in y (40), got {nobs}")


def _with_entry(values, i, v):
    out = list(values)
    out[i] = v
    return out


def _with_vcov_entry(vcov, i, j, v):
    out = [list(row) for row in vcov]
    out[i][j] = v
    return out


# Values of the coefficient record, the variance blocks and the objective that no fit stores, each
# refused by name; "pair" picks the fixture ("ls": y ~ x against y ~ x + f; "ml": two ML mixed
# models with a (1 | g) block).
@pytest.mark.parametrize("pair_name, side, change, message", [
    ("ls", 0, lambda m: dict(weights=[1.0] * 59),
     "StoredFit.weights must hold one value per row (60), got 59"),
    ("ls", 1, lambda m: dict(offset=[0.0] * 61),
     "StoredFit.offset must hold one value per row (60), got 61"),
    ("ls", 1, lambda m: dict(coef=_with_entry(m["coef"], 2, math.nan)),
     "StoredFit.coef must hold finite numbers where not aliased, got NaN at index 2"),
    ("ls", 0, lambda m: dict(coef=_with_entry(m["coef"], 0, -math.inf)),
     "StoredFit.coef must hold finite numbers where not aliased, got -inf at index 0"),
    ("ls", 1, lambda m: dict(vcov=_with_vcov_entry(m["vcov"], 1, 3, math.inf)),
     "StoredFit.vcov must hold finite numbers between columns that are not aliased, got inf in "
     "row 1, column 3"),
    ("ml", 1, lambda m: dict(vcov=[[math.nan] * 3 for _ in range(3)]),
     "StoredFit.vcov must hold finite numbers between columns that are not aliased, got NaN in "
     "row 0, column 0"),
    ("ml", 0, lambda m: dict(varcorr=[[math.nan]]),
     "StoredFit.varcorr must hold finite numbers, got NaN in block 0 at index 0"),
    ("ml", 1, lambda m: dict(varcorr=[[math.inf]]),
     "StoredFit.varcorr must hold finite numbers, got inf in block 0 at index 0"),
    ("ls", 1, lambda m: dict(coef=m["coef"][:3]),
     "StoredFit.coef must hold one value per name in coef_names (4), got 3"),
    ("ls", 0, lambda m: dict(vcov=m["vcov"] + [[0.0, 0.0]]),
     "StoredFit.vcov must hold one row per name in coef_names (2), got 3"),
    ("ls", 1, lambda m: dict(vcov=[m["vcov"][0], m["vcov"][1][:3]] + m["vcov"][2:]),
     "StoredFit.vcov must hold one value per name in coef_names (4) in each row, got 3 in row 1"),
    ("ls", 1, lambda m: dict(aliased=m["aliased"] + [False]),
     "StoredFit.aliased must hold one flag per name in coef_names (4), got 5"),
    ("ls", 1, lambda m: dict(coef_names=m["coef_names"][:3]),
     "StoredFit.coef must hold one value per name in coef_names (3), got 4"),
    # The fit adds four coefficients to four rows: no least-squares fit converges on that.
    ("ls", 1, lambda m: dict(nobs=4, y=m["y"][:4]),
     "StoredFit.nobs must be above the number of estimated coefficients (4) for a converged "
     "least-squares fit, got 4"),
    ("ml", 1, lambda m: dict(objective="agq", objective_nodes=4),
     "no fit stores the objective \"agq\" with 4 quadrature nodes"),
    ("ml", 1, lambda m: dict(objective="agq", objective_nodes=27),
     "no fit stores the objective \"agq\" with 27 quadrature nodes"),
    ("ml", 0, lambda m: dict(objective="reml"),
     "StoredFit.reml must be True for the objective \"reml\", got False"),
    ("ml", 1, lambda m: dict(reml=True),
     "StoredFit.reml must be False for the objective \"maximum_likelihood\", got True"),
    ("ml", 0, lambda m: dict(objective="laplace", objective_nodes=1),
     "StoredFit.objective \"laplace\" is the objective of no gaussian fit"),
    ("ls", 0, lambda m: dict(family="poisson", link="log"),
     "StoredFit.objective \"least_squares\" is the objective of no poisson fit"),
])
def test_compare_fits_refuses_estimates_no_fit_produces(pair_name, side, change, message):
    pair_ = list(_stored_pair(pair_name))
    pair_[side] = dict(pair_[side], **change(pair_[side]))
    assert _refused(*pair_) == said_of(side, message)


def _binomial_pair():
    """Two stored binomial GLMs of 40 rows, y ~ x against y ~ x + z."""
    x = [math.sin(1.3 * i) for i in range(40)]
    z = [math.cos(0.7 * i + 0.2) for i in range(40)]
    y = [1.0 if 0.8 * a + math.sin(2.9 * i) > 0.1 else 0.0 for i, a in enumerate(x)]
    numeric = {"y": y, "x": x, "z": z}
    out = []
    for f in ("y ~ x", "y ~ x + z"):
        r = _native.fit(f, numeric, {}, "binomial", "logit", "hessian", 1, None, None, None, None,
                        True, None)
        out.append(stored(r, f, family="binomial", link="logit"))
    return tuple(out)


def _stored(pair_name):
    return _binomial_pair() if pair_name == "binomial" else _stored_pair(pair_name)


# More stored values that no fit produces, each once accepted and able to change the test: a df
# other than the fit kind's parameter count (least squares: estimated coefficients plus the
# residual variance; a binomial GLM: its estimated coefficients), negative variances, an aliased
# flag on a finite coefficient, a quadrature objective without random effects and a response
# outside the family's support.
@pytest.mark.parametrize("pair_name, side, change, message", [
    # One below the count and one above it get the same message.
    ("ls", 1, lambda m: dict(df=4),
     "StoredFit.df must be 5 for a converged gaussian fit with 4 estimated coefficients and 0 "
     "variance parameters, got 4"),
    ("ls", 1, lambda m: dict(df=6),
     "StoredFit.df must be 5 for a converged gaussian fit with 4 estimated coefficients and 0 "
     "variance parameters, got 6"),
    ("binomial", 0, lambda m: dict(df=3),
     "StoredFit.df must be 2 for a converged binomial fit with 2 estimated coefficients and 0 "
     "variance parameters, got 3"),
    ("ml", 1, lambda m: dict(df=4),
     "StoredFit.df must be 5 for a converged gaussian fit with 3 estimated coefficients and 1 "
     "variance parameters, got 4"),
    ("ls", 1, lambda m: dict(vcov=_with_vcov_entry(m["vcov"], 2, 2, -0.5)),
     "StoredFit.vcov must hold variances >= 0 on its diagonal, got -0.5 in row 2, column 2"),
    ("ml", 0, lambda m: dict(varcorr=[[-0.25]]),
     "StoredFit.varcorr must hold variances >= 0, got -0.25 in block 0 at index 0"),
    ("ls", 1, lambda m: dict(aliased=[False, True, False, False],
                             coef=_with_entry(m["coef"], 1, 0.5)),
     "StoredFit.coef must hold NaN where aliased, got 0.5 at index 1"),
    ("binomial", 1, lambda m: dict(objective="laplace", objective_nodes=1),
     "StoredFit.objective \"laplace\" is the objective of no fit without random effects"),
    ("binomial", 0, lambda m: dict(objective="agq", objective_nodes=5),
     "StoredFit.objective \"agq\" is the objective of no fit without random effects"),
    ("binomial", 1, lambda m: dict(y=[2.0] + m["y"][1:]),
     "StoredFit.y must hold numbers in [0, 1] for a binomial fit, got 2 at index 0"),
    ("binomial", 0, lambda m: dict(family="poisson", link="log", y=m["y"][:-1] + [-1.0]),
     "StoredFit.y must hold numbers >= 0 for a poisson fit, got -1 at index 39"),
    ("binomial", 0, lambda m: dict(family="gamma", link="log", y=[0.0] * 40),
     "StoredFit.y must hold numbers > 0 for a gamma fit, got 0 at index 0"),
])
def test_compare_fits_refuses_more_values_no_fit_produces(pair_name, side, change, message):
    pair_ = list(_stored(pair_name))
    pair_[side] = dict(pair_[side], **change(pair_[side]))
    assert _refused(*pair_) == said_of(side, message)


# The right parameter counts pass, and the df changes nothing else: binomial GLMs compared with
# their own df give the chi-squared test of one parameter.
def test_compare_fits_accepts_the_parameter_counts_fits_produce():
    b0, b1 = _binomial_pair()
    assert (b0["df"], b1["df"]) == (2, 3)
    out = _native.compare_fits(b0, b1, None, None)
    assert out["df"] == 1


# An rss of -0.0 is the exact fit's 0: the F of an exact larger model stays +inf with p 0 (it
# once became -inf with p 1).
def test_compare_fits_reads_a_negative_zero_rss_as_zero():
    x = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    numeric = {"y": [1.0 + 2.0 * v for v in x], "x": x}
    r = _native.compare("y ~ 1", "y ~ x", numeric, {}, "gaussian", "identity", 1, None, None,
                        None, None)
    m0, m1 = stored(r["fit0"], "y ~ 1"), stored(r["fit1"], "y ~ x")
    assert m1["rss"] == 0.0
    out = _native.compare_fits(m0, dict(m1, rss=-0.0), None, None)
    assert (out["statistic"], out["p_value"]) == (math.inf, 0.0)
    assert repr(out) == repr(without_fits(r))


def test_compare_fits_refuses_pairs_no_two_fits_produce():
    ml0, ml1 = _stored_pair("ml")
    # Each loglik is finite with a finite -2 loglik, but their statistic overflows.
    assert _refused(dict(ml0, loglik=-8e307), dict(ml1, loglik=8e307)) == (
        f"StoredFit.loglik values {int(-8e307)} of the first model and {int(8e307)} of the second "
        "give no finite likelihood-ratio statistic")
    # A df other than the fit's own parameter count is refused on that fit alone; the larger
    # model's df is below the smaller model's only when the larger one has more columns aliased
    # away, and that is refused on the pair.
    assert (ml0["df"], ml1["df"]) == (4, 5)
    assert _refused(ml0, dict(ml1, df=3)) == (
        "the second model's StoredFit.df must be 5 for a converged gaussian fit with 3 estimated "
        "coefficients and 1 variance parameters, got 3")
    nan = math.nan
    aliased_away = dict(ml1, df=3, aliased=[False, True, True], coef=[ml1["coef"][0], nan, nan])
    assert _refused(ml0, aliased_away) == (
        "StoredFit.df of the larger, second model (3) is below the smaller, first model's (4); a "
        "larger model never has fewer parameters")
    # What a fit does produce is accepted: a held dispersion, weights and a non-zero offset.
    ls0, ls1 = _stored_pair("ls")
    base = _native.compare_fits(ls0, ls1, None, None)
    moved = _native.compare_fits(dict(ls0, offset=[0.25] * 60), dict(ls1, offset=[0.25] * 60),
                                 None, None)
    assert moved["statistic"] == base["statistic"]


def test_compare_refuses_an_added_term_that_adds_no_parameter():
    numeric, factors = load("ls")
    numeric["x2"] = [2.0 * v for v in numeric["x"]]
    with pytest.raises(ValueError) as info:
        run_compare("y ~ x", "y ~ x + x2", (numeric, factors))
    assert str(info.value) == (
        "the two models have the same number of parameters (3), so there is nothing to test: the "
        "larger formula adds no parameter to the smaller one. Compare two models that differ by "
        "at least one parameter.")


@pytest.mark.parametrize("f0, f1, nsim, message", [
    ("y ~ x", "y ~ x", None,
     "the two models have the same fixed and random parts, so there is nothing to test. Compare "
     "two models that differ by at least one parameter."),
    ("y ~ x", "y ~ x + f", 0, "nsim must be a whole number from 1 to 1000000, got 0"),
    ("y ~ x", "y ~ x + f", 1000001, "nsim must be a whole number from 1 to 1000000, got 1000001"),
    ("y ~ x", "z ~ x", None,
     "the two formulas have different responses (y and z), so neither model is nested in the "
     "other. Compare two models of the same response."),
])
def test_compare_refusals_before_any_fit(f0, f1, nsim, message):
    with pytest.raises(ValueError) as info:
        run_compare(f0, f1, load("ls"), nsim=nsim)
    assert str(info.value) == message


def test_compare_chooses_the_estimator():
    data = load("groups30")
    # the same fixed part and an added random slope: both REML
    assert pair("slope")["fit0"]["reml"] and pair("slope")["fit1"]["reml"]
    # an added fixed term: both ML
    assert not pair("ml")["fit0"]["reml"] and not pair("ml")["fit1"]["reml"]
    # formulas that differ only in an offset() term go on to be fitted and compared, and then
    # differ in their offsets
    numeric, factors = data
    numeric = dict(numeric, o=[0.1 * v for v in numeric["z"]])
    with pytest.raises(ValueError) as info:
        run_compare("y ~ x + (1 | g)", "y ~ x + (1 | g) + offset(o)", (numeric, factors))
    assert str(info.value) == (
        "the two models were fitted with different offsets; a comparison needs the same offset in "
        "both. Fit both models with the same offset.")


def test_weighted_least_squares_pair_matches_statsmodels():
    import numpy as np
    import statsmodels.api as sm

    numeric, factors = load("ls")
    n = len(numeric["y"])
    w = [0.5 + (i % 7) / 4.0 for i in range(n)]
    r = run_compare("y ~ x", "y ~ x + f", (numeric, factors), weights=w)
    f = np.array(factors["f"][1])
    x0 = sm.add_constant(np.array(numeric["x"]))
    x1 = np.column_stack([x0, f == 1, f == 2]).astype(float)
    small = sm.WLS(numeric["y"], x0, weights=w).fit()
    large = sm.WLS(numeric["y"], x1, weights=w).fit()
    f_value, p_value, df_diff = large.compare_f_test(small)
    assert r["statistic"] == pytest.approx(f_value, rel=1e-10)
    assert r["p_value"] == pytest.approx(p_value, rel=1e-9)
    assert r["df"] == df_diff
    assert [s["rss"] for s in r["sides"]] == pytest.approx([small.ssr, large.ssr], rel=1e-12)
    out = _native.compare_fits(stored(r["fit0"], "y ~ x"), stored(r["fit1"], "y ~ x + f"), None, None)
    assert repr(out) == repr(without_fits(r))


def test_glm_pairs_run_through_compare():
    # Gamma with an estimated dispersion: the Wald F of the added coefficient, as
    # car::linearHypothesis(test = "F"); the two GLM fits' dispersion estimates agree with R's
    # to about 5e-7 relative, which bounds the agreement of F.
    r = run_compare("y ~ x", "y ~ x + z", load("gamma"), family="gamma", link="log")
    assert (r["test"], len(r)) == ("f", 13)
    assert r["reference"] == {"kind": "f", "df": 1.0, "den_df": REF["gamma_den_df"][0]}
    assert r["statistic"] == pytest.approx(REF["gamma_F"][0], rel=1e-4)
    assert r["p_value"] == pytest.approx(REF["gamma_p"][0], rel=1e-4)
    # Poisson: the likelihood-ratio test against a chi-square, as anova(test = "LRT").
    r = run_compare("y ~ x", "y ~ x + z", load("poisson"), family="poisson", link="log")
    assert (r["test"], r["objective"], r["reference"]) == ("lr", "maximum_likelihood",
                                                           {"kind": "chisq", "df": 1})
    assert r["statistic"] == pytest.approx(REF["poisson_statistic"][0], abs=1e-6)
    assert r["p_value"] == pytest.approx(REF["poisson_p"][0], rel=1e-5)
    assert [s["aic"] for s in r["sides"]] == pytest.approx(REF["poisson_aic"], abs=1e-6)
    assert r["fit0"]["reml"] is False


def test_quadrature_request_on_a_gaussian_pair_falls_back_with_a_warning():
    numeric, _ = load("groups30")
    r = _native.compare("y ~ x + (1 | g)", "y ~ x + z + (1 | g)", numeric, {}, "gaussian",
                        "identity", 5, None, None, None, None)
    for fit in (r["fit0"], r["fit1"]):
        assert fit["agq_warning"].startswith("nagq=5 (adaptive quadrature) applies only to")
    assert r["objective_nodes"] == 0


# Exact least-squares fits are converged fits with rss 0 and a log-likelihood of +inf; compare
# and compare_fits on their stored form agree. Against an exact larger model the F is infinite
# (R's anova: 9.2e30 from rounding); two exact fits leave 0 / 0, a NaN that carries the note of
# a residual sum of squares of zero (not the one of a failed fit: both fits converged).
NOT_FINITE_F = ("The F statistic is not finite (a covariance or residual sum of squares of zero "
                "or not finite), so the statistic and its p-value are NaN.")


@pytest.mark.parametrize("f0, f1, statistic, p_value, notes", [
    ("y ~ 1", "y ~ x", math.inf, 0.0, []),
    ("y ~ x", "y ~ x + z", math.nan, math.nan, [NOT_FINITE_F]),
])
def test_compare_exact_least_squares_fits(f0, f1, statistic, p_value, notes):
    x = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    numeric = {"y": [1.0 + 2.0 * v for v in x], "x": x, "z": [1.0, -1.0, 2.0, 0.5, -2.0, 1.5]}
    r = _native.compare(f0, f1, numeric, {}, "gaussian", "identity", 1, None, None, None, None)
    assert r["test"] == "f" and r["notes"] == notes
    assert r["statistic"] == pytest.approx(statistic, nan_ok=True)
    assert r["p_value"] == pytest.approx(p_value, nan_ok=True)
    assert [side["rss"] for side in r["sides"]][1] == 0.0
    assert r["sides"][1]["loglik"] == math.inf
    out = _native.compare_fits(stored(r["fit0"], f0), stored(r["fit1"], f1), None, None)
    assert repr(out) == repr(without_fits(r))


def test_compare_fits_accepts_the_nan_covariance_of_unavailable_standard_errors():
    # A GLMM whose standard errors are unavailable stores its whole covariance as NaN; the
    # likelihood-ratio comparison does not read it. Any other NaN covariance is refused above.
    ml0, ml1 = _stored_pair("ml")
    # (a Poisson GLMM: a count response and no residual variance among its parameters).
    glmm = dict(family="poisson", link="log", objective="laplace", objective_nodes=1,
                rss=math.nan, y=[float(round(abs(v))) for v in ml0["y"]], design_summary=None)
    m0, m1 = dict(ml0, df=ml0["df"] - 1, **glmm), dict(ml1, df=ml1["df"] - 1, **glmm)
    base = _native.compare_fits(m0, m1, None, None)
    out = _native.compare_fits(m0, dict(m1, vcov=[[math.nan] * 3 for _ in range(3)]), None, None)
    assert out["statistic"] == base["statistic"] and out["notes"] == base["notes"]
    with pytest.raises(ValueError, match="StoredFit.vcov must hold finite numbers"):
        _native.compare_fits(m0, dict(m1, vcov=_with_vcov_entry(m1["vcov"], 0, 0, math.nan)),
                             None, None)


# --- columns matched by what they are ---------------------------------------------------------

def _collide(names):
    """compare/collide.csv (numpy's default_rng(42), see tests/reference/compare_collide.R)
    under the given names: (numeric, factors) with the response, x, a count response c and the
    factors fa and fb, each renamed by `names` (levels included)."""
    with open(os.path.join(FOLDER, "collide.csv")) as f:
        rows = list(csv.DictReader(f))
    y = [float(r["y"]) for r in rows]
    numeric = {names["y"]: y, names["x"]: [float(r["x"]) for r in rows],
               names["c"]: [float(math.floor(2.0 * v)) for v in y]}
    factors = {names[k]: (names[k + "_levels"], [int(r[k]) for r in rows]) for k in ("fa", "fb")}
    return numeric, factors


PLAIN = dict(y="y", x="x", c="c", fa="fa", fb="fb", fa_levels=["0", "1", "2"],
             fb_levels=["0", "1", "2"])
# Every column renamed: "ab" + "c" and "a" + "bc" are both "abc", and so is the numeric x.
COLLIDING = dict(y="yy", x="abc", c="n", fa="ab", fb="a", fa_levels=["b0", "c", "d"],
                 fb_levels=["a0", "bc", "bd"])

# (f0, f1, family, link) in the plain names; the renamed formulas follow by substitution.
RENAMED_PAIRS = [
    ("y ~ fa + x", "y ~ fa*fb + x", "gamma", "log"),
    ("y ~ fa + x", "y ~ fa + fb + x", "gamma", "log"),
    ("y ~ x + fb", "y ~ x + fb + fa:fb", "gamma", "inverse"),
    ("y ~ fa + x", "y ~ fa*fb + x", "gaussian", "identity"),
    ("c ~ fa", "c ~ fa*fb + x", "poisson", "log"),
    ("y ~ x + (1 | fb)", "y ~ x + fa + (1 | fb)", "gaussian", "identity"),
]


def _renamed(formula, names):
    for plain in ("fa", "fb", "x", "y", "c"):
        formula = formula.replace(plain, "\0" + plain + "\0")
    for plain in ("fa", "fb", "x", "y", "c"):
        formula = formula.replace("\0" + plain + "\0", names[plain])
    return formula


def _collide_compare(f0, f1, family, link, names):
    numeric, factors = _collide(names)
    f0, f1 = _renamed(f0, names), _renamed(f1, names)
    r = _native.compare(f0, f1, numeric, factors, family, link, 1, None, None, None, None)
    return r, stored(r["fit0"], f0, family, link), stored(r["fit1"], f1, family, link)


# The two fits' columns are matched by term and level, not by name: renaming every column (factor
# names, level names, numeric names) so that names of different terms coincide changes no
# number of compare or of compare_fits on the stored fits.
@pytest.mark.parametrize("f0, f1, family, link", RENAMED_PAIRS)
def test_comparisons_do_not_depend_on_column_names(f0, f1, family, link):
    plain, p0, p1 = _collide_compare(f0, f1, family, link, PLAIN)
    renamed, r0, r1 = _collide_compare(f0, f1, family, link, COLLIDING)
    keys = ("test", "statistic", "df", "p_value", "reference", "larger", "differs")
    assert [renamed[k] for k in keys] == [plain[k] for k in keys]
    for m0, m1, r in ((p0, p1, plain), (r0, r1, renamed)):
        out = _native.compare_fits(m0, m1, None, None)
        assert [out[k] for k in keys] == [r[k] for k in keys]


# Gamma Wald F against car::linearHypothesis on R's glm (tests/reference/compare_collide.R): F
# agrees with R's to 3e-8 relative (the two fits' covariances), and a p-value of 4e-14 moves
# about thirty times as much.
@pytest.mark.parametrize("f1, key", [("y ~ fa*fb + x", "interaction"), ("y ~ fa + fb + x", "main")])
@pytest.mark.parametrize("names", [PLAIN, COLLIDING], ids=["plain", "colliding"])
def test_gamma_wald_f_with_colliding_names_matches_car(f1, key, names):
    with open(os.path.join(FOLDER, "collide_results.txt")) as f:
        ref = {w[0]: [float(v) for v in w[1:]] for w in (line.split() for line in f)}
    f_value, df, den_df, p_value = ref[key]
    r, m0, m1 = _collide_compare("y ~ fa + x", f1, "gamma", "log", names)
    assert (r["test"], r["df"], r["reference"]["den_df"]) == ("f", df, den_df)
    assert r["statistic"] == pytest.approx(f_value, rel=1e-7)
    assert r["p_value"] == pytest.approx(p_value, rel=5e-6)
    assert r["notes"] == []
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["statistic"], out["df"]) == (r["statistic"], r["df"])


# Names that start one another ("age_group" and "age", "xf" and "x"): the stored fits are read by
# term and level as the fits were made, the other fit deciding a name that reads two ways alone
# ("age_groupold" as age_group's level "old", or as a factor age's level "_groupold" beside its
# level ""). (factor, numeric, levels): the factor's name starts with the numeric's or the other
# way round.
PREFIX_NAMES = [("age_group", "age", ["young", "mid", "old"]),
                ("site_id", "site", ["A", "B", "C", "D"]),
                ("xf", "x", ["1", "2", "3"]), ("grp", "g", ["a", "b", "c"]),
                ("ab", "a", ["b", "c", "bc"]), ("x", "xf", ["f", "g", "h"]),
                ("a", "ab", ["b", "bb", "c"])]
PREFIX_FAMILIES = [("gaussian", "identity"), ("binomial", "logit"), ("poisson", "log"),
                   ("gamma", "log"), ("gamma", "inverse"), ("inversegaussian", "log"),
                   ("negativebinomial", "log")]


def _prefix_data(factor, numeric, levels, family, link, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    n = 150
    g = rng.integers(0, len(levels), n)
    v = rng.normal(0, 1, n)
    z = rng.normal(0, 1, n)
    eta = 0.4 + 0.2 * g + 0.3 * v + 0.2 * z
    if family == "gaussian":
        y = eta + rng.normal(size=n)
    elif family == "binomial":
        y = rng.binomial(1, 1 / (1 + np.exp(-eta))).astype(float)
    elif family in ("poisson", "negativebinomial"):
        y = rng.poisson(np.exp(eta)).astype(float)
    elif family == "gamma":
        mu = np.exp(eta) if link == "log" else 1 / (1 + 0.1 * eta)
        y = rng.gamma(4.0, mu / 4.0)
    else:
        y = rng.wald(np.exp(0.2 * eta), 5.0)
    return {"y": y.tolist(), numeric: v.tolist(), "z": z.tolist()}, {factor: (levels, g.tolist())}


def _age_group_data():
    """Gamma data with a factor age_group beside a numeric age."""
    import numpy as np
    rng = np.random.default_rng(42)
    n = 200
    g = rng.integers(0, 3, n)
    age = rng.normal(40, 10, n)
    z = rng.normal(0, 1, n)
    y = rng.gamma(4.0, np.exp(0.5 + 0.3 * g + 0.02 * age + 0.3 * z) / 4.0)
    return ({"y": y.tolist(), "age": age.tolist(), "z": z.tolist()},
            {"age_group": (["young", "mid", "old"], g.tolist())})


def _prefix_rows(family, link):
    """(family, link, f0, f1, data) rows of one family; "age_group" is the first case found."""
    if family == "age_group":
        return [("gamma", "log", "y ~ age_group + z", "y ~ age_group + age + z", _age_group_data)]
    rows = []
    for k, (factor, numeric, levels) in enumerate(PREFIX_NAMES):
        def data(factor=factor, numeric=numeric, levels=levels, k=k):
            return _prefix_data(factor, numeric, levels, family, link, 100 + k)
        for f0, f1 in [(f"y ~ {factor} + z", f"y ~ {factor} + {numeric} + z"),
                       (f"y ~ {numeric} + z", f"y ~ {factor} + {numeric} + z"),
                       (f"y ~ {factor} + {numeric}", f"y ~ {factor} * {numeric}"),
                       (f"y ~ {numeric} + {factor}", f"y ~ {numeric} * {factor} + z")]:
            rows.append((family, link, f0, f1, data))
    return rows


# compare_fits on the two stored fits of compare gives compare's own dictionary (the first case
# once gave a likelihood ratio with the note that the Wald F cannot be formed, where compare
# gives the Gamma Wald F).
@pytest.mark.parametrize("family, link", [("age_group", None)] + PREFIX_FAMILIES)
def test_compare_fits_reads_names_that_start_one_another_as_compare(family, link):
    for fam, lnk, f0, f1, data in _prefix_rows(family, link):
        numeric, factors = data()
        r = _native.compare(f0, f1, numeric, factors, fam, lnk, 1, None, None, None, None)
        out = _native.compare_fits(stored(r["fit0"], f0, fam, lnk), stored(r["fit1"], f1, fam, lnk),
                                   None, None)
        assert repr(out) == repr(without_fits(r)), (fam, lnk, f0, f1)
        if fam in ("gamma", "inversegaussian"):
            assert out["test"] == "f", (fam, lnk, f0, f1)


# --- stored fits whose fields contradict each other ---------------------------------------------

def _fixed(v):
    """A float as the messages write it: shortest round-trip digits, fixed notation."""
    import numpy as np
    return np.format_float_positional(v, unique=True, trim="-")


def _ml_loglik(rss, n):
    return 0.5 * -n * (1.0 + math.log(2.0 * math.pi) - math.log(n) + math.log(rss))


def _poisson_pair():
    numeric, factors = _collide(PLAIN)
    r = _native.compare("c ~ fa", "c ~ fa + x", numeric, factors, "poisson", "log", 1, None, None,
                        None, None)
    return (stored(r["fit0"], "c ~ fa", "poisson", "log"),
            stored(r["fit1"], "c ~ fa + x", "poisson", "log"))


def _gamma_pair():
    _, m0, m1 = _collide_compare("y ~ fa + x", "y ~ fa*fb + x", "gamma", "log", PLAIN)
    return m0, m1


def _gamma_factor_pair():
    """Stored Gamma fits of y ~ x and y ~ x + g (g a factor of three levels)."""
    import numpy as np
    rng = np.random.default_rng(3)
    n = 80
    g = rng.integers(0, 3, n)
    x = rng.normal(size=n)
    y = rng.gamma(4.0, np.exp(0.3 + 0.4 * x + 0.1 * g) / 4.0)
    numeric, factors = {"y": y.tolist(), "x": x.tolist()}, {"g": (["u", "v", "w"], g.tolist())}
    r = _native.compare("y ~ x", "y ~ x + g", numeric, factors, "gamma", "log", 1, None, None,
                        None, None)
    return (stored(r["fit0"], "y ~ x", "gamma", "log"),
            stored(r["fit1"], "y ~ x + g", "gamma", "log"))


def _gamma_interaction_pair():
    """Stored Gamma fits of y ~ x and y ~ x * f + z: (Intercept), x, fB, fC, z, x:fB, x:fC."""
    import numpy as np
    rng = np.random.default_rng(5)
    n = 160
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    f = rng.integers(0, 3, n)
    y = rng.gamma(3.0, np.exp(0.3 + 0.5 * x - 0.3 * z + np.array([0, .4, -.3])[f]) / 3.0)
    numeric, factors = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}, {"f": (["A", "B", "C"],
                                                                                   f.tolist())}
    r = _native.compare("y ~ x", "y ~ x * f + z", numeric, factors, "gamma", "log", 1, None, None,
                        None, None)
    return (stored(r["fit0"], "y ~ x", "gamma", "log"),
            stored(r["fit1"], "y ~ x * f + z", "gamma", "log"))


def _renamed_entry(j, name):
    return lambda m: dict(coef_names=m["coef_names"][:j] + [name] + m["coef_names"][j + 1:])


def _merged(counts):
    """Two levels' counts merged into the first, the second left one row: the total kept."""
    return [counts[0] + counts[1] - 1.0, 1.0] + counts[2:]


def _reml_pair():
    """Stored Gaussian REML fits of y ~ x and y ~ x + (1 | s): 90 rows in 12 groups."""
    import numpy as np
    rng = np.random.default_rng(12)
    n, G = 90, 12
    s = np.arange(n) % G
    x = rng.normal(size=n)
    y = 1 + 0.5 * x + rng.normal(0, 0.4, G)[s] + rng.normal(size=n)
    numeric, factors = {"y": y.tolist(), "x": x.tolist()}, {"s": ([f"s{k}" for k in range(G)],
                                                                s.tolist())}
    r = _native.compare("y ~ x", "y ~ x + (1 | s)", numeric, factors, "gaussian", "identity", 1,
                        None, None, None, None)
    return stored(r["fit0"], "y ~ x"), stored(r["fit1"], "y ~ x + (1 | s)")


def _summary(m, counts=None, s=None, c=None):
    """m's design summary with some of its parts replaced by a function of them."""
    old = m["design_summary"]
    return dict(design_summary=tuple(f(v) if f else v for f, v in zip((counts, s, c), old)))


def _asymmetric(vcov):
    """vcov with half the standard errors' product added below the diagonal at (3, 2) only."""
    return _with_vcov_entry(vcov, 3, 2, vcov[3][2] + 0.5 * math.sqrt(vcov[2][2] * vcov[3][3]))


def _indefinite(vcov):
    """vcov with the covariance of coefficients 1 and 2 ten times their standard errors."""
    c = 10.0 * math.sqrt(vcov[1][1] * vcov[2][2])
    return _with_vcov_entry(_with_vcov_entry(vcov, 1, 2, c), 2, 1, c)


def _ls_smaller_rss(m0, m1):
    """The smaller least-squares fit with half the larger's rss and the log-likelihood of it."""
    rss = 0.5 * m1["rss"]
    return dict(m0, rss=rss, loglik=_ml_loglik(rss, m0["nobs"])), m1


def _tampered(fixture, side, change):
    pair_ = list({"ls": lambda: _stored_pair("ls"), "exact30": lambda: _stored_pair("exact30"),
                  "poisson": _poisson_pair, "gamma": _gamma_pair,
                  "gamma_factor": _gamma_factor_pair, "reml": _reml_pair,
                  "gamma_interaction": _gamma_interaction_pair}[fixture]())
    if side is None:
        return change(*pair_)
    pair_[side] = dict(pair_[side], **change(pair_[side]))
    return pair_


# One field of a real fit changed so that it contradicts the others; each was once accepted and
# changed the test (a negative F, an LR of a probability above 1, a statistic of 0, another test,
# another tested coefficient, a Wald F on an indefinite covariance). Each is refused by the
# field's name. The messages' numbers are checked where the test can write them exactly.
@pytest.mark.parametrize("fixture, side, change, message", [
    # y ~ x against y ~ x + f by maximum likelihood: rss doubled, log-likelihood kept.
    ("ls", 1, lambda m: dict(rss=2.0 * m["rss"]),
     r"StoredFit\.loglik must be -?[0-9.]+ for a converged least-squares fit by maximum "
     r"likelihood with rss [0-9.]+, got -?[0-9.]+"),
    # The REML least-squares fit of y ~ x against y ~ x + (1 | g): rss doubled.
    ("exact30", 0, lambda m: dict(rss=2.0 * m["rss"]),
     r"StoredFit\.loglik must be -?[0-9.]+ for a converged least-squares fit by REML with rss "
     r"[0-9.]+, got -?[0-9.]+"),
    # A smaller least-squares model that fits better than the larger (each rss with its own
    # log-likelihood): the F would be negative.
    ("ls", None, _ls_smaller_rss,
     r"StoredFit\.rss of the larger, second model \([0-9.]+\) is above the smaller, first "
     r"model's \([0-9.]+\); least squares on more columns never leaves more"),
    ("poisson", 1, lambda m: dict(loglik=5.0),
     r"StoredFit\.loglik must be at most 0 for a poisson fit, whose likelihood is a probability, "
     r"got 5"),
    # y ~ x against y ~ x + (1 | g) by REML: the larger fit's variance set to 0, its
    # log-likelihood kept.
    ("exact30", 1, lambda m: dict(varcorr=[[0.0]]),
     r"StoredFit\.loglik of the larger, second model \(-?[0-9.]+\) is above the smaller, first "
     r"model's \(-?[0-9.]+\) although every random term it adds has variance 0, where the larger "
     r"model is the smaller one"),
    ("ls", 0, lambda m: dict(objective="maximum_likelihood"),
     r"StoredFit\.objective \"maximum_likelihood\" is the objective of no gaussian fit without "
     r"random effects"),
    # (a least-squares fit by REML, as compare makes it beside a mixed model)
    ("exact30", 0, lambda m: dict(objective="reml"),
     r"StoredFit\.objective \"reml\" is the objective of no gaussian fit without random effects"),
    ("ls", 1, lambda m: dict(coef_names=["(Intercept)", "f1", "x", "f2"]),
     r"StoredFit\.coef_names must name the columns of the formula's terms in the order its fit "
     r"gives them, got \"f1\" at index 1"),
    ("gamma", 1, lambda m: dict(coef_names=[m["coef_names"][0], m["coef_names"][3]]
                                + m["coef_names"][1:3] + m["coef_names"][4:]),
     r"StoredFit\.coef_names must name the columns of the formula's terms in the order its fit "
     r"gives them, got \"fb1\" at index 1"),
    ("gamma", 1, lambda m: dict(vcov=_indefinite(m["vcov"])),
     r"StoredFit\.vcov must be positive semi-definite between columns that are not aliased, got "
     r"the eigenvalue -[0-9.]+ beside the largest [0-9.]+"),
    # Half the standard errors' product added to one side of the diagonal moved the Wald F from
    # 1.6 to 26; the same added to the other side changed nothing.
    ("gamma_factor", 1, lambda m: dict(vcov=_asymmetric(m["vcov"])),
     r"StoredFit\.vcov must be symmetric between columns that are not aliased, got -?[0-9.]+ in "
     r"row 2, column 3 and -?[0-9.]+ in row 3, column 2"),
    # A design summary of other rows or groups than the fit's moved the exact test's p-value.
    ("reml", 1, lambda m: _summary(m, counts=lambda v: [c + 1.0 for c in v]),
     r"StoredFit\.design_summary counts must sum to nobs \(90\), got 102"),
    ("reml", 1, lambda m: _summary(m, c=lambda v: [2.0 * c for c in v]),
     r"StoredFit\.design_summary must describe the fit's rows: its column sums and cross-products "
     r"give the ones of all rows a squared length of 4[45][0-9.]* in the columns' span, where "
     r"the fit's nobs \(90\) makes it nobs"),
    ("reml", 1, lambda m: _summary(m, counts=lambda v: v[:-1] + [v[-1] - 0.5]),
     r"StoredFit\.design_summary counts must be whole numbers of rows >= 0, got [0-9.]+ at index "
     r"11"),
    ("reml", 1, lambda m: _summary(m, s=lambda v: v[:-2]),
     r"StoredFit\.design_summary must hold at least one count, k x k cross-products of at most "
     r"the fit's 2 columns and k column sums per count, got 12 counts, 4 cross-products and 22 "
     r"column sums"),
    # Counts that contradict the summary's own per-level sums, the total kept: reversed, two
    # swapped, two levels merged. Each moved the exact test's p-value (0.036248 -> 0.035998,
    # 0.036198, 0.035448).
    ("reml", 1, lambda m: _summary(m, counts=lambda v: v[::-1]),
     r"StoredFit\.design_summary counts must be the rows of each level, which its column sums and "
     r"cross-products give as 8(\.0*[0-9]*)?, got 7 at index 0"),
    ("reml", 1, lambda m: _summary(m, counts=lambda v: [v[-1]] + v[1:-1] + [v[0]]),
     r"StoredFit\.design_summary counts must be the rows of each level, which its column sums and "
     r"cross-products give as 8(\.0*[0-9]*)?, got 7 at index 0"),
    ("reml", 1, lambda m: _summary(m, counts=_merged),
     r"StoredFit\.design_summary counts must be the rows of each level, which its column sums and "
     r"cross-products give as 8(\.0*[0-9]*)?, got 15 at index 0"),
    # A name with a trailing space reads as a factor's level: on the smaller fit it was accepted
    # and turned the Wald F 35.56 into a likelihood ratio; on the larger fit its refusal named
    # index 5 ("x:fB") for the altered index 6.
    ("gamma_interaction", 0, _renamed_entry(1, "x "),
     r"StoredFit\.coef_names of the first model read x as a factor \(\"x \" at index 1\), where "
     r"the second model's read it as a numeric column; two fits of one data set agree on it"),
    ("gamma_interaction", 1, _renamed_entry(6, "x:fC "),
     r"StoredFit\.coef_names must name the columns of the formula's terms in the order its fit "
     r"gives them, got \"x:fC \" at index 6"),
    ("reml", 0, lambda m: dict(design_summary=_reml_pair()[1]["design_summary"]),
     r"StoredFit\.design_summary must be None for a fit other than a Gaussian mixed model without "
     r"weights whose only random term has one column, as \(1 \| g\)"),
])
def test_compare_fits_refuses_fields_that_contradict_each_other(fixture, side, change, message):
    m0, m1 = _tampered(fixture, side, change)
    # (a refusal of one fit's values says which; those of the pair name both)
    if side is not None and not re.match(r"StoredFit\\\.\w+ of the", message):
        message = ("the first model's ", "the second model's ")[side] + message
    with pytest.raises(ValueError, match="^" + message + "$"):
        _native.compare_fits(m0, m1, None, None)


def _wide_gamma_pair():
    """Stored Gamma fits of y ~ x and y ~ x + g, g a factor of 40 levels (41 columns)."""
    import numpy as np
    rng = np.random.default_rng(11)
    n = 400
    g = np.arange(n) % 40
    x = rng.normal(size=n)
    y = rng.gamma(4.0, np.exp(0.3 + 0.4 * x + rng.normal(0, 0.2, 40)[g]) / 4.0)
    numeric, factors = {"y": y.tolist(), "x": x.tolist()}, {"g": ([f"l{k}" for k in range(40)],
                                                                  g.tolist())}
    r = _native.compare("y ~ x", "y ~ x + g", numeric, factors, "gamma", "log", 1, None, None,
                        None, None)
    return (stored(r["fit0"], "y ~ x", "gamma", "log"),
            stored(r["fit1"], "y ~ x + g", "gamma", "log"))


# Entries below the diagonal of the larger fit's 41 x 41 covariance moved by half the standard
# errors' product, in every block of rows and columns the check reads the covariance by: the
# refusal names the first entry above the diagonal, in row order, that differs from its mirror.
@pytest.mark.parametrize("below, row, column", [
    ([(3, 2)], 2, 3),
    ([(40, 20)], 20, 40),
    ([(35, 17), (18, 17)], 17, 18),
    ([(40, 33), (34, 33)], 33, 34),
    ([(30, 20), (40, 2)], 2, 40),
    ([(16, 15), (17, 0)], 0, 17),
])
def test_compare_fits_names_the_first_asymmetric_entry(below, row, column):
    m0, m1 = _wide_gamma_pair()
    assert len(m1["coef_names"]) == 41
    vcov = m1["vcov"]
    for i, j in below:
        vcov = _with_vcov_entry(vcov, i, j, vcov[i][j] + 0.5 * math.sqrt(vcov[i][i] * vcov[j][j]))
    message = (rf"^the second model's StoredFit\.vcov must be symmetric between columns that are "
               rf"not aliased, got -?[0-9.e-]+ in row {row}, column {column} and -?[0-9.e-]+ in "
               rf"row {column}, column {row}$")
    with pytest.raises(ValueError, match=message):
        _native.compare_fits(m0, dict(m1, vcov=vcov), None, None)
    # (the covariance as the fit gives it is accepted)
    assert _native.compare_fits(m0, m1, None, None)["test"] == "f"


def _kinds():
    """Seeded pairs of real fits of every kind: (f0, f1, family, link, nagq, numeric, factors,
    weights)."""
    import numpy as np
    rng = np.random.default_rng(20261214)
    n, G = 160, 16
    g = rng.integers(0, G, n)
    f = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n)
    z = rng.normal(0, 1, n)
    b = rng.normal(0, 0.6, G)[g]
    eta = 0.3 + 0.5 * x - 0.3 * z + np.array([0.0, 0.4, -0.3])[f]
    w = rng.uniform(0.5, 2.0, n)
    trials = rng.integers(1, 6, n)
    succ = rng.binomial(trials, 1 / (1 + np.exp(-(eta + b))))
    numeric = {
        "y": (eta + b + rng.normal(0, 0.7, n)).tolist(), "x": x.tolist(), "z": z.tolist(),
        "x2": (2.0 * x - z).tolist(),  # aliased with x and z
        "b01": rng.binomial(1, 1 / (1 + np.exp(-(eta + b)))).astype(float).tolist(),
        "s": succ.astype(float).tolist(), "t": (trials - succ).astype(float).tolist(),
        "k": rng.poisson(np.exp(eta + b)).astype(float).tolist(),
        "nb": rng.negative_binomial(3, 3 / (3 + np.exp(eta))).astype(float).tolist(),
        "pos": rng.gamma(3.0, np.exp(eta) / 3.0).tolist(),
        "ig": (np.exp(0.1 * eta) + rng.wald(1.0, 8.0, n) - 1.0 + 0.5).tolist(),
    }
    factors = {"g": ([f"g{i}" for i in range(G)], g.tolist()), "f": (["A", "B", "C"], f.tolist())}
    return [
        ("y ~ x", "y ~ x + f + z", "gaussian", "identity", 1, None),
        ("y ~ x", "y ~ x + f + z", "gaussian", "identity", 1, w.tolist()),
        ("y ~ x + z", "y ~ x + z + x2 + f", "gaussian", "identity", 1, None),
        ("y ~ x", "y ~ x + (1 | g)", "gaussian", "identity", 1, None),
        ("y ~ x + (1 | g)", "y ~ x + (1 + x | g)", "gaussian", "identity", 1, None),
        ("y ~ x + (1 | g)", "y ~ x * f + (1 | g)", "gaussian", "identity", 1, None),
        ("b01 ~ x", "b01 ~ x + f + z", "binomial", "logit", 1, None),
        ("cbind(s, t) ~ x", "cbind(s, t) ~ x * f", "binomial", "probit", 1, None),
        ("k ~ x", "k ~ x + f*z", "poisson", "log", 1, None),
        ("nb ~ x", "nb ~ x + f", "negativebinomial", "log", 1, None),
        ("pos ~ x", "pos ~ x * f + z", "gamma", "log", 1, None),
        ("pos ~ x + z", "pos ~ x + z + x2 + f", "gamma", "inverse", 1, None),
        ("ig ~ x", "ig ~ x + f", "inversegaussian", "log", 1, None),
        ("k ~ x + (1 | g)", "k ~ x + f + (1 | g)", "poisson", "log", 1, None),
        ("k ~ x", "k ~ x + (1 | g)", "poisson", "log", 1, None),
        ("b01 ~ x + (1 | g)", "b01 ~ x + z + (1 | g)", "binomial", "logit", 5, None),
        ("pos ~ x + (1 | g)", "pos ~ x + f + (1 | g)", "gamma", "log", 1, None),
    ], numeric, factors


# What real fits produce passes: compare_fits on the stored fits of seeded comparisons of every
# kind (least squares by ML and REML, with weights and aliased columns; mixed models; GLMs of
# every family; GLMMs by Laplace and by quadrature) gives compare's own dictionary.
def test_compare_fits_accepts_real_fits_of_every_kind():
    pairs, numeric, factors = _kinds()
    for f0, f1, family, link, nagq, weights in pairs:
        r = _native.compare(f0, f1, numeric, factors, family, link, nagq, weights, None, None,
                            None)
        m0 = stored(r["fit0"], f0, family, link)
        m1 = stored(r["fit1"], f1, family, link)
        out = _native.compare_fits(m0, m1, None, None)
        assert repr(out) == repr(without_fits(r)), (f0, f1, family)


# A random intercept whose fitted variance is exactly 0 leaves the larger model the smaller one:
# its log-likelihood agrees with the smaller model's to rounding, and compare_fits accepts it.
@pytest.mark.parametrize("family, link", [("gaussian", "identity"), ("poisson", "log")])
def test_compare_fits_accepts_random_terms_fitted_at_variance_zero(family, link):
    import numpy as np
    rng = np.random.default_rng(1)
    n, G = 120, 12
    g = rng.integers(0, G, n)
    x = rng.normal(size=n)
    y = 1 + 0.5 * x + rng.normal(size=n)
    k = rng.poisson(np.exp(0.2 + 0.3 * x)).astype(float)
    numeric = {"y": (y if family == "gaussian" else k).tolist(), "x": x.tolist()}
    factors = {"g": ([f"g{i}" for i in range(G)], g.tolist())}
    r = _native.compare("y ~ x", "y ~ x + (1 | g)", numeric, factors, family, link, 1, None, None,
                        None, None)
    assert r["fit1"]["varcorr"] == [[0.0]]
    m0 = stored(r["fit0"], "y ~ x", family, link)
    m1 = stored(r["fit1"], "y ~ x + (1 | g)", family, link)
    assert repr(_native.compare_fits(m0, m1, None, None)) == repr(without_fits(r))
