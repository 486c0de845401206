"""Satterthwaite degrees of freedom of linear mixed models through fit().

References: lmerTest's summary() on the seeded designs of tests/reference/satterthwaite.R.
"""

import math

import pytest

from veltra import _native
from conftest import fit_args, load_reference, load_reference_results

# name: formula, factor columns. Random intercept and nested and crossed intercepts take the
# deviance route; the correlated intercept and slope (also weighted) the gradient route; the
# sparse kernel always takes the deviance route.
DESIGNS = {
    "intercept": ("y ~ x + (1 | g)", ["g"]),
    "slope": ("y ~ x + z + (1 + x | g)", ["g"]),
    "nested": ("y ~ x + (1 | g/s)", ["g", "s"]),
    "crossed": ("y ~ x + (1 | g) + (1 | f)", ["g", "f"]),
    "weights": ("y ~ x + (1 + x | g)", ["g"]),
    "boundary": ("y ~ x + (1 | g)", ["g"]),
    # The sparse kernel: an extra grouping with a slope, and more than 500 crossed levels.
    "crossed_slope": ("y ~ x + (1 | g) + (1 + x | f)", ["g", "f"]),
    "crossed_many": ("y ~ x + (1 | g) + (1 | f)", ["g", "f"]),
}


def load(name):
    return load_reference("satterthwaite", name)


def factor(codes):
    top = int(max(codes))
    return [str(i) for i in range(top + 1)], [int(c) for c in codes]


def fit_design(name, reml, satterthwaite=True):
    formula, factors = DESIGNS[name]
    cols, ref = load(name)
    numeric = {k: v for k, v in cols.items() if k not in factors + ["h", "w"]}
    args = fit_args(formula=formula, numeric_columns=numeric,
                    factor_columns={k: factor(cols[k]) for k in factors},
                    weights=cols.get("w"), satterthwaite=satterthwaite, reml=reml)
    return _native.fit(**args), ref


def rel(a, b):
    return abs(a - b) / abs(b)


@pytest.mark.parametrize("reml", [True, False], ids=["REML", "ML"])
@pytest.mark.parametrize("name", list(DESIGNS))
def test_df_and_p_values_match_lmertest(name, reml):
    r, ref = fit_design(name, reml)
    tag = "REML" if reml else "ML"
    assert r["converged"]
    # A boundary fit has no covariance parameter off zero: residual df.
    assert r["df_method"] == ("residual" if name == "boundary" else "satterthwaite")
    assert not [n for n in r["notes"] if n["kind"] == "satterthwaite_curvature"]
    for j, (df, p) in enumerate(zip(ref["df_" + tag], ref["p_" + tag])):
        # Two optima and two difference schemes: agreement is about 1e-5 relative.
        assert rel(r["coef_df"][j], df) < 1e-4, (j, r["coef_df"][j], df)
        assert rel(r["coef_p"][j], p) < 1e-4, (j, r["coef_p"][j], p)


def test_boundary_fit_reports_the_residual_df():
    for reml in (True, False):
        r, _ = fit_design("boundary", reml)
        m = r["nobs"] - (len(r["beta"]) if reml else 0)
        assert r["tau2"] == [0.0]
        assert r["coef_df"] == [m] * len(r["beta"])


def test_switched_off_gives_disabled_and_nan_p_values_and_leaves_the_fit_alone():
    for name in ("intercept", "slope"):
        on, _ = fit_design(name, True)
        off, _ = fit_design(name, True, satterthwaite=False)
        assert off["df_method"] == "disabled"
        assert all(math.isnan(v) for v in off["coef_p"])
        assert all(math.isnan(v) for v in off["coef_df"])
        # The pass works on the fit's kernel and must not disturb the fit.
        for key in ("deviance", "loglik", "beta", "se", "vcov", "tau2", "dispersion"):
            assert on[key] == off[key], key


def test_no_finite_endpoint_fails_the_pass_with_the_fits_cause():
    cols, _ = load("intercept")
    y = [1.0 + 2.0 * x for x in cols["x"]]  # an exact fit: the deviance is never finite
    r = _native.fit(**fit_args(formula="y ~ x + (1 | g)", numeric_columns={"y": y, "x": cols["x"]},
                               factor_columns={"g": factor(cols["g"])}))
    assert r["df_method"] == "failed"
    assert all(math.isnan(v) for v in r["coef_p"])
    # The note names why the fit failed, not the curvature the pass could not form after it.
    assert [(n["kind"], n["detail"]) for n in r["notes"]] == [
        ("failure_cause", "residual variance is 0: the fixed effects reproduce the response")]


def test_term_tables_match_lmertest_anova():
    # lmerTest anova(type = 3, ddf = "Satterthwaite") on y ~ x * f + z + (1 + x | g); type II:
    # lmerTest's contestMD on the rows of x and f adjusted for the terms not containing them in
    # the fit's information (F = car::Anova(type = 2) chi-square / df), tests/reference/type2_mixed.R
    cols, ref = load_reference("lmm_anova", "slope")
    _, ref2 = load_reference_results("type2_mixed", "slope")
    ref.update({"type2_" + k: ref2[k] for k in ("F", "numdf", "dendf", "p")})
    codes = [int(v) for v in cols.pop("f")]
    r = _native.fit(**fit_args(formula="y ~ x * f + z + (1 + x | g)", numeric_columns=cols,
                               factor_columns={"f": (["0", "1", "2"], codes)}))
    for key, tag in (("term_table_type3", "type3"), ("term_table_type2", "type2")):
        table = r[key]
        assert table["label"] == ["x", "f", "z", "x:f"]
        assert (table["test"], table["reason"]) == ("F", "f_test")
        assert table["den_df_kind"] == ["satterthwaite"] * 4
        assert table["num_df"] == ref[tag + "_numdf"]
        # the two optimizers stop at slightly different optima
        for ours, theirs in ((table["statistic"], ref[tag + "_F"]), (table["den_df"], ref[tag + "_dendf"]),
                             (table["p_value"], ref[tag + "_p"])):
            assert ours == pytest.approx(theirs, rel=2e-5)
