"""Nested and crossed LMMs under prior weights far apart: every fit at the optimum, or failing
with its cause where the references miss it too.

Cases: tests/reference/lmm_weight_scan_data.py (nested `(1 | g/h)` on 72 rows, crossed
`(1 | g) + (1 | h)` and `(1 + x | g) + (1 | h)` on 96, REML and ML, one to three rows at
1.5 * 2^20, 1e9, 1e12 or 1e18, weights spread over 1e-4..1e4 and 1e-8..1e8, and the first
reports of the faults: two heavy rows, and two designs under spread weights whose variances sit
near 1e-3 of the residual's, where the Satterthwaite stencil must step by a share of them).
Optima: 60-digit Newton on the profiled criterion (tests/reference/lmm_weight_scan.py,
exact.json); lme4 and lmerTest beside them (tests/reference/lmm_weight_scan.R, lme4.csv)."""

import csv
import json
import math
import os
import sys

import numpy as np
import pytest

from veltra import _native

REF = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REF)
import lmm_nested_cells_scale as cells  # noqa: E402
import lmm_weight_finish as finish  # noqa: E402
import lmm_weight_scan_data as data  # noqa: E402

DIR = os.path.join(REF, "lmm_weight_scan")
with open(os.path.join(DIR, "exact.json")) as f:
    EXACT = json.load(f)
with open(os.path.join(DIR, "lme4.csv")) as f:
    LME4 = {r["case"]: r for r in csv.DictReader(f)}
with open(os.path.join(REF, "lmm_weight_finish.json")) as f:
    FINISH_EXACT = json.load(f)
with open(os.path.join(REF, "lmm_nested_cells_scale", "lme4.csv")) as f:
    CELLS_LME4 = {int(r["seed"]): {k: float(v) for k, v in r.items()} for r in csv.DictReader(f)}
with open(os.path.join(REF, "lmm_nested_cells_ridge.json")) as f:
    CELLS_RIDGE = json.load(f)


def _fit(y, x, g, h, w, structure, reml):
    fac = {"g": ([f"g{i}" for i in range(max(g) + 1)], [int(v) for v in g]),
           "h": ([f"h{i}" for i in range(max(h) + 1)], [int(v) for v in h])}
    return _native.fit(data.STRUCTURES[structure], {"y": list(map(float, y)), "x": list(map(float, x))},
                       fac, "gaussian", "identity", "hessian", 1, None, list(map(float, w)), None,
                       None, True, reml)


def _case_fit(name):
    structure, criterion, _, _ = data.all_cases()[name]
    return _fit(*data.data(name), structure, criterion == "reml")


def _lme4(name):
    r = LME4[name]
    if r["error"]:
        return None
    vc = [float(v) for v in r["vc"].split(";")]
    if data.all_cases()[name][0] == "nested":  # lme4 lists the nested term first
        vc = vc[::-1]
    num = lambda k: float(r[k])  # noqa: E731
    return {"beta": [num("beta0"), num("beta1")], "se": [num("se0"), num("se1")], "vc": vc,
            "loglik": num("loglik"), "df": [num("df0"), num("df1")]}


def _misses(got, ref):
    """What of got lies off the optimum ref: estimates beyond 1e-3 of their SE, SEs and variances
    beyond 1e-3, the log-likelihood beyond 1e-5, Satterthwaite df beyond 1%."""
    out = []
    for j in range(2):
        if not abs(got["beta"][j] - ref["beta"][j]) <= 1e-3 * ref["se"][j]:
            out.append("beta%d" % j)
        if not abs(got["se"][j] - ref["se"][j]) <= 1e-3 * ref["se"][j]:
            out.append("se%d" % j)
        if not abs(got["df"][j] - ref["df"][j]) <= 1e-2 * ref["df"][j]:
            out.append("df%d" % j)
    if not abs(got["loglik"] - ref["loglik"]) <= 1e-5:
        out.append("loglik")
    # A variance or covariance to 1e-3 of itself, or of 1% of the largest where it is small.
    scale = max(abs(v) for v in ref["vc"])
    if len(got["vc"]) != len(ref["vc"]) or any(
            not abs(a - b) <= 1e-3 * max(abs(b), 1e-2 * scale) for a, b in zip(got["vc"], ref["vc"])):
        out.append("vc")
    return out


def _as_got(r):
    return {"beta": r["beta"], "se": r["se"], "vc": [v for b in r["varcorr"] for v in b],
            "loglik": r["loglik"], "df": r["coef_df"]}


def _check_failure_shape(r):
    """A failed fit reports no point: NaN estimates, log-likelihood and variances, one cause, and
    one note of each kind."""
    assert r["converged"] is False
    causes = [n for n in r["notes"] if n["kind"] == "failure_cause"]
    assert len(causes) == 1, r["notes"]
    kinds = [n["kind"] for n in r["notes"]]
    assert len(kinds) == len(set(kinds)), kinds
    assert all(math.isnan(v) for v in r["beta"] + r["se"] + [r["loglik"]] + r["coef_df"])
    assert all(math.isnan(v) for b in r["varcorr"] for v in b)
    return causes[0]["detail"]


