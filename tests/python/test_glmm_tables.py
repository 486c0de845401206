"""Per-term tables and comparisons of GLMMs through fit, compare and compare_fits, against
car::Anova on glmmTMB fits (Wald rows, from TMB's exact Hessian), glmer refits of the sub-models
(likelihood-ratio rows) and R's anova / logLik (tests/reference/glmm_tables.R).

Tolerances: both sides are iterated to their optima (R's to gradients below 1e-8). A
log-likelihood is flat at the optimum, so the small remaining differences in the parameters move
it and the likelihood-ratio statistics only to second order: they agree to about 1e-11, checked
to 1e-8. A Wald statistic depends on the estimates and the Hessian to first order: about 1e-7
relative here, checked to 1e-6."""

import math

import numpy as np
import pytest
from scipy import stats

from veltra import _native
from conftest import fit_args, load_reference

DATA, REF = load_reference("glmm_tables", "glmm")
LEVELS3 = ["0", "1", "2"]
N_GROUPS = int(max(DATA["g"])) + 1
FACTORS = {
    "a": (LEVELS3, [int(v) for v in DATA["a"]]),
    "b": (LEVELS3, [int(v) for v in DATA["b"]]),
    "g": ([str(k) for k in range(N_GROUPS)], [int(v) for v in DATA["g"]]),
}
NUMERIC = {k: DATA[k] for k in ("x", "s", "f", "y", "y_nb")}
LL_TOL = 1e-8
WALD_REL = 1e-6


def fit(formula, family, link, nagq=1, **extra):
    return _native.fit(**fit_args(formula=formula, numeric_columns=NUMERIC, factor_columns=FACTORS,
                                  family=family, link=link, nagq=nagq, satterthwaite=False,
                                  **extra))


_FITS = {}


def cached(case):
    if case not in _FITS:
        formula, family, link = {
            "binom": ("cbind(s, f) ~ a * b + x + (1 | g)", "binomial", "logit"),
            "pois": ("y ~ a + x + (1 | g)", "poisson", "log"),
            "nb": ("y_nb ~ a + x + (1 | g)", "negativebinomial", "log"),
        }[case]
        _FITS[case] = fit(formula, family, link)
    return _FITS[case]


def wald_rows(table, labels, stat, df):
    assert table["error"] is None, table["error"]
    assert table["label"] == labels
    assert table["kind"] == ["chisq"] * len(labels)
    assert table["statistic"] == pytest.approx(stat, rel=WALD_REL)
    assert table["num_df"] == df
    for s, d, p in zip(table["statistic"], table["num_df"], table["p_value"]):
        assert p == pytest.approx(stats.chi2.sf(s, d), rel=1e-9)
    assert all(math.isnan(v) for v in table["den_df"])


# case, labels, reason of the automatic choice, R keys of (type II, type III, df)
WALD_CASES = [
    ("binom", ["a", "b", "x", "a:b"], "binomial_mixed",
     ("binom_type2_stat", "binom_type3_stat", "binom_type2_df")),
    ("pois", ["a", "x"], "poisson_mixed", ("pois_wald2_stat", "pois_wald3_stat", "pois_wald_df")),
    ("nb", ["a", "x"], "negative_binomial_mixed", ("nb_type2_stat", "nb_type3_stat", "nb_df")),
]


@pytest.mark.parametrize("case,labels,reason,keys", WALD_CASES)
def test_wald_tables_match_car_anova_on_glmmtmb(case, labels, reason, keys):
    r = cached(case)
    assert r["converged"]
    assert r["loglik"] == pytest.approx(REF[case + "_loglik"][0], abs=LL_TOL)
    assert r["term_test_auto"]["reason"] == reason
    k2, k3, kdf = keys
    wald_rows(r["term_table_type2"], labels, REF[k2], REF[kdf])
    wald_rows(r["term_table_type3"], labels, REF[k3], REF.get(case + "_type3_df", REF[kdf]))
    if case == "nb":
        assert r["dispersion"] == pytest.approx(REF["nb_shape"][0], rel=1e-5)


