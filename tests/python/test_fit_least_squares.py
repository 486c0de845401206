"""Least-squares fits through fit(): the 47-key dictionary and its numbers against statsmodels."""

import math

import numpy as np
import pytest
import statsmodels.api as sm

from veltra import _native
from conftest import fit_args

KEYS = [
    "beta", "se", "vcov", "tau2", "varcorr", "stddev_se", "aliased", "dispersion", "converged",
    "n_eval", "n_grad", "outer_stop", "outer_decrement", "deviance", "singular", "names",
    "re_groups", "agq_warning", "reml_warning", "loglik", "df", "reml", "fitted", "ranef",
    "ranef_levels", "y", "weights", "design_summary", "nobs", "ranef_blocks", "boundary", "pinned",
    "notes", "coef_df", "coef_p", "df_method", "rss", "r_squared", "adj_r_squared", "offset",
    "objective", "objective_nodes", "term_table_type3", "term_table_type2",
    "term_table_type3_lrt", "term_table_type2_lrt", "term_test_auto",
]
TABLE_KEYS = ["error", "ss_type", "test", "reason", "label", "kind", "statistic", "num_df",
              "den_df", "den_df_kind", "p_value", "sum_sq", "mean_sq", "row_notes", "notes"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20261212)
    n = 60
    x = rng.normal(size=n)
    z = rng.uniform(-1, 1, size=n)
    f = rng.integers(0, 3, size=n)
    w = rng.uniform(0.5, 2.0, size=n)
    y = 1.0 + 2.0 * x - 0.5 * z + 0.3 * (f == 1) - 0.7 * (f == 2) + rng.normal(scale=0.8, size=n)
    return dict(n=n, x=x, z=z, f=f, w=w, y=y)


def fit_ls(d, formula, weights=None, **extra):
    return _native.fit(**fit_args(
        formula=formula,
        numeric_columns={"y": list(d["y"]), "x": list(d["x"]), "z": list(d["z"])},
        factor_columns={"f": (["a", "b", "c"], [int(v) for v in d["f"]])},
        weights=None if weights is None else list(weights), **extra))


def design(d, intercept=True):
    cols = [d["x"], d["z"], (d["f"] == 1).astype(float), (d["f"] == 2).astype(float)]
    if intercept:
        cols.insert(0, np.ones(d["n"]))
    return np.column_stack(cols)


def test_dictionary_shape_and_types(data):
    r = fit_ls(data, "y ~ x + z + f")
    assert list(r) == KEYS
    assert r["objective"] == "least_squares" and r["objective_nodes"] == 0
    assert r["df_method"] == "residual"
    assert r["boundary"] in {"interior", "at_boundary", "no_optimum", "upper_limit"}
    assert r["outer_stop"] is None
    assert r["term_test_auto"] == {"test": "F", "reason": "f_test"}
    assert r["weights"] is None and r["offset"] is None and r["design_summary"] is None
    assert r["term_table_type3_lrt"] is None and r["term_table_type2_lrt"] is None
    for key in ("term_table_type3", "term_table_type2"):
        table = r[key]
        assert list(table) == TABLE_KEYS and table["error"] is None
        assert table["ss_type"] == ("III" if key.endswith("3") else "II")
        assert (table["test"], table["reason"]) == ("F", "f_test")
    assert r["names"] == ["(Intercept)", "x", "z", "fb", "fc"]
    p = len(r["names"])
    for key in ("beta", "se", "coef_df", "coef_p", "aliased"):
        assert len(r[key]) == p
    assert all(isinstance(v, float) for v in r["beta"] + r["se"] + r["coef_p"])
    assert all(isinstance(v, bool) for v in r["aliased"])
    assert isinstance(r["nobs"], int) and r["nobs"] == data["n"]
    assert isinstance(r["df"], int)
    assert r["tau2"] == [] and r["varcorr"] == [] and r["ranef_blocks"] == [] and r["re_groups"] == []
    assert r["notes"] == []


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("intercept", [True, False])
def test_matches_statsmodels(data, weighted, intercept):
    formula = "y ~ x + z + f" if intercept else "y ~ 0 + x + z + f"
    w = data["w"] if weighted else None
    r = fit_ls(data, formula, weights=w)
    X = design(data, intercept=True)
    if not intercept:
        # "0 + f" codes f fully: columns x, z, fa, fb, fc
        X = np.column_stack([data["x"], data["z"]] + [(data["f"] == k).astype(float) for k in range(3)])
    # Without the intercept term R squared is the uncentred one, even though the fully coded
    # factor spans the constant: tell statsmodels so.
    hasconst = None if intercept else False
    model = (sm.WLS(data["y"], X, weights=w, hasconst=hasconst) if weighted
             else sm.OLS(data["y"], X, hasconst=hasconst))
    res = model.fit()
    np.testing.assert_allclose(r["beta"], res.params, rtol=1e-10)
    np.testing.assert_allclose(r["se"], res.bse, rtol=1e-10)
    np.testing.assert_allclose(r["coef_df"], [res.df_resid] * len(r["beta"]), rtol=0)
    np.testing.assert_allclose(r["coef_p"], res.pvalues, rtol=1e-8)
    assert r["rss"] == pytest.approx(res.ssr, rel=1e-10)
    assert r["loglik"] == pytest.approx(res.llf, rel=1e-10)
    assert r["r_squared"] == pytest.approx(res.rsquared, rel=1e-10)
    assert r["adj_r_squared"] == pytest.approx(res.rsquared_adj, rel=1e-10)
    if weighted:
        assert r["weights"] == list(w)