CASES = sorted(c for c in EXACT if "error" not in EXACT[c])
# Where the deviance's rounding hides the last stretch to the optimum from the search (it ends
# a few 1e-4 off in a covariance parameter, 1e-6 above the optimum in deviance, and its rounding
# leaves a variance up to 2.8e-3 open there): a Newton step over wide differences finishes it,
# and these must stand at the optimum, not fail.
FINISHED = {"crossed_slope_ml_w1e9_1", "crossed_slope_reml_w1e9_3", "nested_ml_w1e9_3"}
# Nested, REML, one row at 1e18: the light rows' share of the response's weighted sums lies
# below the heavy row's rounding, so the profiled deviance is not finite anywhere the search goes;
# the fit names the measured cause (a level's weight total loses its light rows), not a NaN.
DEVIANCE_NOT_FINITE = {"nested_reml_w1e18_1"}


@pytest.mark.parametrize("name", CASES)
def test_weights_far_apart_reach_the_optimum_or_fail_where_lme4_does(name):
    r = _case_fit(name)
    ref = EXACT[name]
    if name in FINISHED:
        assert r["converged"], r["notes"]
    if r["converged"]:
        assert _misses(_as_got(r), ref) == [], (r["beta"], r["loglik"], r["coef_df"])
        return
    # The failure is one of the measured precision causes, also where the deviance is not finite
    # anywhere along the search (lme4 misses there too).
    cause = _check_failure_shape(r)
    assert "Satterthwaite df cannot be resolved" in cause, cause
    if name in DEVIANCE_NOT_FINITE:
        assert "weight total" in cause and "loses the weight of" in cause, cause
    peer = _lme4(name)
    assert peer is None or _misses(peer, ref), "lme4 reaches the optimum here"


def _scale_design():
    return cells.design(8, spread=6.0)


def test_nested_one_row_a_cell_does_not_move_with_the_weights_scale():
    """`y ~ x + (1 | g/h)` with one row in each g:h cell: every weight times 1e-100 or 1e100 is the
    same model (the residual variance takes the factor), so the same optimum, or the same
    failure, at every scale."""
    y, x, g, h, w = _scale_design()
    fits = [_fit(y, x, g, h, w * c, "nested", True) for c in (1.0, 1e-100, 1e100)]
    if not fits[0]["converged"]:
        for r in fits:
            assert "cannot be resolved" in _check_failure_shape(r)
        return
    for r in fits[1:]:
        assert r["converged"], r["notes"]
        assert r["loglik"] == pytest.approx(fits[0]["loglik"], abs=1e-6)
        assert r["beta"] == pytest.approx(fits[0]["beta"], rel=1e-5)
        assert r["tau2"] == pytest.approx(fits[0]["tau2"], rel=1e-4)


# Seeds whose REML optimum lies inside: the other seeds of lmm_nested_cells_scale.py put it at a
# residual variance of 0 (the g:h variance, one row a cell, takes all of it), where theta runs
# off to its bound along a ridge on which a search (lme4's too) stops at no one point: those fits
# end on the bound (below).
CELLS_INTERIOR = (0, 2, 4, 9)


@pytest.mark.parametrize("scale", [1.0, 2.0 ** -300, 1e-100, 1e100, 3.7])
@pytest.mark.parametrize("seed", CELLS_INTERIOR)
def test_nested_one_row_a_cell_reaches_lme4_at_every_scale_of_the_weights(seed, scale):
    """Weights times c are the same model with the residual variance times c: the variances,
    coefficients, standard errors and log-likelihood of lme4 at c = 1 (BOBYQA to rhoend 1e-10),
    at every c, also where the weights' scale is no power of two or far outside 1e+-300."""
    y, x, g, h, w = cells.design(seed)
    r = _fit(y, x, g, h, w * scale, "nested", True)
    ref = CELLS_LME4[seed]
    assert r["converged"], r["notes"]
    assert abs(r["loglik"] - ref["loglik"]) <= 1e-7, r["loglik"]
    for j in range(2):
        assert abs(r["beta"][j] - ref["beta%d" % j]) <= 1e-5 * ref["se%d" % j]
        assert r["se"][j] == pytest.approx(ref["se%d" % j], rel=1e-5)
    assert r["tau2"] == pytest.approx([ref["var_g"], ref["var_gh"]], rel=1e-5)
    assert r["dispersion"] / scale == pytest.approx(ref["sigma2"], rel=1e-4)


CELLS_SCALES = {"1": 1.0, "2^-300": 2.0 ** -300, "1e-100": 1e-100, "1e100": 1e100, "3.7": 3.7}