def test_poisson_auto_choice_gives_both_likelihood_ratio_tables():
    r = cached("pois")
    assert r["term_test_auto"] == {"test": "lrt", "reason": "poisson_mixed"}
    assert r["loglik"] == pytest.approx(REF["pois_glmer_loglik"][0], abs=LL_TOL)
    for key, ss in (("term_table_type3_lrt", "III"), ("term_table_type2_lrt", "II")):
        table = r[key]
        assert table["error"] is None, table["error"]
        assert (table["test"], table["reason"], table["ss_type"]) == ("lrt", "poisson_mixed", ss)
        assert table["label"] == ["a", "x"]
        assert table["kind"] == ["lrt", "lrt"]
        assert table["statistic"] == pytest.approx(REF["pois_lr_stat"], abs=LL_TOL)
        assert table["num_df"] == REF["pois_lr_df"]
        for s, d, p in zip(table["statistic"], table["num_df"], table["p_value"]):
            assert p == pytest.approx(stats.chi2.sf(s, d), rel=1e-9)
    # The main tables stay Wald tables.
    assert r["term_table_type3"]["kind"] == ["chisq", "chisq"]
    # Asked for Wald only, the likelihood-ratio tables are absent and the choice is the same.
    w = fit("y ~ a + x + (1 | g)", "poisson", "log", anova_test="Wald")
    assert w["term_table_type3_lrt"] is None and w["term_table_type2_lrt"] is None
    assert w["term_test_auto"] == {"test": "lrt", "reason": "poisson_mixed"}


def compare_pois(f0, f1, nagq=1):
    return _native.compare(f0, f1, NUMERIC, FACTORS, "poisson", "log", nagq, None, None, None,
                           None)


def stored(r, formula, family="poisson", link="log"):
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


def test_fixed_effect_pair_matches_anova_of_two_glmer_fits():
    f0, f1 = "y ~ x + (1 | g)", "y ~ a + x + (1 | g)"
    r = compare_pois(f0, f1)
    assert (r["test"], r["larger"], r["differs"]) == ("lr", 1, "fixed")
    assert (r["objective"], r["objective_nodes"]) == ("laplace", 1)
    assert r["reference"] == {"kind": "chisq", "df": 2}
    assert r["statistic"] == pytest.approx(REF["cmp_fixed_stat"][0], abs=LL_TOL)
    assert r["p_value"] == pytest.approx(REF["cmp_fixed_p"][0], rel=1e-6)
    assert r["notes"] == []
    again = _native.compare_fits(stored(r["fit0"], f0), stored(r["fit1"], f1), None, None)
    assert again["statistic"] == r["statistic"] and again["p_value"] == r["p_value"]


def test_glm_against_glmm_uses_the_chibar_mixture():
    f0, f1 = "y ~ a + x", "y ~ a + x + (1 | g)"
    r = compare_pois(f0, f1)
    assert (r["test"], r["larger"], r["differs"]) == ("lr", 1, "random")
    assert [s["loglik"] for s in r["sides"]] == pytest.approx(REF["cmp_glm_loglik"], abs=LL_TOL)
    assert r["reference"] == {"kind": "chibar", "df": 0}
    assert r["statistic"] == pytest.approx(REF["cmp_glm_stat"][0], abs=LL_TOL)
    assert r["p_value"] == pytest.approx(REF["cmp_glm_p"][0], rel=1e-5)
    assert r["notes"] == ["Conservative: the true p-value is usually smaller."]
    again = _native.compare_fits(stored(r["fit0"], f0), stored(r["fit1"], f1), None, None)
    assert again["p_value"] == r["p_value"] and again["notes"] == r["notes"]