def test_intercept_only_has_zero_r_squared(data):
    r = fit_ls(data, "y ~ 1")
    assert r["r_squared"] == 0.0 and r["adj_r_squared"] == 0.0
    assert r["rss"] == pytest.approx(float(np.sum((data["y"] - data["y"].mean()) ** 2)), rel=1e-12)


def test_aliased_coefficient_is_nan_everywhere(data):
    d = dict(data)
    r = _native.fit(**fit_args(
        formula="y ~ x + z + w",
        numeric_columns={"y": list(d["y"]), "x": list(d["x"]), "z": list(d["z"]),
                         "w": list(d["x"] + d["z"])}))
    assert r["aliased"] == [False, False, False, True]
    for key in ("beta", "se", "coef_p", "coef_df"):
        assert math.isnan(r[key][3]), key
        assert all(math.isfinite(v) for v in r[key][:3]), key
    res = sm.OLS(d["y"], np.column_stack([np.ones(d["n"]), d["x"], d["z"]])).fit()
    np.testing.assert_allclose(r["beta"][:3], res.params, rtol=1e-10)
    np.testing.assert_allclose(r["coef_p"][:3], res.pvalues, rtol=1e-8)


def test_offset_and_reml_loglik(data):
    off = list(0.1 * data["x"])
    r = _native.fit(**fit_args(
        formula="y ~ x + z", numeric_columns={"y": list(data["y"]), "x": list(data["x"]),
                                              "z": list(data["z"])}, offset=off))
    res = sm.OLS(data["y"] - 0.1 * data["x"],
                 np.column_stack([np.ones(data["n"]), data["x"], data["z"]])).fit()
    np.testing.assert_allclose(r["beta"], res.params, rtol=1e-10)
    assert r["offset"] == off
    np.testing.assert_allclose(r["fitted"], res.fittedvalues + 0.1 * data["x"], rtol=1e-10)


def test_wald_and_lrt_requests_on_f_tables(data):
    r = fit_ls(data, "y ~ x + f", anova_test="LRT")
    refusal = ("per-term tests on this fit are F tests on the residual df; likelihood-ratio rows "
               "are not available, so leave the test at its default.")
    assert r["term_table_type3_lrt"] == {"error": refusal}
    assert r["term_table_type2_lrt"] == {"error": refusal}
    r = fit_ls(data, "y ~ x + f", anova_test="Wald")
    assert r["term_table_type3"]["error"] is None  # the main tables stay F tables
    assert r["term_table_type3_lrt"] is None


def test_interaction_without_margin_fails_only_the_tables(data):
    r = fit_ls(data, "y ~ x + x:z")
    text = ("per-term tests need every marginal term of each interaction in the formula; it lacks "
            "`z` (a margin of `x:z`). Add the missing terms.")
    assert r["term_table_type3"] == {"error": text}
    assert r["term_table_type2"] == {"error": text}
    assert r["converged"]


