"""Binomial GLMMs with one row of a level whose responses are all 0 offset far out (+300 to
+10000). On the complementary log-log link that row's deviance, 2 e^eta, leaves the doubles past
eta = 709.8: from the default start no evaluation was finite, and the fit failed with nothing but
"log-likelihood is NaN". A fit now reaches the optimum where one lies within the variances'
limits (the search once more from the intercept that takes the row's offset back), or fails
with the precision note: its deviance is past what its rounding resolves."""
import csv
import math
import os

import pytest

from conftest import REFERENCE_DIR
from far_offset import OFFSETS, clamp_designs, far_offset_fit
from small_groups import restart_sds


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def kinds(r):
    return [n["kind"] for n in r["notes"]]


def names_its_cause(r):
    """A failed fit that says why: a cause, the precision note or a variance at its limit, and
    no cause that only restates a result that is not finite."""
    said = causes(r) or "precision_limited" in kinds(r) or "variance_at_limit" in kinds(r)
    vague = [c for c in causes(r) if c.startswith(("log-likelihood is", "coefficient is"))]
    return r["converged"] is False and r["boundary"] == "no_optimum" and said and not vague


# The independent evaluation of tests/reference/glmm_far_offset.py at the engine's converged
# points (Laplace with the exact Hessian, or the 5-node rule), and the highest point Nelder-Mead
# reached from there.
with open(os.path.join(REFERENCE_DIR, "glmm_far_offset", "results.csv")) as _f:
    REFERENCE = {(r["design"], float(r["offset"]), r["response"]): r for r in csv.DictReader(_f)}


def at_the_reference(r, key):
    ref = REFERENCE[key]
    assert r["converged"] is True and math.isfinite(r["loglik"]), r["notes"]
    assert float(ref["at_engine"]) == pytest.approx(r["loglik"], abs=1e-6)
    assert r["loglik"] >= float(ref["best"]) - 1e-4


# The crossed design of test_glmm_small_groups.py with its first row further out: at +750 (0/1)
# the optimum's standard deviation of g is below its limit of 1000 and the fit reaches it; from
# +750 (cbind) or +800 on it would lie past that limit, and from the default start every
# evaluation is +inf. Each row failed on the earlier build, with "log-likelihood is
# NaN" as its only reason. Rows: design, the row's offset, response, outcome.
CROSSED = [
    ("clamped", 750.0, "binary", "optimum"),
    ("clamped", 1000.0, "binary", "precision"), ("clamped", 3000.0, "binary", "precision"),
    ("clamped", 10000.0, "binary", "precision"), ("clamped", 1000.0, "cbind", "precision"),
    ("clamped", 10000.0, "cbind", "precision"),
    # Seeded designs of one grouping, by Laplace and (64, 146) by 5-node quadrature. 146 at
    # +3000 is not started once more from that far out (its one such start converged 2.6 below
    # the best point within the variances' limit). 146 at +1000 failed with the precision note:
    # its search from the shifted intercept went on to the standard deviation's limit, and the
    # interior optimum, 3.25 higher, lay inward of that point.
    ("76", 1000.0, "binary", "optimum"), ("216", 1000.0, "binary", "optimum"),
    ("64", 700.0, "binary", "optimum"), ("146", 700.0, "binary", "optimum"),
    ("146", 1000.0, "binary", "optimum"), ("146", 3000.0, "binary", "precision"),
    ("61", 10000.0, "binary", "precision"),
]


@pytest.mark.parametrize("design, offset, response, outcome", CROSSED)
def test_a_row_far_out_reaches_the_optimum_or_names_the_precision(design, offset, response,
                                                                  outcome):
    r = far_offset_fit(design if design == "clamped" else int(design), offset, response)
    if outcome == "optimum":
        at_the_reference(r, (design, offset, response))
        return
    assert names_its_cause(r), r["notes"]
    assert "precision_limited" in kinds(r) and causes(r) == []


# A failure after the search once more from the intercept that takes the far row's offset back
# still reports the evaluations of every search it ran. Each reported only its last one's,
# the first search run again (50, 50 and 21), where the three took 2,614, 3,892 and 3,923.
# Rows: design, the row's offset, response, a floor on the evaluations.
COUNTED = [
    ("clamped", 1000.0, "binary", 1000), ("clamped", 1000.0, "cbind", 1000),
    ("225", 700.0, "binary", 1000),
]


@pytest.mark.parametrize("design, offset, response, floor", COUNTED)
def test_a_failure_after_the_search_from_the_shifted_intercept_counts_every_search(
        design, offset, response, floor):
    r = far_offset_fit(design if design == "clamped" else int(design), offset, response)
    assert names_its_cause(r) and "precision_limited" in kinds(r)
    assert r["n_eval"] >= floor


# Every complementary log-log small-group design with a row at +40 (single and crossed, Laplace
# and 5 nodes), the row moved to +300 ... +10000: each fit is at the reference's highest point
# or fails and says why. (The logit and probit links keep such a row's deviance within the
# doubles, 2 eta and eta^2 at most, and named every failure already.)
@pytest.mark.parametrize("design", clamp_designs("cloglog"))
def test_far_offsets_converge_or_name_the_cause(design):
    for offset in OFFSETS:
        r = far_offset_fit(design, offset)
        if r["converged"]:
            at_the_reference(r, (str(design), offset, "binary"))
        else:
            assert names_its_cause(r), (offset, r["notes"])


