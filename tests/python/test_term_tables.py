"""Per-term tables through fit(): rows that cannot be tested, aliased terms, empty cells and
tables without rows, against statsmodels where there are numbers to compare."""

import math

import numpy as np
import pytest
import statsmodels.api as sm

from veltra import _native
from conftest import fit_args, load_reference

TABLES = ("term_table_type3", "term_table_type2")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20261214)
    n = 50
    x = rng.normal(size=n)
    z = rng.uniform(-1, 1, size=n)
    y = 0.5 + 1.5 * x - 0.8 * z + rng.normal(scale=0.7, size=n)
    return dict(n=n, x=x, z=z, y=y)


def test_failed_satterthwaite_pass_leaves_every_f_row_untested():
    # An exact fit: the deviance is never finite, so the pass fails and no F row has a
    # denominator df.
    cols, _ = load_reference("satterthwaite", "intercept")
    y = [1.0 + 2.0 * x for x in cols["x"]]
    top = int(max(cols["g"]))
    r = _native.fit(**fit_args(
        formula="y ~ x + (1 | g)", numeric_columns={"y": y, "x": cols["x"]},
        factor_columns={"g": ([str(i) for i in range(top + 1)], [int(c) for c in cols["g"]])}))
    assert r["df_method"] == "failed"
    sentence = ("No denominator df (the Satterthwaite pass failed: the fit has no finite endpoint, "
                "or a deviance or covariance on its stencil was not finite, or the deviance's "
                "rounding leaves its second differences unresolved), so the hypothesis was not "
                "tested.")
    for key in TABLES:
        table = r[key]
        assert table["error"] is None
        assert (table["test"], table["reason"]) == ("F", "f_test")
        assert table["label"] == ["x"]
        assert table["kind"] == ["F"]
        for column in ("statistic", "num_df", "den_df", "p_value", "sum_sq", "mean_sq"):
            assert all(math.isnan(v) for v in table[column]), (key, column)
        assert table["row_notes"] == [[sentence]]


def test_aliased_term_is_not_tested_and_the_others_match_statsmodels(data):
    pd = pytest.importorskip("pandas")
    smf = pytest.importorskip("statsmodels.formula.api")
    w = data["x"] + data["z"]
    r = _native.fit(**fit_args(
        formula="y ~ x + z + w",
        numeric_columns={"y": list(data["y"]), "x": list(data["x"]), "z": list(data["z"]),
                         "w": list(w)}))
    assert r["aliased"] == [False, False, False, True]
    frame = pd.DataFrame(dict(y=data["y"], x=data["x"], z=data["z"]))
    res = smf.ols("y ~ x + z", frame).fit()
    # Type II adjusts x for z and w, which span it (and z for x and w): neither adds anything,
    # as car::Anova(type = 2) reports (0 df); the aliased w is not tested.
    type2 = r["term_table_type2"]
    assert type2["error"] is None and type2["label"] == ["x", "z", "w"]
    spanned = "The terms this term is adjusted for span its columns, so it adds nothing and the hypothesis was not tested."
    assert type2["row_notes"] == [[spanned], [spanned],
                                  ["The coefficient w is aliased, so the hypothesis was not tested."]]
    assert all(math.isnan(v) for v in type2["statistic"] + type2["num_df"] + type2["p_value"])
    for key, typ in (("term_table_type3", 3),):
        table = r[key]
        ref = sm.stats.anova_lm(res, typ=typ)
        assert table["error"] is None and table["notes"] == []
        assert table["label"] == ["x", "z", "w"]
        assert table["row_notes"][:2] == [[], []]
        assert table["row_notes"][2] == [
            "The coefficient w is aliased, so the hypothesis was not tested."]
        for column in ("statistic", "num_df", "den_df", "p_value", "sum_sq", "mean_sq"):
            assert math.isnan(table[column][2]), (key, column)
        for i, label in enumerate(("x", "z")):
            row = ref.loc[label]
            assert table["statistic"][i] == pytest.approx(row["F"], rel=1e-9)
            assert table["num_df"][i] == row["df"] == 1.0
            assert table["den_df"][i] == ref.loc["Residual", "df"] == data["n"] - 3
            assert table["p_value"][i] == pytest.approx(row["PR(>F)"], rel=1e-8)
            assert table["sum_sq"][i] == pytest.approx(row["sum_sq"], rel=1e-9)
            assert table["mean_sq"][i] == pytest.approx(row["sum_sq"], rel=1e-9)


def test_empty_cell_is_named_by_type_three_only():
    rng = np.random.default_rng(20261215)
    n = 60
    f = rng.integers(0, 3, size=n)
    g = rng.integers(0, 2, size=n)
    g[f == 2] = 0  # no row with f = c and g = y
    y = 1.0 + 0.5 * f - 0.3 * g + rng.normal(size=n)
    r = _native.fit(**fit_args(
        formula="y ~ f * g", numeric_columns={"y": list(y)},
        factor_columns={"f": (["a", "b", "c"], [int(v) for v in f]),
                        "g": (["x", "y"], [int(v) for v in g])}))
    assert r["names"][-1] == "fc:gy" and r["aliased"][-1]
    type3, type2 = r["term_table_type3"], r["term_table_type2"]
    assert type3["error"] is None and type2["error"] is None
    assert type3["notes"][0] == "Missing cells for: fc:gy. Interpret type III hypotheses with care."
    assert type2["notes"] == []


def test_table_without_rows_keeps_its_table_fields(data):
    r = _native.fit(**fit_args(formula="y ~ 1", numeric_columns={"y": list(data["y"])}))
    for key, ss_type in (("term_table_type3", "III"), ("term_table_type2", "II")):
        table = r[key]
        assert table["error"] is None
        for column in ("label", "kind", "statistic", "num_df", "den_df", "den_df_kind", "p_value",
                       "sum_sq", "mean_sq", "row_notes"):
            assert table[column] == [], (key, column)
        assert (table["ss_type"], table["test"], table["reason"]) == (ss_type, "F", "f_test")
        assert table["notes"] == []
