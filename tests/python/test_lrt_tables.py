"""Likelihood-ratio per-term tables through fit(anova_test="LRT"), against car::Anova with
test.statistic = "LR" and MASS::glm.nb sub-model fits (tests/reference/lrt_tables.R)."""

import math

import pytest

from veltra import _native
from conftest import fit_args, load_reference

DATA, REF = load_reference("lrt_tables", "lrt")
CODES = {v: [int(c) for c in DATA[v]] for v in ("a", "b")}
LEVELS = ["0", "1", "2"]


def fit(formula, family, **extra):
    numeric = {k: DATA[k] for k in ("x", "y", "s", "f", "y_nb", "y_off")}
    factors = {v: (LEVELS, CODES[v]) for v in ("a", "b")}
    return _native.fit(**fit_args(formula=formula, numeric_columns=numeric,
                                  factor_columns=factors, family=family, link="log"
                                  if family != "binomial" else "logit", **extra))


@pytest.mark.parametrize("case,formula,family,labels,extra", [
    ("pois", "y ~ a * b + x", "poisson", ["a", "b", "x", "a:b"], {}),
    ("poisow", "y_off ~ a * b + x", "poisson", ["a", "b", "x", "a:b"],
     {"weights": DATA["w"], "offset": DATA["off"]}),
    ("binom", "cbind(s, f) ~ a + x", "binomial", ["a", "x"], {}),
])
def test_tables_match_car_anova_lr(case, formula, family, labels, extra):
    r = fit(formula, family, anova_test="LRT", **extra)
    assert r["converged"]
    assert r["loglik"] == pytest.approx(REF[case + "_loglik"][0], rel=1e-10)
    for key, typ in (("term_table_type2_lrt", "type2"), ("term_table_type3_lrt", "type3")):
        table = r[key]
        assert table["error"] is None, table["error"]
        assert (table["test"], table["reason"]) == ("lrt", "requested")
        assert table["label"] == labels
        assert table["kind"] == ["lrt"] * len(labels)
        assert table["notes"] == [] and table["row_notes"] == [[]] * len(labels)
        # The statistics differ only by the two solvers' convergence.
        assert table["statistic"] == pytest.approx(REF[f"{case}_{typ}_stat"], rel=1e-6, abs=1e-6)
        assert table["num_df"] == REF[f"{case}_{typ}_df"]
        for stat, df, p in zip(table["statistic"], table["num_df"], table["p_value"]):
            scipy_stats = pytest.importorskip("scipy.stats")
            assert p == pytest.approx(scipy_stats.chi2.sf(stat, df), rel=1e-9)
        assert all(math.isnan(v) for v in table["den_df"])
        assert all(math.isnan(v) for v in table["sum_sq"] + table["mean_sq"])
    # The Wald tables are still there, untouched by the request.
    assert r["term_table_type3"]["kind"] == ["chisq"] * len(labels)


def test_negative_binomial_rows_match_glm_nb_submodels():
    r = fit("y_nb ~ a + x", "negativebinomial", anova_test="LRT")
    assert r["converged"]
    assert r["dispersion"] == pytest.approx(REF["nb_theta"][0], rel=1e-5)
    for key in ("term_table_type2_lrt", "term_table_type3_lrt"):
        table = r[key]
        assert table["error"] is None, table["error"]
        assert table["label"] == ["a", "x"]
        assert table["statistic"] == pytest.approx(REF["nb_lr_stat"], abs=1e-5)
        assert table["num_df"] == REF["nb_lr_df"]


def test_lrt_tables_only_on_request():
    r = fit("y ~ a + x", "poisson")
    assert r["term_table_type3_lrt"] is None and r["term_table_type2_lrt"] is None


def test_aliased_term_is_an_untested_lrt_row():
    # w duplicates x, so its only column is aliased and the term has nothing to test.
    numeric = {"y": DATA["y"], "x": DATA["x"], "w": [2.0 * v for v in DATA["x"]]}
    r = _native.fit(**fit_args(formula="y ~ a + x + w", numeric_columns=numeric,
                               factor_columns={"a": (LEVELS, CODES["a"])}, family="poisson",
                               link="log", anova_test="LRT"))
    assert r["aliased"] == [False, False, False, False, True]
    # Type II adjusts x for w, which spans it: x adds nothing (car: 0 df), and a is tested.
    table = r["term_table_type2_lrt"]
    assert table["error"] is None and table["kind"] == ["lrt"] * 3
    assert table["statistic"][0] > 0 and all(math.isnan(v) for v in table["statistic"][1:])
    assert table["row_notes"] == [
        [], ["The terms this term is adjusted for span its columns, so it adds nothing and the hypothesis was not tested."],
        ["The coefficient w is aliased, so the hypothesis was not tested."]]
    for key in ("term_table_type3_lrt",):
        table = r[key]
        assert table["error"] is None, table["error"]
        assert table["kind"] == ["lrt"] * 3
        assert math.isnan(table["statistic"][2]) and math.isnan(table["p_value"][2])
        assert table["row_notes"][2] == [
            "The coefficient w is aliased, so the hypothesis was not tested."]
        assert table["row_notes"][:2] == [[], []]
        assert all(v > 0 for v in table["statistic"][:2])