def test_node_counts_note_on_stored_fits_with_quadrature():
    f0, f1 = "y ~ x + (1 | g)", "y ~ a + x + (1 | g)"
    small = fit(f0, "poisson", "log", anova_test="Wald")
    large = fit(f1, "poisson", "log", nagq=5, anova_test="Wald")
    assert (large["objective"], large["objective_nodes"]) == ("agq", 5)
    assert small["loglik"] == pytest.approx(REF["laplace_small_loglik"][0], abs=LL_TOL)
    assert large["loglik"] == pytest.approx(REF["agq5_loglik"][0], abs=LL_TOL)
    r = _native.compare_fits(stored(small, f0), stored(large, f1), None, None)
    assert (r["objective"], r["objective_nodes"]) == ("agq", 5)
    assert r["notes"] == ["The two fits use different quadrature node counts, 1 and 5; the "
                          "likelihood-ratio test mixes two approximation errors."]
    stat = 2 * (REF["agq5_loglik"][0] - REF["laplace_small_loglik"][0])
    assert r["statistic"] == pytest.approx(stat, abs=LL_TOL)
    assert r["p_value"] == pytest.approx(stats.chi2.sf(stat, 2), rel=1e-6)


def test_boundary_refit_design_reaches_lme4s_boundary_optimum():
    # A random-slope Poisson design whose slope variance is on the zero boundary
    # (tests/reference/glmm_refit.R): the optimisation leaves the slope's diagonal factor entry
    # at or below 1e-4, the checks pin it to 0, the probes around the pinned point find a gain
    # and the boundary refit re-optimises every other coordinate with that entry held at 0. The
    # refit's point is kept only when it is lower than the pinned one; either way the result is
    # the boundary optimum that lme4 reaches, with the pinned entry exactly 0.
    data, ref = load_reference("glmm_refit", "refit")
    numeric = {"x": data["x"], "y": data["y"]}
    groups = [int(v) for v in data["g"]]
    factors = {"g": ([str(k) for k in range(max(groups) + 1)], groups)}
    r = _native.fit(**fit_args(formula="y ~ x + (1 + x | g)", numeric_columns=numeric,
                               factor_columns=factors, family="poisson", link="log",
                               satterthwaite=False, anova_test="Wald"))
    assert r["converged"]
    assert r["pinned"] == [[False, True]]
    # The pinned L11 = 0 leaves a rank-one covariance: v00 v11 = c01^2.
    v00, c01, v11 = r["varcorr"][0]
    assert v00 * v11 == pytest.approx(c01 * c01, rel=1e-12)
    l00, l10, _ = ref["theta"]
    assert v11 == pytest.approx(l10 * l10, rel=1e-3)
    assert v00 == pytest.approx(l00 * l00, rel=1e-5)  # the optimizers stop about 1e-6 apart
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=LL_TOL)
    assert r["beta"] == pytest.approx(ref["fixef"], abs=1e-6)
    # Not the random-intercept model: the covariance of slope and intercept counts.
    assert r["loglik"] > ref["loglik_intercept"][0] + 1e-3


