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
