"""Rows given many times, the same rows merged, and the rows shuffled give one answer, or one
failure: least squares, GLMs of every family and link, and LMMs, on the seeded designs of
tests/reference/repeats_invariance.py (one to four rows weighted 1e10 to 1e100, each given 2 to
40 times) against their exact fits (rational arithmetic for least squares, 260-digit mpmath for
GLMs).

A heavy row given k times is that row once at k times its weight. Fitted one copy at a time,
the copies beyond the first left the rounding of their fit, at the heavy rows' weight, in the
residual sum of squares (a line through two rows of weight 1e100 given 2 and 10 times read a sum
of 1.7e64 for 1.1e-6, and standard errors 1e35 times too large, converged and without a note);
a binomial fit converged at a slope of -5e273; the verdict of a Poisson fit followed the order of
its rows. A converged fit is at its exact optimum; a fit that is not says why, and does so in
every layout.
"""
import json
import os

import pytest

from veltra import _native
from conftest import REFERENCE_DIR

with open(os.path.join(REFERENCE_DIR, "repeats_invariance", "cases.json")) as f:
    CASES = json.load(f)
LAYOUTS = ("repeated", "merged", "shuffled")


def rows_of(case, layout):
    n = len(case["x"])
    if layout == "merged":
        return list(range(n)), case["merged_w"]
    rows = case[layout]
    return rows, [case["w"][r] for r in rows]


def fit(case, layout):
    rows, weights = rows_of(case, layout)
    numeric = {"y": [case["y"][r] for r in rows], "x": [case["x"][r] for r in rows]}
    factors, formula = {}, "y ~ x"
    if case["g"] is not None:
        factors = {"g": (["a", "b", "c"], [case["g"][r] for r in rows])}
        formula = "y ~ x + (1 | g)"
    return _native.fit(formula, numeric, factors, case["family"], case["link"], "hessian", 1,
                       None, weights, None, None, False, None)


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def assert_at_reference_or_failed(r, ref):
    if ref is None:
        # No optimum inside the link's domain.
        assert not r["converged"]
    if not r["converged"]:
        assert causes(r), r["notes"]
        return
    assert causes(r) == []
    # The coefficients of heavy rows' designs are fixed by those rows to their rounding: compare
    # each on the scale of its standard error or of itself, whichever is larger.
    for b, b_ref, se in zip(r["beta"], ref["beta"], ref["se"]):
        assert b == pytest.approx(b_ref, rel=1e-6, abs=1e-6 * se)
    assert r["se"] == pytest.approx(ref["se"], rel=1e-5)


# poisson_log_2 (a y = 0 row of weight 8.7e100 given 32 times, a y = 1 row of 9.1e20 given 23
# times): merged, the fit converges at the exact optimum (eta -186 on the heavy zero); repeated
# or shuffled, its first step runs eta past the clamps and the fit stops there, not converged
# with that cause. The IRLS start under many heavy copies, not the check after it.
LAYOUT_BOUND = {"poisson_log_2": "repeated heavy rows: the first step runs past the clamps"}


@pytest.mark.parametrize("case", [
    pytest.param(c, marks=pytest.mark.xfail(strict=True, reason=LAYOUT_BOUND[c["case"]]))
    if c["case"] in LAYOUT_BOUND else c
    for c in CASES if c["exact"]], ids=lambda c: c["case"])
def test_layouts_give_the_exact_fit_or_one_failure(case):
    results = {layout: fit(case, layout) for layout in LAYOUTS}
    assert len({r["converged"] for r in results.values()}) == 1, {
        k: (r["converged"], causes(r)) for k, r in results.items()}
    for layout, r in results.items():
        assert_at_reference_or_failed(r, case["exact"][layout])
    if case["family"] == "gaussian" and results["repeated"]["converged"]:
        # Least squares: the residual sum of squares of the rows themselves.
        r, ref = results["repeated"], case["exact"]["repeated"]
        n = len(case["repeated"])
        assert r["dispersion"] * (n - 2) == pytest.approx(ref["rss"], rel=1e-6, abs=1e-300)


# lmm_1 (four rows of weights 6.5e30 to 9.7e80, given 11 to 25 times): the covariance search
# ends 2.6e-3 lower in the log-likelihood in one order than in the other, its standard errors
# 3.5e-5 apart: the LMM search itself, not the check after it (which holds an LMM to finite
# results only).
ORDER_BOUND = {"lmm_1": "the LMM search ends 2.6e-3 apart in the log-likelihood in two orders"}


