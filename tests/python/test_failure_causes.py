"""Fits at the edge of the doubles and degenerate fits: a fit that fails says why in a note and
reports NaN for what it did not estimate; a least-squares fit whose response or covariate is
scaled by a power of ten far from 1 gives the same relative results as the unscaled one; an exact
fit stays exact at any response size, and its per-term rows carry finite sums of squares; a
Satterthwaite df that rests on a flat criterion carries the note that says so (lmerTest warns
on the same data: tests/reference/confounded.R)."""

import csv
import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import REFERENCE_DIR, fit_args

N = 30


def fit(formula, numeric, factors=None, family="gaussian", link="identity", **extra):
    return _native.fit(**fit_args(formula=formula, numeric_columns=numeric,
                                  factor_columns=factors or {}, family=family, link=link,
                                  **extra))


def kinds(r):
    return [nt["kind"] for nt in r["notes"]]


def columns():
    rng = np.random.default_rng(5701)
    x1 = rng.standard_normal(N)
    x2 = rng.standard_normal(N)
    noise = 0.3 * np.sin(1.7 * np.arange(N))
    return x1, x2, noise


def as_lists(**cols):
    return {k: [float(v) for v in c] for k, c in cols.items()}


# A fit that found no optimum says why and reports NaN for the coefficients it did not reach
# (these once came back as converged False, beta [0, 0] and no note).
@pytest.mark.parametrize("family, link", [
    ("gamma", "log"), ("gamma", "inverse"),
    ("inversegaussian", "log"), ("inversegaussian", "inverse_squared"),
])
def test_failed_glm_says_why_and_reports_nan(family, link):
    x1, _, noise = columns()
    y = 1e304 * np.exp(0.2 + 0.3 * x1 + noise)
    r = fit("y ~ x", as_lists(y=y, x=x1), family=family, link=link)
    assert r["converged"] is False and r["boundary"] == "no_optimum"
    assert all(math.isnan(b) for b in r["beta"])
    assert kinds(r) == ["failure_cause"]
    assert r["notes"][0]["detail"].startswith("IRLS stopped without converging after ")
    if link == "log":  # the start's linear predictor is past the clamps: no iteration could run
        assert r["notes"][0]["detail"].endswith(
            "0 iterations: its starting point has a linear predictor past the link's clamps or a "
            "deviance that is not finite")
    # The same response at a size the doubles hold is fitted.
    r = fit("y ~ x", as_lists(y=y * 1e-300, x=x1), family=family, link=link)
    assert r["converged"] is True and r["notes"] == []


# The size of a covariate's units does not decide whether a least-squares fit succeeds, nor does
# which of two proportional columns the aliasing keeps (at 1e-155 the variance of the
# coefficient, near 1e306, once overflowed on the way; at 1e155 the column's spread did).
@pytest.mark.parametrize("size", [1e-155, 1e-100, 1e100, 1e155])
def test_covariate_size_gives_the_same_relative_fit(size):
    x1, x2, noise = columns()
    y = 1.0 + 2.0 * x1 - x2 + noise
    base = fit("y ~ x + z", as_lists(y=y, x=x1, z=x2))
    r = fit("y ~ x + z", as_lists(y=y, x=x1 * size, z=x2))
    assert r["converged"] is True and r["boundary"] == "interior" and r["notes"] == []
    assert r["loglik"] == pytest.approx(base["loglik"], rel=1e-12)
    assert r["beta"][1] * size == pytest.approx(base["beta"][1], rel=1e-9)
    assert r["se"][1] * size == pytest.approx(base["se"][1], rel=1e-9)
    assert r["coef_p"] == pytest.approx(base["coef_p"], rel=1e-9)
    assert r["r_squared"] == pytest.approx(base["r_squared"], rel=1e-12)
    # Proportional columns in either order: the second is aliased, the fit is the same.
    for names in (("xs", "x"), ("x", "xs")):
        numeric = as_lists(y=y, x=x1, xs=x1 * size, z=x2)
        d = fit(f"y ~ {names[0]} + {names[1]} + z", numeric)
        assert d["converged"] is True and d["aliased"] == [False, False, True, False]
        assert d["loglik"] == pytest.approx(base["loglik"], rel=1e-12)
        assert d["coef_p"][1] == pytest.approx(base["coef_p"][1], rel=1e-9)