def test_term_tables_match_statsmodels_anova(data):
    pd = pytest.importorskip("pandas")
    smf = pytest.importorskip("statsmodels.formula.api")
    r = fit_ls(data, "y ~ x * f + z")
    frame = pd.DataFrame(dict(y=data["y"], x=data["x"], z=data["z"],
                              f=np.array(["a", "b", "c"])[data["f"]]))
    type2 = sm.stats.anova_lm(smf.ols("y ~ x * f + z", frame).fit(), typ=2)
    type3 = sm.stats.anova_lm(smf.ols("y ~ x * C(f, Sum) + z", frame).fit(), typ=3)
    rename3 = {"x": "x", "f": "C(f, Sum)", "z": "z", "x:f": "x:C(f, Sum)"}
    for table, ref, names in ((r["term_table_type2"], type2, {k: k for k in rename3}),
                              (r["term_table_type3"], type3, rename3)):
        assert table["label"] == ["x", "f", "z", "x:f"]
        assert table["den_df_kind"] == ["residual"] * 4
        for i, label in enumerate(table["label"]):
            row = ref.loc[names[label]]
            # type III goes through 7-digit rounding of the hypothesis matrix
            assert table["statistic"][i] == pytest.approx(row["F"], rel=1e-6)
            assert table["num_df"][i] == row["df"]
            assert table["p_value"][i] == pytest.approx(row["PR(>F)"], rel=1e-5)
            assert table["sum_sq"][i] == pytest.approx(row["sum_sq"], rel=1e-6)
            assert table["den_df"][i] == ref.loc["Residual", "df"]


def test_non_finite_estimates_are_not_converged():
    # The squares of this response overflow: the coefficients cannot be finite, and the fit must
    # say that it found no optimum instead of reporting success.
    r = _native.fit(**fit_args(numeric_columns={"y": [1e308, -1e308, 1e308, 2.0, 3.0],
                                                "x": [0.0, 1.0, 2.0, 3.0, 4.0]}))
    assert not all(math.isfinite(b) for b in r["beta"])
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"
    # A fit whose only NaN is an aliased coefficient still converges.
    r = _native.fit(**fit_args(formula="y ~ x + x2",
                               numeric_columns={"y": [1.0, 2.0, 2.5, 4.0, 5.5], "x": [0.0, 1.0, 2.0, 3.0, 4.0],
                                                "x2": [0.0, 2.0, 4.0, 6.0, 8.0]}))
    assert math.isnan(r["beta"][2])
    assert (r["converged"], r["boundary"]) == (True, "interior")


# Least squares minimises the residual sum of squares; a fit that reproduces the response reaches
# that minimum, 0, and is a converged fit: rss 0, R squared 1, no residual variance, and a
# log-likelihood of +inf (the Gaussian density of a zero variance). Residuals left by rounding
# (y = 1 + 2x gives a residual sum of squares near 1e-30 and used to report a log-likelihood of
# 165) are the same exact fit. R's lm reports both examples as fits with R squared 1 and an
# infinite (or rounding-sized) F.
@pytest.mark.parametrize("y, x, weights, reml", [
    ([1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 2.0, 3.0], None, None),          # residuals exactly 0
    ([1.0, 3.0, 5.0, 7.0, 9.0], [0.0, 1.0, 2.0, 3.0, 4.0], None, None),  # residuals of rounding
    ([1.0, 3.0, 5.0, 7.0, 9.0], [0.0, 1.0, 2.0, 3.0, 4.0], None, True),
    ([0.1, 0.4, 0.7, 1.0, 1.3, 1.6], [0.0, 0.1, 0.2, 0.3, 0.4, 0.5], [1.0, 2.0, 0.5, 3.0, 1.0, 1.0],
     None),
])
def test_exact_least_squares_fit_is_converged(y, x, weights, reml):
    r = _native.fit(**fit_args(formula="y ~ x", numeric_columns={"y": y, "x": x},
                               weights=weights, reml=reml))
    assert (r["converged"], r["boundary"]) == (True, "interior")
    assert (r["rss"], r["r_squared"], r["adj_r_squared"]) == (0.0, 1.0, 1.0)
    assert r["loglik"] == math.inf and r["df"] == 3
    assert r["dispersion"] == 0.0 and r["se"] == [0.0, 0.0]
    assert r["fitted"] == y
    for key in ("term_table_type3", "term_table_type2"):
        assert (r[key]["statistic"], r[key]["p_value"]) == ([math.inf], [0.0])
        assert r[key]["den_df"] == [len(y) - 2.0]