@pytest.mark.parametrize("scale", list(CELLS_SCALES))
@pytest.mark.parametrize("seed", sorted(int(s) for s in CELLS_RIDGE if s.isdigit()))
def test_nested_one_row_a_cell_on_its_ridge_ends_on_the_bound(seed, scale):
    """Where the REML supremum lies at residual variance 0, the g:h theta runs toward its bound of
    1000 and a search stops wherever the fall gets small. The fit ends on the bound, saying so,
    at the optimum there (g's theta and sigma^2 free, to the deviance's rounding at theta 1000,
    about 2e-7), below the supremum at sigma^2 = 0 and above lme4 wherever lme4 ended inside the
    bound. Weights whose scale is a power of two give the bits of the unscaled fit."""
    y, x, g, h, w = cells.design(seed)
    r = _fit(y, x, g, h, w * CELLS_SCALES[scale], "nested", True)
    ref = CELLS_RIDGE[str(seed)]
    at = ref["limit"][scale]
    assert r["converged"], r["notes"]
    assert r["boundary"] == "upper_limit"
    assert "variance_at_limit" in [n["kind"] for n in r["notes"]]
    assert abs(r["loglik"] - at["loglik"]) <= 3e-7, r["loglik"] - at["loglik"]
    assert r["loglik"] < ref["supremum"]
    lme4 = CELLS_LME4[seed]
    if lme4["var_gh"] / lme4["sigma2"] <= 1000.0 ** 2:
        assert r["loglik"] >= lme4["loglik"]
    for j in range(2):
        assert abs(r["beta"][j] - at["beta"][j]) <= 5e-5 * at["se"][j]
        assert r["se"][j] == pytest.approx(at["se"][j], rel=1e-4)
    if math.log2(CELLS_SCALES[scale]).is_integer():
        one = _fit(y, x, g, h, w, "nested", True)
        assert (r["loglik"], r["beta"], r["se"]) == (one["loglik"], one["beta"], one["se"])


@pytest.mark.parametrize("seed, resolved", [(8402, True), (8407, True), (8311, False)])
def test_a_finished_search_stands_and_has_df_where_they_are_resolved(seed, resolved):
    """A few rows at 2^20..2^40: the search ends where rounding hides the optimum and a Newton step
    finishes it. The fits stand at the 60-digit optimum; on the nested one the Satterthwaite
    differences keep 5% of rounding (its df would be 1.5% off): its df are NaN, and a note gives
    that share. Without df asked the same fit stands with no note."""
    y, x, g, h, w, nested = finish.design(seed)
    r = _fit(y, x, g, h, w, "nested" if nested else "crossed", True)
    assert r["converged"], r["notes"]
    misses = _misses(_as_got(r), FINISH_EXACT[str(seed)])
    if resolved:
        assert misses == []
        return
    assert misses == ["df0", "df1"] and all(math.isnan(v) for v in r["coef_df"])
    (note,) = r["notes"]
    assert note["kind"] == "satterthwaite_curvature" and ", rounding 0.0" in note["detail"], note
    fac = {"g": ([f"g{i}" for i in range(max(g) + 1)], [int(v) for v in g]),
           "h": ([f"h{i}" for i in range(max(h) + 1)], [int(v) for v in h])}
    plain = _native.fit(data.STRUCTURES["nested"], {"y": list(map(float, y)), "x": list(map(float, x))},
                        fac, "gaussian", "identity", "hessian", 1, None, list(map(float, w)), None,
                        None, False, True)
    assert plain["converged"] and plain["notes"] == []
    assert (plain["loglik"], plain["beta"]) == (r["loglik"], r["beta"])


def test_nested_one_row_a_cell_with_weights_far_apart_has_one_point_at_every_scale():
    """Weights 10^U(-3, 3): the REML criterion rises toward the bound at every scale, and the
    bound is the same model's at every scale (1000 for a row of the weights' geometric mean).
    Every scale ends on it, saying so, at the optimum there (to 2e-6: the deviance keeps a bias
    of some 1e-7 at these weights), never inside it below another scale's point. (On the bound
    of the weights over their own power of two the fits ended at -118.3102, -118.3105 and
    -118.3099 on the bound and at -118.3090 inside it.)"""
    y, x, g, h, w = cells.design(31, spread=3.0)
    ref = CELLS_RIDGE["spread3"]["31"]
    fits = {name: _fit(y, x, g, h, w * c, "nested", True) for name, c in CELLS_SCALES.items()}
    for name, r in fits.items():
        assert r["converged"] and r["boundary"] == "upper_limit", (name, r["notes"])
        assert "variance_at_limit" in [n["kind"] for n in r["notes"]]
        assert abs(r["loglik"] - ref["limit"][name]["loglik"]) <= 2e-6, (name, r["loglik"])
        assert r["loglik"] < ref["supremum"]
    logliks = [r["loglik"] for r in fits.values()]
    assert max(logliks) - min(logliks) <= 2e-6, logliks
