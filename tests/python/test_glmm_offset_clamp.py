"""GLMMs with a few rows whose offset (-700, -1000) puts the linear predictor at or past the
edge where eta is held before an exponential: such a row is part of the model, not a failure of
the fit. Its mean is e^-700 or less, so it adds next to nothing to the weights, but a count on
it adds y eta to the log-likelihood and its score y - mu ~ y to the mode; the fit reaches
glmmTMB's optimum (tests/reference/glmm_offset_clamp.R)."""

import csv
import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import REFERENCE_DIR

REF_DIR = os.path.join(REFERENCE_DIR, "glmm_offset_clamp")


def read_csv(name):
    with open(os.path.join(REF_DIR, name)) as f:
        return list(csv.DictReader(f))


ROWS = read_csv("rows.csv")
RESULTS = {int(r["design"]): r for r in read_csv("results.csv")}
# The binomial designs' optima glmmTMB reaches from starts 5 and 25 standard deviations out
# (glmm_offset_clamp_further.R): a y = 1 row at -700 gains as much as 640 log-likelihood units
# once a variance lets its random effects reach it.
FURTHER = {int(r["design"]): r for r in read_csv("further.csv")}


def design_fit(design, offset_shift=0.0):
    rows = [r for r in ROWS if int(r["design"]) == design]
    kind = rows[0]["kind"]
    crossed = kind.endswith("crossed")
    family, link = ("poisson", "log") if kind.startswith("pois") else ("binomial", "logit")
    num = {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]}
    fac = {"a": ([f"A{k}" for k in range(15)], [int(r["a"]) for r in rows])}
    formula = "y ~ x + (1 | a)"
    if crossed:
        fac["b"] = ([f"B{k}" for k in range(12)], [int(r["b"]) for r in rows])
        formula = "y ~ x + (1 | a) + (1 | b)"
    off = [float(r["off"]) for r in rows]
    off = [v + offset_shift if v == -700.0 else v for v in off]
    return _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, off, None,
                       False, None)


def check_at_glmmtmb(r, ref, clean_road=True):
    kinds = [n["kind"] for n in r["notes"]]
    assert r["converged"] is True, kinds
    # glmmTMB's sd of b in design 6 is 3e-5: the optimum is on the boundary.
    sds = [float(ref["sd_a"])] + ([] if math.isnan(float(ref["sd_b"])) else [float(ref["sd_b"])])
    assert r["boundary"] == ("interior" if min(sds) > 1e-3 else "at_boundary"), kinds
    if clean_road:
        assert "exact_profile_fallback" not in kinds and "gradient_search_fallback" not in kinds
    # glmmTMB polished by Newton steps on its outer gradient; log-likelihoods near -2000.
    assert r["loglik"] == pytest.approx(float(ref["loglik"]), abs=1e-6)
    np.testing.assert_allclose(r["beta"], [float(ref["beta0"]), float(ref["beta1"])],
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(np.sqrt(r["tau2"]), sds, rtol=1e-4, atol=1e-4)
    # The Hessian standard errors: a row whose eta ends at or past the edge does not send the
    # fit to a cruder curvature (which was 1.6% off on design 4, with no note).
    np.testing.assert_allclose(r["se"], [float(ref["se0"]), float(ref["se1"])], rtol=1e-5)


# Design 1 is the reproducer: crossed Poisson, a count of 1 on each of three rows at -700. It
# ended "no_optimum" after both fallbacks: the inner solve stopped at the first point where one
# of those rows' eta fell below -700.
@pytest.mark.parametrize("design", sorted(RESULTS))
def test_rows_offset_past_the_clamp_reach_glmmtmb(design):
    r = design_fit(design)
    ref = RESULTS[design]
    # In the binomial designs a level whose responses are all 1 holds a y = 1 row at -700 (or
    # one all 0 separates the data): the fit goes on as that grouping's variance grows, to the
    # higher optimum glmmTMB reaches from further out (630-640 units above its first). The
    # restarts' road may take the fallbacks there.
    further = design in FURTHER and float(FURTHER[design]["loglik"]) > float(ref["loglik"]) + 1e-3
    check_at_glmmtmb(r, FURTHER[design] if further else ref, clean_road=not further)


# Rows at a mean of e^-695 or less have a score of y and no weight to speak of, so moving the
# three rows from -700 to -695 leaves the optimum where it is and raises the log-likelihood by
# exactly 5 per count; a fit that held the rows at the edge of eta would lose that.
def test_offset_share_of_the_reproducer():
    at_700 = design_fit(1)
    at_695 = design_fit(1, 5.0)
    assert at_695["converged"] is True
    rows = [r for r in ROWS if int(r["design"]) == 1]
    counts = sum(float(r["y"]) for r in rows if float(r["off"]) == -700.0)
    assert at_695["loglik"] - at_700["loglik"] == pytest.approx(5.0 * counts, abs=1e-6)
    np.testing.assert_allclose(at_695["beta"], at_700["beta"], rtol=1e-6)


def nb_fit(design, offset_shift=0.0, drop_far_zeros=False):
    rows = [r for r in ROWS if int(r["design"]) == design]
    if drop_far_zeros:
        rows = [r for r in rows if float(r["off"]) != -1000.0]
    num = {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]}
    fac = {"a": ([f"A{k}" for k in range(15)], [int(r["a"]) for r in rows])}
    off = [float(r["off"]) for r in rows]
    off = [v + offset_shift if v == -700.0 else v for v in off]
    return _native.fit("y ~ x + (1 | a)", num, fac, "negativebinomial", "log", "hessian", 1, None,
                       None, off, None, False, None)


# The negative-binomial GLMM of the single-grouping Poisson designs (three counts of 1 at -700,
# two zeros at -1000): it failed at the start where the Poisson GLMM fits. A zero at -1000 adds
# nothing, so the fit is the one without those rows; moving the counts from -700 to -695 raises
# the log-likelihood by 5 per count and moves nothing else.
@pytest.mark.parametrize("design", [d for d in sorted(RESULTS)
                                    if [r for r in ROWS if int(r["design"]) == d][0]["kind"]
                                    == "pois_single"])
def test_negative_binomial_glmm_with_rows_past_the_clamp(design):
    r = nb_fit(design)
    assert r["converged"] is True, r["notes"]
    without = nb_fit(design, drop_far_zeros=True)
    assert without["converged"] is True
    assert r["loglik"] == pytest.approx(without["loglik"], abs=1e-6)
    np.testing.assert_allclose(r["beta"], without["beta"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(r["tau2"], without["tau2"], rtol=1e-4, atol=1e-6)
    moved = nb_fit(design, 5.0)
    assert moved["converged"] is True
    rows = [row for row in ROWS if int(row["design"]) == design]
    counts = sum(float(row["y"]) for row in rows if float(row["off"]) == -700.0)
    assert moved["loglik"] - r["loglik"] == pytest.approx(5.0 * counts, abs=1e-6)
    np.testing.assert_allclose(moved["beta"], r["beta"], rtol=1e-5, atol=1e-6)