def test_exact_fit_drops_a_coefficient_that_is_only_rounding():
    # y = 1 + x exactly; z's least-squares coefficient is rounding (1e-16). With no residual
    # variance left it would test as certainly nonzero (F inf, p 0); it is 0, and its tests have
    # nothing to say (R's lm, which keeps the rounding residuals, gives p 0.81).
    x = [0.0, 1.0, 2.0, 3.0, 4.0]
    numeric = {"y": [1.0 + v for v in x], "x": x, "z": [1.0, -1.0, 2.0, 0.5, 0.3]}
    r = _native.fit(**fit_args(formula="y ~ x + z", numeric_columns=numeric))
    assert (r["converged"], r["rss"]) == (True, 0.0)
    assert r["beta"][:2] == pytest.approx([1.0, 1.0], rel=1e-12) and r["beta"][2] == 0.0
    assert r["term_table_type3"]["statistic"][0] == math.inf
    for key in ("term_table_type3", "term_table_type2"):
        assert math.isnan(r[key]["statistic"][1]) and math.isnan(r[key]["p_value"][1])


@pytest.mark.parametrize("scale", [1e-170, 1e-150, 1e150, 1e160])
def test_response_units_do_not_make_a_fit_exact(scale):
    # Squares of a response near 1e-170 underflow to 0 on the caller's scale, which made every
    # fit look exact (converged, standard errors 0, p-values 0). Where the residual variance
    # itself leaves the normal doubles the fit has no usable optimum; elsewhere it is the unit
    # fit in other units.
    x = [0.1, 0.5, -0.3, 1.2, -0.8, 0.4, 2.0, -1.1]
    y = [1.0, 2.0, 0.5, 3.0, 1.0, 2.0, 4.0, 1.0]
    unit = _native.fit(**fit_args(formula="y ~ x", numeric_columns={"y": y, "x": x}))
    r = _native.fit(**fit_args(formula="y ~ x", numeric_columns={"y": [v * scale for v in y],
                                                                 "x": x}))
    residual_variance = unit["dispersion"] * scale * scale
    if 2.3e-308 < residual_variance < 1.7e308 and 2.3e-308 < unit["rss"] * scale * scale < 1.7e308:
        assert r["converged"] is True
        assert r["r_squared"] == pytest.approx(unit["r_squared"], rel=1e-12)
        assert [b / scale for b in r["beta"]] == pytest.approx(unit["beta"], rel=1e-12)
        assert [s / scale for s in r["se"]] == pytest.approx(unit["se"], rel=1e-12)
    else:
        assert r["converged"] is False and r["boundary"] == "no_optimum"
    assert r["rss"] != 0.0


def test_a_tested_column_whose_variance_overflows_keeps_its_row():
    # z times 1e-160: its coefficient is near 1e159 and its variance past the largest double. The
    # covariance is formed at the coefficients' units, so the fit is the one at unit scale with
    # z's coefficient and standard error times 1e160, and z's row is that fit's (it once failed,
    # and before that read as F 0 and p 1).
    rng = np.random.default_rng(3)
    f, g, z = rng.integers(0, 2, 40), rng.integers(0, 3, 40), rng.normal(size=40)
    y = 0.5 * f + 0.2 * g + 0.3 * z + rng.normal(size=40)

    def fit_at(scale):
        return _native.fit(**fit_args(formula="y ~ f * g + z",
                                      numeric_columns={"y": y.tolist(), "z": (z * scale).tolist()},
                                      factor_columns={"f": (["a", "b"], f.tolist()),
                                                      "g": (["p", "q", "r"], g.tolist())}))

    unit, r = fit_at(1.0), fit_at(1e-160)
    assert r["converged"] is True and r["notes"] == []
    at = r["names"].index("z")
    assert r["beta"][at] * 1e-160 == pytest.approx(unit["beta"][at], rel=1e-9)
    assert r["se"][at] * 1e-160 == pytest.approx(unit["se"][at], rel=1e-9)
    for name in ("term_table_type3", "term_table_type2"):
        table, want = r[name], unit[name]
        assert table["statistic"] == pytest.approx(want["statistic"], rel=1e-9)
        assert table["p_value"] == pytest.approx(want["p_value"], rel=1e-9)