# Crossed Poisson GLMMs with two or three rows per level (tests/reference/crossed_lrt.R): the
# default call's likelihood-ratio rows refit each sub-model from the full fit; every refit must
# reach the sub-model's own optimum, as glmmTMB fits it from scratch. "tail": a crossed grouping of
# 300 levels, where a refit goes from its start to the derivative-free joint stage; "narrow": 60
# levels, where it takes the gradient search; "slope": a random slope on a crossed grouping (the
# packed rows), where it skips the covariance-only stage. The row of x in "slope" is a Wald row.
@pytest.mark.parametrize("design,re,lr_terms", [
    ("tail", "(1 | a) + (1 | b)", ["x", "z"]),
    ("narrow", "(1 | a) + (1 | b)", ["x", "z"]),
    ("slope", "(1 | a) + (1 + x | b) + (1 | c)", ["z"]),
])
def test_crossed_refits_reach_the_sub_models_optima(design, re, lr_terms):
    data, ref = load_reference("crossed_lrt", design)
    factors = {v: ([str(k) for k in range(int(max(data[v])) + 1)], [int(c) for c in data[v]])
               for v in ("a", "b", "c")}
    r = _native.fit(**fit_args(formula=f"y ~ x + z + {re}",
                               numeric_columns={k: data[k] for k in ("x", "z", "y")},
                               factor_columns=factors, family="poisson", link="log",
                               satterthwaite=False))
    assert r["converged"]
    assert r["loglik"] == pytest.approx(ref["loglik"][0], abs=LL_TOL)
    for key in ("term_table_type3_lrt", "term_table_type2_lrt"):
        table = r[key]
        assert table["error"] is None, table["error"]
        assert table["label"] == ["x", "z"]
        for label, kind, stat, notes in zip(table["label"], table["kind"], table["statistic"],
                                            table["row_notes"]):
            if label not in lr_terms:
                assert kind == "chisq"
                continue
            assert (kind, notes) == ("lrt", [])
            expected = 2.0 * (ref["loglik"][0] - ref[f"loglik_no_{label}"][0])
            # Measured within 5e-9 of glmmTMB's.
            assert stat == pytest.approx(expected, abs=1e-7), label


# Likelihood-ratio rows of crossed Poisson fits with a random slope (the packed rows: 140 modes
# in the dense form, 320 in the sparse one) whose dropped terms move the fit far (effects of 0.8
# and -0.7 on unit-variance covariates) or hardly (0.02): each row's refit starts next to the full
# fit's optimum, and must end where a fit of the sub-model from scratch ends. The reference is the
# engine's own cold fit, so this checks the warm path against the cold one; glmmTMB's optima for
# such designs are checked by test_crossed_refits_reach_the_sub_models_optima above.
@pytest.mark.parametrize("seed,levels_a,levels_b,effect_z", [
    (1, 60, 40, 0.8),
    (3, 60, 40, 0.02),
    (5, 200, 60, 0.8),
])
def test_packed_refits_end_where_fits_of_the_sub_models_end(seed, levels_a, levels_b, effect_z):
    rng = np.random.default_rng(seed)
    n = 1500
    a = rng.integers(0, levels_a, n)
    b = rng.integers(0, levels_b, n)
    x, z, v = rng.normal(size=n), rng.normal(size=n), rng.normal(size=n)
    eta = (0.2 + 1.0 * x + effect_z * z - 0.7 * v + rng.normal(0, 0.5, levels_a)[a]
           + rng.normal(0, 0.4, levels_b)[b] + rng.normal(0, 0.3, levels_b)[b] * x)
    numeric = {"x": x.tolist(), "z": z.tolist(), "v": v.tolist(),
               "y": rng.poisson(np.exp(eta)).astype(float).tolist()}
    factors = {"a": ([str(k) for k in range(levels_a)], a.tolist()),
               "b": ([str(k) for k in range(levels_b)], b.tolist())}

    def fit(fixed, anova_test):
        return _native.fit(**fit_args(formula=f"y ~ {fixed} + (1 | a) + (1 + x | b)",
                                      numeric_columns=numeric, factor_columns=factors,
                                      family="poisson", link="log", satterthwaite=False,
                                      anova_test=anova_test))

    full = fit("x + z + v", "auto")
    assert full["converged"]
    table = full["term_table_type2_lrt"]
    assert table["error"] is None, table["error"]
    assert table["label"] == ["x", "z", "v"]
    # x carries the random slope, so dropping it is no sub-model: a Wald row.
    assert table["kind"] == ["chisq", "lrt", "lrt"]
    for label, stat in zip(table["label"][1:], table["statistic"][1:]):
        sub = fit(" + ".join(t for t in ("x", "z", "v") if t != label), "Wald")
        assert sub["converged"]
        assert stat == pytest.approx(2.0 * (full["loglik"] - sub["loglik"]), abs=1e-7), label