# y = s (1 + 2 x1 - x2) is an exact fit at any s: converged, log-likelihood +inf, R squared 1
# (at 1e200 it was once a failure with no note; from 1e154 R squared was NaN), and its per-term
# rows have an infinite F with a sum of squares that is finite wherever s^2 times it is.
@pytest.mark.parametrize("s", [1e-150, 1e-20, 1.0, 1e20, 1e150, 1e154, 1e200])
def test_exact_least_squares_fit_at_any_response_size(s):
    x1, x2, _ = columns()
    unit = 1.0 + 2.0 * x1 - x2
    base = fit("y ~ x1 + x2", as_lists(y=unit, x1=x1, x2=x2))
    r = fit("y ~ x1 + x2", as_lists(y=s * unit, x1=x1, x2=x2))
    for out in (base, r):
        assert out["converged"] is True and out["boundary"] == "interior"
        assert out["loglik"] == math.inf and out["notes"] == []
        assert (out["rss"], out["r_squared"], out["adj_r_squared"]) == (0.0, 1.0, 1.0)
    assert [b / s for b in r["beta"]] == pytest.approx([1.0, 2.0, -1.0], rel=1e-12)
    assert r["se"] == [0.0, 0.0, 0.0]
    # Each term's sum of squares is the residual sum of squares of the model without it (the
    # full model leaves none), from numpy's least squares.
    ones = np.ones(N)
    reduced = [np.column_stack([ones, x2]), np.column_stack([ones, x1])]
    dropped = [float(np.sum((unit - d @ np.linalg.lstsq(d, unit, rcond=None)[0]) ** 2))
               for d in reduced]
    assert base["term_table_type3"]["sum_sq"] == pytest.approx(dropped, rel=1e-9)
    for name in ("term_table_type3", "term_table_type2"):
        rows, unit_rows = r[name], base[name]
        assert rows["statistic"] == [math.inf, math.inf]
        assert rows["p_value"] == [0.0, 0.0]
        for ss, ss_unit in zip(rows["sum_sq"], unit_rows["sum_sq"]):
            assert math.isfinite(ss_unit)
            expected = ss_unit * s * s
            if math.isfinite(expected):
                assert ss == pytest.approx(expected, rel=1e-9)
            else:
                assert math.isnan(ss)


