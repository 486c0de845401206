"""LMMs with a few rows weighted far above the rest: a fit never stops below the same model's
point with every variance 0, and a df it cannot resolve leaves the fit standing.

Families: tests/reference/lmm_heavy_zero_point_data.py; lme4 and lm() beside them
(tests/reference/lmm_heavy_zero_point.R, lme4.csv); the 40-digit criterion at the lme4 points, at
0 and from searches of it (lmm_heavy_zero_point_exact.py, its output exact.txt)."""
import csv
import math
import os
import sys

import pytest

from veltra import _native

REF = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REF)
import lmm_heavy_zero_point_data as data  # noqa: E402

with open(os.path.join(REF, "lmm_heavy_zero_point", "lme4.csv")) as f:
    LME4 = {(r["family"], int(r["seed"]), r["criterion"]): r for r in csv.DictReader(f)}


def _slope_fits(seed, k):
    y, x, g, _, w = data.slope(seed, k)
    num = {"y": y.tolist(), "x": x.tolist()}
    fac = {"g": ([f"g{i}" for i in range(8)], g.tolist())}
    lmm = _native.fit("y ~ x + (1 + x | g)", num, fac, "gaussian", "identity", "hessian", 1, None,
                      w.tolist(), None, None, True, False)
    ls = _native.fit("y ~ x", num, {}, "gaussian", "identity", "hessian", 1, None, w.tolist(), None,
                     None, False, None)
    return lmm, ls


@pytest.mark.parametrize("k", data.SLOPE_POWERS)
def test_random_slope_fit_never_ends_below_every_variance_zero(k):
    """One row at 2^k: the optimum is the weighted least-squares fit (every variance 0), beside a
    ridge toward which the search (and lme4's, below) climbs; the fits used to stop there,
    converged, up to 16 log-likelihood units below it (4, 6, 15 and 18 of the 30 seeds at 2^30,
    2^40, 2^50 and 2^60). Every fit now ends at or above that point; where it takes it, it is
    that fit: on the boundary, the least-squares log-likelihood and coefficients, the ML
    standard errors (the residual variance over n) and df n."""
    at_zero = 0
    for seed in data.SEEDS:
        lmm, ls = _slope_fits(seed, k)
        assert lmm["converged"], (seed, lmm["notes"])
        assert lmm["loglik"] >= ls["loglik"] - 1e-9 * abs(ls["loglik"]), (seed, lmm["loglik"])
        if all(v == 0.0 for v in lmm["varcorr"][0]):
            at_zero += 1
            assert lmm["boundary"] == "at_boundary"
            assert lmm["loglik"] == pytest.approx(ls["loglik"], abs=1e-9)
            assert lmm["beta"] == pytest.approx(ls["beta"], rel=1e-9, abs=1e-12)
            assert lmm["se"] == pytest.approx([s * math.sqrt(46 / 48) for s in ls["se"]], rel=1e-9)
            assert lmm["coef_df"] == [48.0, 48.0]
    assert at_zero > 0


@pytest.mark.parametrize("k", (30, 40))
def test_random_slope_zero_point_against_lme4(k):
    """lme4 (BOBYQA to 1e-12) stops below lm() on 4 and 6 of the 30 seeds: it shares the fault.
    There the fit takes the zero point, at lm()'s log-likelihood; everywhere it is at or above
    lm()'s. (Where the optimum is inside, the fit lies within 7.4e-5 of lme4 at 2^40: the
    deviance's rounding under these weights, not the zero point.)"""
    shared = 0
    for seed in data.SEEDS:
        ref = LME4[("slope%d" % k, seed, "ml")]
        lmm, _ = _slope_fits(seed, k)
        assert lmm["loglik"] >= float(ref["lm_loglik"]) - 1e-7, (seed, lmm["loglik"])
        if float(ref["loglik"]) < float(ref["lm_loglik"]):
            shared += 1
            assert lmm["loglik"] == pytest.approx(float(ref["lm_loglik"]), abs=1e-7)
            assert all(v == 0.0 for v in lmm["varcorr"][0])
    assert shared == {30: 4, 40: 6}[k]


def _crossed_fit(seed, reml, satterthwaite):
    y, x, g, h, w = data.crossed(seed)
    fac = {"g": ([f"g{i}" for i in range(8)], g.tolist()),
           "h": ([f"h{i}" for i in range(5)], h.tolist())}
    return _native.fit("y ~ x + (1 | g) + (1 | h)", {"y": y.tolist(), "x": x.tolist()}, fac,
                       "gaussian", "identity", "hessian", 1, None, w.tolist(), None, None,
                       satterthwaite, reml)


@pytest.mark.parametrize("reml", [True, False])
def test_crossed_heavy_rows_do_not_fail_over_df_not_asked(reml):
    """Three rows at 2^29..2^34: 7 REML and 4 ML fits used to fail because the Satterthwaite
    second differences keep too much rounding, with or without df asked. Without df asked no fit
    fails over them; with df asked the same fits stand with the same point, their df NaN and a
    note giving rounding's share. What still fails is a variance the rounding leaves open, the
    cause the failure names."""
    unresolved = 0
    for seed in data.SEEDS:
        plain = _crossed_fit(seed, reml, False)
        asked = _crossed_fit(seed, reml, True)
        for r in (plain, asked):
            causes = [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]
            assert all("second differences" not in c for c in causes), causes
        assert plain["converged"] == asked["converged"]
        if not plain["converged"]:
            assert "leaves a variance open" in causes[0], causes
            continue
        assert (plain["loglik"], plain["beta"]) == (asked["loglik"], asked["beta"])
        notes = [n for n in asked["notes"] if n["kind"] == "satterthwaite_curvature"]
        if any(math.isnan(v) for v in asked["coef_df"]):
            unresolved += 1
            assert all(math.isnan(v) for v in asked["coef_df"])
            assert len(notes) == 1 and ", rounding " in notes[0]["detail"], asked["notes"]
            assert plain["notes"] == []
    assert unresolved > 0