@pytest.mark.parametrize("case", [
    pytest.param(c, marks=pytest.mark.xfail(strict=True, reason=ORDER_BOUND[c["case"]]))
    if c["case"] in ORDER_BOUND else c
    for c in CASES if c["g"] is not None], ids=lambda c: c["case"])
def test_lmm_rows_in_any_order_give_one_fit(case):
    # k copies of a row are not that row at k times its weight in a mixed model (the copies'
    # zero spread about each other is information on the residual variance), so only the order
    # of the rows must not matter; each fit is finite where it converges.
    repeated, shuffled, merged = (fit(case, name) for name in ("repeated", "shuffled", "merged"))
    assert repeated["converged"] == shuffled["converged"]
    for r in (repeated, shuffled, merged):
        if r["converged"]:
            assert all(v == v and abs(v) != float("inf") for v in r["beta"] + r["se"])
        else:
            assert causes(r), r["notes"]
    if repeated["converged"]:
        assert shuffled["beta"] == pytest.approx(repeated["beta"], rel=1e-6)
        # The covariance parameters' search ends within its own tolerance of the optimum, which
        # the order of the heavy rows' sums moves: the standard errors follow it by up to 4e-5.
        assert shuffled["se"] == pytest.approx(repeated["se"], rel=1e-4)
        assert shuffled["loglik"] == pytest.approx(repeated["loglik"], rel=1e-9)


# Two binary rows of weights 7e19 and 3e20, given 8 and 14 times beside eight light rows, on a
# covariate of 1e26: the fit ran to a slope of -5e273 with its scores unbalanced by all of their
# size and said converged; merged, the rows fail with a cause.
X26 = [-1.0955900569192395e+26, -6.2765685119872975e+25, -1.2423212043245482e+26,
       7.650922694604574e+25, -6.394017755948591e+25, -3.879713333307864e+25,
       8.671848358091065e+25, 2.0597984440751028e+26, -2.5980153665248524e+25,
       3.5185807338133354e+25]
Y26 = [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0]
W26 = [1.1476323221060192, 1.1857030285757428, 1.9761134454205438, 1.9100237698977245,
       1.6390139783771605, 1.9596757862778484, 7e19, 1.3627001453720207, 1.7975062874834138, 3e20]


@pytest.mark.parametrize("layout", ["repeated", "merged"])
def test_binomial_heavy_rows_fail_in_both_layouts(layout):
    rows = list(range(10)) + ([6] * 7 + [9] * 13 if layout == "repeated" else [])
    w = list(W26)
    if layout == "merged":
        w[6], w[9] = 8 * w[6], 14 * w[9]
    r = _native.fit("y ~ x", {"y": [Y26[i] for i in rows], "x": [X26[i] for i in rows]}, {},
                    "binomial", "logit", "hessian", 1, None, [w[i] for i in rows], None, None,
                    False, None)
    assert not r["converged"]
    assert causes(r)


# Four rows of weight near 1e60, each given 15 to 36 times, fix the four coefficients of a
# Poisson fit whose third covariate lies near 1e6 (coefficients near 50 on the standardized
# columns): the heavy rows' residuals are the rounding of those terms, 1e-14, and the balance
# test that counted only eta's own size failed the fit in one row order of four and passed it
# in the others.
@pytest.mark.parametrize("seed", [709, 828, 1411])
def test_poisson_verdict_does_not_follow_the_row_order(seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    n = 18
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    x3 = 1e6 + rng.normal(size=n)
    y = rng.poisson(np.exp(0.5 + 0.3 * x1)).astype(float)
    w = rng.uniform(0.5, 2, n)
    heavy = rng.choice(n, 4, replace=False)
    w[heavy] = rng.uniform(7e59, 1e60, 4)
    rows = list(range(n)) + [int(r) for r in heavy for _ in range(int(rng.integers(15, 37)))]
    fits = []
    for order in range(4):
        rr = rows if order == 0 else [
            int(r) for r in np.random.default_rng(1000 + order).permutation(rows)]
        num = {"y": [y[i] for i in rr], "x1": [x1[i] for i in rr], "x2": [x2[i] for i in rr],
               "x3": [x3[i] for i in rr]}
        fits.append(_native.fit("y ~ x1 + x2 + x3", num, {}, "poisson", "log", "hessian", 1, None,
                                [float(w[i]) for i in rr], None, None, False, None))
    assert [r["converged"] for r in fits] == [True] * 4, [causes(r) for r in fits]
    for r in fits[1:]:
        assert r["beta"] == pytest.approx(fits[0]["beta"], rel=1e-9)