# An exact fit with an interaction: type II rows of terms that the interaction contains read the
# covariance, which an exact fit has at 0. Their sums of squares are the reductions in the residual
# sum of squares from the model without the term to the model with it, both without the terms
# containing it (numpy's least squares), at any response size; the interaction, 0 in truth, is
# 0 / 0 with its note.
@pytest.mark.parametrize("s", [1.0, 1e100])
def test_exact_fit_with_an_interaction_has_type_two_sums_of_squares(s):
    x1, _, _ = columns()
    a = np.arange(N) % 2
    b = (np.arange(N) // 2) % 3
    unit = 1.0 + 2.0 * a - b + 0.5 * x1
    factors = {"A": (["a0", "a1"], a.tolist()), "B": (["b0", "b1", "b2"], b.tolist())}
    r = _native.fit("y ~ A*B + x", as_lists(y=s * unit, x=x1), factors, "gaussian", "identity",
                    "hessian", 1, None, None, None, None, False, None)
    assert r["converged"] is True and r["loglik"] == math.inf
    ones, a1 = np.ones(N), (a == 1).astype(float)
    b1, b2 = (b == 1).astype(float), (b == 2).astype(float)

    def rss(*cols):
        d = np.column_stack((ones,) + cols)
        return float(np.sum((unit - d @ np.linalg.lstsq(d, unit, rcond=None)[0]) ** 2))

    main = rss(a1, b1, b2, x1)
    want = [rss(b1, b2, x1) - main, rss(a1, x1) - main,
            rss(a1, b1, b2, a1 * b1, a1 * b2) - main]
    t = r["term_table_type2"]
    assert t["num_df"] == [1.0, 2.0, 1.0, 2.0]
    assert [v / s / s for v in t["sum_sq"][:3]] == pytest.approx(want, rel=1e-8)
    assert t["statistic"][:3] == [math.inf] * 3 and t["p_value"][:3] == [0.0] * 3
    assert t["sum_sq"][3] == pytest.approx(0.0, abs=1e-12 * s * s)
    assert math.isnan(t["statistic"][3]) and len(t["row_notes"][3]) == 1


# A response with a residual spread, scaled by s: the same relative fit while its residual
# variance is a normal double, and beyond that a failure that says why (once it said nothing).
@pytest.mark.parametrize("s", [1e-200, 1e-160, 1e-150, 1e-100, 1e100, 1e150, 1e160, 1e200])
def test_least_squares_response_size(s):
    x1, x2, noise = columns()
    y = 1.0 + 2.0 * x1 - x2 + noise
    base = fit("y ~ x1 + x2", as_lists(y=y, x1=x1, x2=x2))
    r = fit("y ~ x1 + x2", as_lists(y=s * y, x1=x1, x2=x2))
    if not 1e-150 <= s <= 1e150:
        assert r["converged"] is False and r["boundary"] == "no_optimum"
        assert kinds(r) == ["failure_cause"]
        return
    assert r["converged"] is True and r["notes"] == []
    assert [b / s for b in r["beta"]] == pytest.approx(base["beta"], rel=1e-12)
    assert [e / s for e in r["se"]] == pytest.approx(base["se"], rel=1e-12)
    assert r["coef_p"] == pytest.approx(base["coef_p"], rel=1e-9, abs=1e-300)
    assert r["r_squared"] == pytest.approx(base["r_squared"], rel=1e-12)
    assert r["loglik"] == pytest.approx(base["loglik"] - N * math.log(s), rel=1e-12)
    t, t1 = r["term_table_type3"], base["term_table_type3"]
    assert t["statistic"] == pytest.approx(t1["statistic"], rel=1e-12)
    assert [v / s / s for v in t["sum_sq"]] == pytest.approx(t1["sum_sq"], rel=1e-12)


# A row whose statistic is NaN says why: here an exact fit whose tested coefficient is 0 (0 / 0).
def test_nan_row_of_an_exact_fit_says_why():
    x1, x2, _ = columns()
    r = fit("y ~ x1 + x2", as_lists(y=1.0 + 2.0 * x1, x1=x1, x2=x2))
    assert r["converged"] is True and r["loglik"] == math.inf
    for name in ("term_table_type3", "term_table_type2"):
        t = r[name]
        assert t["statistic"][0] == math.inf and t["row_notes"][0] == []
        assert math.isnan(t["statistic"][1])
        assert t["row_notes"][1] == [
            "The statistic is not a number (a covariance of zero against tested coefficients of "
            "zero, as in an exact fit, or values that are not finite), so the statistic and its "
            "p-value are NaN."]


# A mixed model of a response that its fixed effects reproduce has no residual variance: the
# failure names that, not the Satterthwaite curvature that could not be formed after it.
def test_exact_mixed_model_names_the_cause():
    x1, _, _ = columns()
    g = np.arange(N) % 5
    r = fit("y ~ x + (1 | g)", as_lists(y=1.0 + 2.0 * x1, x=x1, g=g))
    assert r["converged"] is False and r["boundary"] == "no_optimum"
    assert "satterthwaite_curvature" not in kinds(r)
    causes = [nt["detail"] for nt in r["notes"] if nt["kind"] == "failure_cause"]
    assert causes == ["residual variance is 0: the fixed effects reproduce the response"]
    # With a residual spread the same model fits.
    noisy = fit("y ~ x + (1 | g)", as_lists(y=1.0 + 2.0 * x1 + np.sin(np.arange(N)), x=x1, g=g))
    assert noisy["converged"] is True and "failure_cause" not in kinds(noisy)


def confounded():
    with open(os.path.join(REFERENCE_DIR, "confounded", "confounded.csv")) as f:
        rows = list(csv.DictReader(f))
    numeric = {"y": [float(r["y"]) for r in rows]}

    def factor(key):
        levels = sorted({r[key] for r in rows})
        return levels, [levels.index(r[key]) for r in rows]

    return numeric, {k: factor(k) for k in ("A", "B", "g")}


def curvature_details(r):
    return [nt["detail"] for nt in r["notes"] if nt["kind"] == "satterthwaite_curvature"]


# g is the A x B cell: the REML criterion is flat in g's variance, and the df of A (once 1e-4,
# p near 1, with no note) rests on a curvature that is rounding. lmerTest warns "Model may not
# have converged with 1 eigenvalue close to zero" (tests/reference/confounded/).
def test_df_on_a_flat_criterion_carries_the_singular_note():
    numeric, factors = confounded()
    r = fit("y ~ A * B + (1 | g)", numeric, factors)
    with open(os.path.join(REFERENCE_DIR, "confounded", "confounded_results.txt")) as f:
        assert "eigenvalue close to zero" in f.readline()
    details = curvature_details(r)
    assert len(details) == 1 and details[0].endswith(", singular true")
    # The same response with g crossing the cells: a curved criterion, no note.
    levels, _ = factors["g"]
    crossed = dict(factors, g=(levels, [i % 6 for i in range(len(numeric["y"]))]))
    assert curvature_details(fit("y ~ A * B + (1 | g)", numeric, crossed)) == []