@pytest.mark.parametrize("seed", range(0, 120, 3))
def test_exact_and_nearly_exact_fits_in_any_units(seed):
    # A seeded family: 1 to 5 covariates of sizes 1e-3 to 1e3, some true coefficients 0, the
    # response in units from 1e-100 to 1e100; every third design carries noise of 1e-6 of its
    # size. Exact designs are exact fits (rss 0, log-likelihood +inf) whose zero coefficients are
    # exactly 0; noisy ones keep their residuals; both agree with numpy's least squares.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 40))
    p = int(rng.integers(1, min(6, n - 2)))
    x = rng.normal(size=(n, p)) * 10.0 ** rng.uniform(-3, 3, size=p)
    b = rng.normal(size=p + 1)
    b[rng.random(p + 1) < 0.3] = 0.0
    a = np.column_stack([np.ones(n), x])
    y = a @ b
    noisy = seed % 9 == 0
    if noisy:
        y = y + 1e-6 * (np.std(y) + abs(b[0]) + 1.0) * rng.normal(size=n)
    y = y * 10.0 ** rng.uniform(-100, 100)
    numeric = {"y": y.tolist(), **{f"x{j}": x[:, j].tolist() for j in range(p)}}
    r = _native.fit(**fit_args(formula="y ~ " + " + ".join(f"x{j}" for j in range(p)),
                               numeric_columns=numeric))
    ref = np.linalg.lstsq(a, y, rcond=None)[0]
    reach = np.linalg.norm(y) / np.linalg.norm(a, axis=0)  # a coefficient's size at most
    assert r["converged"] is True
    assert np.all(np.abs(np.array(r["beta"]) - ref) <= 1e-6 * (np.abs(ref) + reach))
    if noisy:
        assert r["rss"] > 0.0 and math.isfinite(r["loglik"]) and all(s > 0.0 for s in r["se"])
    else:
        assert (r["rss"], r["loglik"]) == (0.0, math.inf)
        assert all(beta == 0.0 for beta, true in zip(r["beta"], b) if true == 0.0)


def test_fit_close_to_exact_keeps_its_residuals():
    # Residuals of 1e-9 are data, not rounding: the fit keeps them and a finite log-likelihood
    # (statsmodels' OLS on the same data).
    x = [0.0, 1.0, 2.0, 3.0, 4.0]
    y = [1.0 + 2.0 * v + e for v, e in zip(x, [1e-9, -2e-9, 0.0, 2e-9, -1e-9])]
    r = _native.fit(**fit_args(formula="y ~ x", numeric_columns={"y": y, "x": x}))
    ref = sm.OLS(np.array(y), sm.add_constant(np.array(x))).fit()
    assert r["converged"] is True
    assert r["rss"] == pytest.approx(ref.ssr, rel=1e-6)
    # Both sums carry rounding of 1e-16 on residuals of 1e-9: agreement to a few parts in 1e6.
    assert r["loglik"] == pytest.approx(ref.llf, abs=1e-5)
    assert r["dispersion"] > 0.0 and all(s > 0.0 for s in r["se"])


# The per-term F of a weighted fit does not depend on the weights' unit: the rows read the fit's
# factor, which is of X'WX over a power of four near the weights; at 16 w the F came out 1/16 of
# itself, and at weights 10^U(-20, 0) (more than 2^52 apart, yet every digit kept by the normal
# equations) 2^26 times. Reference: statsmodels' WLS F test of each term's columns (type II and
# III agree without an interaction).
@pytest.mark.parametrize("weights", ["uniform", "spread_20"])
@pytest.mark.parametrize("unit", [1.0, 16.0, 2.0**-40, 1e6, 1e-6])
def test_weighted_term_f_does_not_depend_on_the_weights_unit(data, weights, unit):
    rng = np.random.default_rng(7)
    w = data["w"] if weights == "uniform" else 10 ** rng.uniform(-20, 0, data["n"])
    r = fit_ls(data, "y ~ x + z + f", weights=w * unit)
    X = design(data)
    ref = sm.WLS(data["y"], X, weights=w).fit()
    columns = {"x": [1], "z": [2], "f": [3, 4]}
    for key in ("term_table_type3", "term_table_type2"):
        table = r[key]
        assert table["label"] == ["x", "z", "f"]
        for label, stat in zip(table["label"], table["statistic"]):
            hyp = np.zeros((len(columns[label]), X.shape[1]))
            for row, col in enumerate(columns[label]):
                hyp[row, col] = 1.0
            assert stat == pytest.approx(float(ref.f_test(hyp).fvalue), rel=1e-7)