# Designs whose search from the default start settled where the fixed effects carry the far row
# back (an intercept of about minus its offset, all the way or, 221, a third of it) and every
# other level's mode carries that level's rows back from there. The optimum where the far row's
# own level's mode carries it lies higher, in another basin of the fixed effects, and restarts
# along the settled point's standard deviations never left the first. Each fit converged at
# the lower point; the searches from that point's own estimates reached the higher one.
# glmmTMB's objective at both points agrees for the Laplace fits (296, 313, 231:
# tests/reference/glmm_far_offset_tmb.R); 222, 64 and 221 are 5-node fits. Rows: design,
# offset, the log-likelihood of the lower point.
OTHER_BASIN = [
    ("296", 300.0, -31.985188), ("313", 700.0, -41.381999), ("231", 700.0, -29.920049),
    ("222", 300.0, -30.149431), ("64", 700.0, -70.520322), ("221", 1000.0, -28.809440),
]
# glmmTMB's objective at the Laplace fits' two points, and nlminb's from the higher one.
with open(os.path.join(REFERENCE_DIR, "glmm_far_offset", "tmb.csv")) as _f:
    TMB = {(r["design"], float(r["offset"])): r for r in csv.DictReader(_f)}


@pytest.mark.parametrize("design, offset, lower", OTHER_BASIN)
def test_fixed_effects_carrying_the_far_row_do_not_hold_the_fit_below(design, offset, lower):
    r = far_offset_fit(int(design), offset)
    at_the_reference(r, (design, offset, "binary"))
    assert r["loglik"] > lower + 1.0
    if (design, offset) in TMB:
        tmb = TMB[(design, offset)]
        assert float(tmb["low"]) == pytest.approx(lower, abs=1e-5)
        assert float(tmb["high"]) == pytest.approx(r["loglik"], abs=1e-6)
        assert float(tmb["from_high"]) <= r["loglik"] + 1e-6
    # No search from the fit's own estimates, its standard deviations scaled, ends higher.
    for factor in (0.2, 1.0, 5.0):
        s = far_offset_fit(int(design), offset, "binary", (r["beta"], restart_sds(r, factor), None))
        if s["converged"]:
            assert s["loglik"] <= r["loglik"] + 1e-4, factor


# The converse: designs whose search settled where the far row's own level's mode carries it
# (an intercept near 0), below the optimum where the fixed effects carry it (an intercept of
# about minus its offset) and every other level's mode carries that level's rows back, at larger
# standard deviations. Restarts along the settled point's ray came back; the search from the
# settled point with the fixed effects moved to carry the far row reaches it. Each fit converged
# at the lower point before; 224 is a 5-node fit, 135 a complementary log-log one, the others
# logit and probit. Rows: design, offset, the log-likelihood of the lower point.
CONVERSE_BASIN = [
    ("53", 300.0, -24.819028), ("53", 700.0, -27.757254), ("68", 300.0, -34.374402),
    ("135", 1000.0, -72.476779),
    ("214", 700.0, -56.574167), ("217", 700.0, -42.574615), ("224", 300.0, -25.857045),
    ("224", 700.0, -28.780323), ("224", 1000.0, -30.012579), ("227", 700.0, -16.744317),
    ("291", 300.0, -25.899366), ("291", 700.0, -28.824192), ("292", 300.0, -22.615036),
    ("292", 700.0, -24.870007), ("297", 700.0, -31.540166), ("297", 1000.0, -33.100907),
]



# Further out the point that restart reaches lies on the standard deviation's limit, higher
# than the point the fit reported converged at before: the likelihood keeps rising as that
# variance grows, and the fit says so. Rows: design, offset, the log-likelihood it reported
# converged.
CONVERSE_RISING = [
    ("53", 1000.0, -28.998503), ("68", 1000.0, -40.389811), ("156", 300.0, -8.469016),
    ("217", 1000.0, -39.722842), ("227", 1000.0, -17.321994), ("291", 1000.0, -30.062367),
    ("292", 1000.0, -25.810647), ("295", 300.0, -7.576153),
]


@pytest.mark.parametrize("design, offset, converged_at", CONVERSE_RISING)
def test_a_rise_beyond_the_other_basin_is_reported(design, offset, converged_at):
    r = far_offset_fit(int(design), offset)
    assert r["converged"] is False and r["boundary"] == "no_optimum"
    assert "variance_at_limit" in kinds(r) and causes(r), r["notes"]
    assert r["loglik"] > converged_at + 0.3


# Complementary log-log fits whose round of restarts reached a higher point, where the restart
# inward from it (at a fifth of its standard deviations) started its inner solves from zero
# modes: the far row then stays past the link's end, its evaluations were infinite (on 216 at
# +700 every one), and the fit kept the round's point. From the settled random effects the
# restart reaches the optimum in the basin of a higher intercept (216 at +700: -27.59 at an
# intercept of -16.7, -25.03 at +4.1, at nearly the same standard deviation). Rows: design,
# offset, the log-likelihood it kept.
INWARD_FROM_SETTLED_EFFECTS = [
    ("216", 700.0, -27.593397), ("228", 700.0, -44.022083), ("228", 1000.0, -46.102507),
]


# Each fit of both tables is at the reference's evaluation and its best point, and above the
# point it stopped at before by at least `gain`.
@pytest.mark.parametrize("design, offset, lower, gain",
                         [(*row, 0.4) for row in CONVERSE_BASIN] +
                         [(*row, 1.0) for row in INWARD_FROM_SETTLED_EFFECTS])
def test_a_far_offset_fit_leaves_the_lower_basin(design, offset, lower, gain):
    r = far_offset_fit(int(design), offset)
    at_the_reference(r, (design, offset, "binary"))
    assert r["loglik"] > lower + gain
