"""Linear mixed models through fit(), against lme4 (tests/reference/lmm_fit.R and its outputs)."""

import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

REF = os.path.join(os.path.dirname(__file__), "..", "reference", "lmm_fit")

CASES = {
    "intercept": ("y ~ 1 + x + (1 | g)", None, None),
    "slope": ("y ~ 1 + x + (1 + x | g)", None, None),
    "nested": ("y ~ 1 + x + (1 | g) + (1 | g:h)", None, None),
    "weights": ("y ~ 1 + x + (1 + x | g)", "w", None),
    "offset": ("y ~ 1 + x + (1 | g)", None, "off"),
    "scaled": ("y ~ 1 + x1 + x2 + (1 + x1 | g)", None, None),
    "crossed": ("y ~ 1 + x + (1 | g) + (1 | f)", None, None),
}


def load(name):
    return load_reference("lmm_fit", name)


@pytest.mark.parametrize("reml", [True, False])
@pytest.mark.parametrize("name", list(CASES))
def test_against_lme4(name, reml):
    formula, wcol, ocol = CASES[name]
    cols, ref = load(name)
    weights = cols.pop(wcol) if wcol else None
    offset = cols.pop(ocol) if ocol else None
    tag = "REML" if reml else "ML"
    r = _native.fit(**fit_args(formula=formula, numeric_columns=cols, weights=weights,
                               offset=offset, satterthwaite=False, reml=reml))
    assert r["converged"]
    assert r["objective"] == ("reml" if reml else "maximum_likelihood")
    assert r["reml"] is reml
    assert r["loglik"] == pytest.approx(ref["loglik_" + tag][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["fixef_" + tag], rtol=1e-5)
    np.testing.assert_allclose(r["se"], ref["se_" + tag], rtol=1e-5)
    assert r["dispersion"] == pytest.approx(ref["sigma2_" + tag][0], rel=1e-4)
    varcorr = [v for block in r["varcorr"] for v in block]
    np.testing.assert_allclose(varcorr, ref["varcorr_" + tag], rtol=1e-4, atol=1e-8)
    if len(r["ranef_blocks"]) == 1:
        block = r["ranef_blocks"][0]
        q = len(block["terms"])
        order = sorted(range(len(block["levels"])), key=lambda i: int(block["levels"][i]))
        ours = [block["values"][i * q + k] for i in order for k in range(q)]
        np.testing.assert_allclose(ours, ref["ranef_" + tag], atol=1e-4)
    # mixed-model fits carry no least-squares summary
    assert math.isnan(r["rss"]) and math.isnan(r["r_squared"])
    assert r["df_method"] == "disabled" and all(math.isnan(p) for p in r["coef_p"])
    assert r["term_test_auto"] == {"test": "F", "reason": "f_test"}


def test_singular_fit_sits_on_the_boundary():
    rng = np.random.default_rng(7)
    g = np.repeat(np.arange(10), 8)
    x = rng.normal(size=g.size)
    y = 1.0 + 0.5 * x + rng.normal(scale=1.0, size=g.size)
    # remove every between-group difference: zero between-group variance
    y = y - np.array([y[g == k].mean() for k in g]) + y.mean()
    r = _native.fit(**fit_args(formula="y ~ x + (1 | g)",
                               numeric_columns={"y": list(y), "x": list(x), "g": list(g.astype(float))},
                               satterthwaite=False))
    assert r["varcorr"] == [[0.0]]
    assert r["boundary"] == "at_boundary"
    assert r["pinned"] == [[True]]
    assert r["singular"] is True


@pytest.mark.parametrize("name", ["intercept", "crossed"])
def test_exhausted_budget_is_a_result_not_an_error(name):
    # The budget formula is read once per process, so the override runs in a fresh interpreter.
    # The crossed case also moves its largest grouping into first place for the fit and back.
    import subprocess
    import sys
    code = (
        "import sys, csv; sys.path.insert(0, %r)\n"
        "from conftest import fit_args, load_reference\n"
        "from veltra import _native\n"
        "rows = list(csv.DictReader(open(%r)))\n"
        "cols = {k: [float(r[k]) for r in rows] for k in rows[0]}\n"
        "r = _native.fit(**fit_args(formula=%r, numeric_columns=cols, satterthwaite=False))\n"
        "print(r['converged'], r['boundary'], len(r['ranef_levels']))\n"
    ) % (os.path.dirname(__file__), os.path.join(REF, name + ".csv"), CASES[name][0])
    env = dict(os.environ, LMM_MAX_FUN_FORMULA="0n0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    blocks = "2" if name == "crossed" else "1"
    assert out.stdout.split() == ["False", "no_optimum", blocks]


def test_lowering_and_road_notes():
    rng = np.random.default_rng(3)
    n = 40
    x, y = rng.normal(size=n), rng.normal(size=n)
    # a grouping with one level in the data is dropped; the model has no random effects left
    r = _native.fit(**fit_args(formula="y ~ x + (1|g)", numeric_columns={"y": list(y), "x": list(x)},
                               factor_columns={"g": (["a", "b", "c"], [1] * n)}, satterthwaite=False))
    assert r["objective"] == "least_squares"
    assert r["notes"] == [{"kind": "single_level_grouping_dropped", "columns": [], "pivot": r["notes"][0]["pivot"],
                           "evals": 0, "final_eval": False, "detail": "g"}]
    assert math.isnan(r["notes"][0]["pivot"])
    # 10 groups with intercept and slope: 20 random effects for 20 rows
    g = [float(v) for v in list(range(10)) * 2]
    r = _native.fit(**fit_args(formula="y ~ x + (1 + x|g)",
                               numeric_columns={"y": list(y[:20]), "x": list(x[:20]), "g": g},
                               satterthwaite=False))
    assert [(nt["kind"], nt["detail"], nt["evals"]) for nt in r["notes"]] == [
        ("few_rows_for_random_effects", "1 + x | g", 20)]


@pytest.mark.parametrize("satterthwaite", [True, False])
def test_random_slope_on_an_aliased_column_found_no_optimum(satterthwaite):
    rng = np.random.default_rng(5)
    n = 40
    x = rng.normal(size=n)
    y = x + rng.normal(size=n)
    r = _native.fit(**fit_args(formula="y ~ x + x2 + (x2 | g)",
                               numeric_columns={"y": list(y), "x": list(x), "x2": list(2 * x)},
                               factor_columns={"g": ([f"g{i}" for i in range(8)], [i % 8 for i in range(n)])},
                               satterthwaite=satterthwaite))
    assert all(math.isnan(b) for b in r["beta"])
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"


def _shift_data(seed, n, levels):
    """Seeded data for the response-shift tests: groupings g (with nested slots h), f and k,
    a covariate x and a response rounded to multiples of 2^-20. With |y| < 2^32 and c <= 1e8 <
    2^27, y + c is then exact in double: the shifted data differ from the originals by the
    constant alone, so a comparison measures the fit and not a rounding of its input."""
    rng = np.random.default_rng(seed)
    g_levels, h_levels, f_levels, k_levels = levels
    g = rng.integers(0, g_levels, n)
    h = rng.integers(0, h_levels, n)
    f = rng.integers(0, f_levels, n)
    k = rng.integers(0, k_levels, n)
    x = rng.normal(size=n)
    y = (2.0 + 0.5 * x + rng.normal(size=g_levels)[g] + 0.4 * rng.normal(size=g_levels)[g] * x
         + 0.3 * rng.normal(size=(g_levels, h_levels))[g, h] + 0.6 * rng.normal(size=f_levels)[f]
         + 0.3 * rng.normal(size=f_levels)[f] * x + np.linspace(-1.0, 1.0, k_levels)[k]
         + 0.7 * rng.normal(size=n))
    y = np.round(y * 2.0**20) / 2.0**20
    factors = {name: ([f"{name}{i}" for i in range(m)], [int(v) for v in codes])
               for name, codes, m in (("g", g, g_levels), ("h", h, h_levels), ("f", f, f_levels),
                                      ("k", k, k_levels))}
    weights = list(np.round(rng.uniform(0.5, 2.0, n) * 64) / 64)
    offset = list(np.round(rng.normal(size=n) * 1024) / 1024)
    return y, list(x), factors, weights, offset


SHIFT_DATA = {"small": (21, 240, (12, 3, 8, 3)), "many_levels": (17, 1500, (550, 1, 600, 1))}

# (formula, data, weighted with an offset). The sparse kernel takes a crossed grouping with a
# slope, or more than 500 crossed levels (the larger of g and f leads, the other is crossed);
# the others are the dense kernel's.
SHIFT_CASES = {
    "intercept_only": ("y ~ 1 + (1 | g)", "small", False),
    "intercept": ("y ~ x + (1 | g)", "small", False),
    "slope": ("y ~ x + (1 + x | g)", "small", False),
    "nested": ("y ~ x + (1 | g/h)", "small", False),
    "crossed": ("y ~ x + (1 | g) + (1 | f)", "small", False),
    "slope_weights_offset": ("y ~ x + (1 + x | g)", "small", True),
    "sparse_crossed_slope": ("y ~ x + (1 | g) + (1 + x | f)", "small", False),
    "sparse_nested_crossed_slope": ("y ~ x + (1 | g/h) + (1 + x | f)", "small", False),
    "sparse_weights_offset": ("y ~ x + (1 | g) + (1 + x | f)", "small", True),
    "sparse_many_levels": ("y ~ x + (1 | g) + (1 | f)", "many_levels", False),
}

SHIFTS = [1e3, 1e6, 1e8]


def _shift_fit(formula, data, weighted, c):
    y, x, factors, weights, offset = data
    return _native.fit(**fit_args(formula=formula, numeric_columns={"y": list(y + c), "x": x},
                                  factor_columns=factors, weights=weights if weighted else None,
                                  offset=offset if weighted else None))


def _shift_compare(base, shifted, c, moved, rtol):
    """shifted (fitted to y + c) against base (fitted to y): the coefficients in `moved` and the
    fitted values move by c, everything else stays. A number of size c is stored to a spacing
    of spacing(c) (1.5e-8 at 1e8), which bounds how closely a moved value can agree."""
    slack = 4 * np.spacing(c)

    def near(got, want, key, floor=0.0):
        # vectors whose entries may sit near zero: held to rtol of the vector's largest entry
        got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
        scale = np.max(np.abs(want)) if want.size else 0.0
        np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale + floor, err_msg=key)

    assert shifted["converged"] and shifted["boundary"] == base["boundary"]
    assert shifted["loglik"] == pytest.approx(base["loglik"], rel=rtol)
    assert shifted["deviance"] == pytest.approx(base["deviance"], rel=rtol)
    assert shifted["dispersion"] == pytest.approx(base["dispersion"], rel=rtol)
    beta, beta0 = np.array(shifted["beta"]), np.array(base["beta"])
    np.testing.assert_allclose(beta - c * moved, beta0, rtol=rtol, atol=slack, err_msg="beta")
    for key in ("se", "coef_df"):
        np.testing.assert_allclose(shifted[key], base[key], rtol=rtol, err_msg=key)
    near(shifted["tau2"], base["tau2"], "tau2")
    near(shifted["vcov"], base["vcov"], "vcov")
    near([v for block in shifted["varcorr"] for v in block],
         [v for block in base["varcorr"] for v in block], "varcorr")
    near(shifted["ranef"], base["ranef"], "ranef")
    fitted, fitted0 = np.array(shifted["fitted"]), np.array(base["fitted"])
    near(fitted - c, fitted0, "fitted", slack)
    y, y0 = np.array(shifted["y"]), np.array(base["y"])
    near(y - fitted, y0 - fitted0, "residuals", slack)


@pytest.mark.parametrize("name", list(SHIFT_CASES))
def test_constant_added_to_the_response_moves_only_the_intercept(name):
    # Dense and sparse kernels accumulate the response centred on one of its own values near the
    # mean: the shifted data reach them as the same numbers, so the fits agree far inside 1e-8.
    formula, data_name, weighted = SHIFT_CASES[name]
    data = _shift_data(*SHIFT_DATA[data_name])
    base = _shift_fit(formula, data, weighted, 0.0)
    assert base["converged"] and base["boundary"] == "interior"
    assert base["names"][0] == "(Intercept)"
    moved = np.zeros(len(base["beta"]))
    moved[0] = 1.0
    for c in SHIFTS:
        _shift_compare(base, _shift_fit(formula, data, weighted, c), c, moved, 1e-8)


@pytest.mark.parametrize("formula",
                         ["y ~ 0 + k + (1 | g)", "y ~ 0 + k + x + (1 | g) + (1 + x | f)"])
def test_constant_added_to_the_response_without_a_column_of_ones(formula):
    # The constant lies in the span of the k indicators, which all move by c. Without a column of
    # ones the kernels recentre on a least-squares fit, whose rounding differs with c: the
    # deviance agrees to rounding, the estimates to the covariance search's own tolerance.
    data = _shift_data(*SHIFT_DATA["small"])
    base = _shift_fit(formula, data, False, 0.0)
    assert base["converged"]
    moved = np.array([1.0 if name.startswith("k") else 0.0 for name in base["names"]])
    assert moved.sum() == 3
    for c in SHIFTS:
        shifted = _shift_fit(formula, data, False, c)
        assert shifted["loglik"] == pytest.approx(base["loglik"], rel=1e-12)
        _shift_compare(base, shifted, c, moved, 1e-6)
