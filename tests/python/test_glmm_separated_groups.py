"""Binomial GLMMs whose groups separate the response: the fixed effects alone do not, but with
the indicator columns of the groups some direction moves no row against its response
(tests/reference/glmm_separated_data.py). The likelihood then rises as a variance grows, at
least for a while: a search from the default start can settle where it is flat, short of the
rise. The fit is either carried on to where the likelihood stops rising (converged, and no
restart further out does better: neither the engine's own from 5 standard deviations out nor
glmmTMB's from its optimum or from there, tests/reference/glmm_separated.R) or reported as not
converged with the grouping named. glmmTMB's Laplace objective at the engine's points agrees with
the engine's log-likelihood."""

import csv
import math
import os

import pytest

from veltra import _native
from conftest import REFERENCE_DIR
from small_groups import binary_design

REF_DIR = os.path.join(REFERENCE_DIR, "glmm_separated")


def read_csv(name):
    with open(os.path.join(REF_DIR, name)) as f:
        return list(csv.DictReader(f))


ROWS = read_csv("rows.csv")
RESULTS = {int(r["design"]): r for r in read_csv("results.csv")}
# The last design is the reproducer: probit y ~ x + (1 | g), 20 rows, 3 groups (one all 1, one
# all 0, one split by x). From the default start the fit settled at variance 13.97,
# log-likelihood -4.997834, reported converged and interior; started 5 standard deviations out
# it reaches -4.121176 at variance 2,751.8 (glmmTMB's objective agrees there).
REPRODUCER = max(RESULTS)
# Design 43 (probit, crossed) has two interior optima: the fit's restart 5 standard deviations
# out from where its default start settled reaches one at variances 3,213 and 7,381
# (-10.016456), a true optimum (restarts 5 and 25 times further out fall back to it); glmmTMB's,
# at 134 and 470, is higher (-9.984243; its fit from the default start stopped at variances 75
# and 99, lower still). The restart at a fifth of the far optimum's standard deviations, its
# fixed effects profiled there, reaches glmmTMB's (tests/reference/glmm_other_basin.R).
# Design 27 (cloglog, one grouping) rises along a flat ridge (variance 34,000 and more, intercept
# near 80) to -2.187282, which a restart 5 standard deviations out and glmmTMB reach. Its rows
# there have means near e^-25; while the mean was 1 - e^-g, with five digits of g = e^eta at
# that size, the search from the default start stopped on the ridge 1.2e-4 below.


def design_fit(design, warm=None, table=None):
    rows = [r for r in (table or ROWS) if int(r["design"]) == design]
    formula, num, fac = binary_design(rows)
    return _native.fit(formula, num, fac, "binomial", rows[0]["link"], "hessian", 1, None, None,
                       None, warm, False, None)


def number(text):
    return float("nan") if text.strip() in ("NA", "NaN") else float(text)


def rising_notes(r):
    return [n for n in r["notes"] if n["kind"] == "failure_cause" and "keeps rising" in n["detail"]]


@pytest.mark.parametrize("design", sorted(RESULTS))
def test_separating_groups_end_where_the_likelihood_stops_rising_or_say_so(design):
    r = design_fit(design)
    ref = RESULTS[design]
    assert math.isfinite(r["loglik"])
    rising = rising_notes(r)
    if r["converged"]:
        assert not rising
        assert r["boundary"] in ("interior", "at_boundary")
        # No restart of the engine's own from 5 standard deviations out does better (one that
        # fails, its factors past their bound, reaches nothing).
        sds = [max(v[0], 1e-8) ** 0.5 for v in r["varcorr"]]
        warm = design_fit(design, (r["beta"], [5.0 * s for s in sds], None))
        assert not warm["loglik"] > r["loglik"] + 1e-6 * (1.0 + abs(r["loglik"]))
    else:
        assert r["boundary"] == "no_optimum"
        assert len(rising) == 1
        groupings = ["g", "h"] if ref["kind"] == "crossed" else ["g"]
        assert any(f" {name} " in rising[0]["detail"] for name in groupings)
    # Reported or not, the point is at least as high as glmmTMB reached from either start
    # (Laplace, the same objective).
    best_tmb = max((v for v in (number(ref["loglik"]), number(ref["warm_loglik"]))
                    if math.isfinite(v)), default=-math.inf)
    assert r["loglik"] >= best_tmb - 1e-5 * (1.0 + abs(best_tmb))
    # glmmTMB's objective at the point the engine reported when the reference was written
    # (glmm_separated_points.py; NA where a standard deviation is 0): the fit reaches at least
    # that. Its inner solve at variances of 1e5 agrees with the engine's value to 7e-6.
    at_engine = number(ref["at_engine"])
    if math.isfinite(at_engine):
        assert r["loglik"] >= at_engine - 2e-5 * (1.0 + abs(at_engine))


# Logit y ~ x + (1 | g) + (1 | h), 40 rows, 4 x 3 crossed levels (glmm_separated_data.draw with
# seed 5053): from the default start the fit settled at variances 3,968 and 6,018 and was reported
# converged; each restart further out reaches a lower objective until h's factor reaches its
# bound (variance 1e6). The fit says that it found no optimum, and which grouping rose.
RISING = dict(
    y=[0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1,
       0, 1, 1, 1, 0, 1, 0, 0, 0, 1],
    x=[-0.86, -2.41, -0.23, 0.49, -0.1, -1.89, 1.22, -0.89, 0.56, -0.34, -0.91, 0.85, 0.24, 0.71,
       0.52, 2.47, -0.1, -0.62, 0.13, 0.4, -0.53, -0.77, -1.6, 0.29, -0.88, -0.65, 0.36, -0.72,
       -0.65, -0.39, 0.13, -0.34, 1.16, 0.88, 1.89, -0.42, -1.47, 0.63, -0.93, -1.2],
    g=[3, 0, 1, 3, 0, 0, 3, 1, 0, 3, 0, 2, 1, 0, 0, 3, 1, 1, 0, 0, 1, 0, 3, 1, 2, 0, 2, 2, 3, 0,
       1, 2, 0, 0, 3, 1, 0, 3, 1, 2],
    h=[1, 1, 2, 2, 0, 2, 1, 2, 1, 2, 1, 2, 0, 1, 2, 0, 0, 2, 2, 1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 2,
       1, 0, 2, 0, 1, 2, 1, 0, 0, 0])


def test_a_variance_that_keeps_rising_is_reported_with_its_grouping():
    d = RISING
    num = {"y": [float(v) for v in d["y"]], "x": d["x"]}
    fac = {"g": ([f"g{k}" for k in range(4)], d["g"]), "h": ([f"h{k}" for k in range(3)], d["h"])}
    r = _native.fit("y ~ x + (1 | g) + (1 | h)", num, fac, "binomial", "logit", "hessian", 1, None,
                    None, None, None, False, None)
    assert r["converged"] is False
    assert r["boundary"] == "no_optimum"
    assert [n["detail"] for n in rising_notes(r)] == [
        "the likelihood keeps rising as the variance of h grows"]
    # The estimates are those of the highest point reached, far above where the default start
    # settled (-10.976150).
    assert math.isfinite(r["loglik"]) and r["loglik"] > -9.5


# Poisson and negative binomial GLMMs in which a level's counts are all 0
# (tests/reference/glmm_zero_groups_data.py): that level's indicator moves no row against its
# response too, and its mode runs to -inf as the variance grows, but on these designs the
# likelihood does not rise with the variance: the fit from the default start is not beaten by a
# restart 5 standard deviations out, nor by glmmTMB from either start
# (tests/reference/glmm_zero_groups.R; its fits with a convergence warning are left out).
ZERO_DIR = os.path.join(REFERENCE_DIR, "glmm_zero_groups")
with open(os.path.join(ZERO_DIR, "rows.csv")) as f:
    ZERO_ROWS = list(csv.DictReader(f))
with open(os.path.join(ZERO_DIR, "results.csv")) as f:
    ZERO_RESULTS = {int(r["design"]): r for r in csv.DictReader(f)}


def zero_group_fit(design, warm=None):
    rows = [r for r in ZERO_ROWS if int(r["design"]) == design]
    g = [int(r["g"]) for r in rows]
    family = "poisson" if rows[0]["family"] == "poisson" else "negativebinomial"
    return _native.fit("y ~ x + (1 | g)", {"y": [float(r["y"]) for r in rows],
                                           "x": [float(r["x"]) for r in rows]},
                       {"g": ([f"g{k}" for k in range(max(g) + 1)], g)}, family, "log",
                       "hessian", 1, None, None, None, warm, False, None)


@pytest.mark.parametrize("design", sorted(ZERO_RESULTS))
def test_counts_with_a_level_all_zero_reach_their_optimum(design):
    r = zero_group_fit(design)
    assert r["converged"] is True and not rising_notes(r)
    sds = [max(v[0], 1e-8) ** 0.5 for v in r["varcorr"]]
    warm = zero_group_fit(design, (r["beta"], [5.0 * s for s in sds], None))
    assert not warm["loglik"] > r["loglik"] + 1e-6 * (1.0 + abs(r["loglik"]))
    ref = ZERO_RESULTS[design]
    for value, code in ((ref["loglik"], ref["convergence"]),
                        (ref["warm_loglik"], ref["warm_convergence"])):
        if code == "0" and math.isfinite(number(value)):
            assert r["loglik"] >= number(value) - 1e-5 * (1.0 + abs(number(value)))


# Designs with a level whose responses are all 0 or all 1 where the fit from the default start
# settles below a higher optimum (tests/reference/glmm_separated_look_data.py,
# glmm_separated_look.R). Five whose groups separate the response (1 and 4 crossed; in 1 the
# exact profile first rises by 2.1 deviance units before it falls below the settled value; in 5
# the higher optimum is the fit without random effects, where glmmTMB and lme4 end) and three
# ordinary ones (6-8: 118-272 rows, the standard deviation well determined where they settled;
# in 8 the profile dips only between 1.5 and 2 times the settled standard deviation). Restarts
# are costly, so they run only after a look along the exact profile, or the separation of the
# other levels' rows, says that they can gain: these designs must still get them. Apart from 5,
# glmmTMB stays below from its default start and from 5 or 25 standard deviations out; its
# objective at the fit's point agrees with the fit's log-likelihood.
LOOK_ROWS = read_csv("look_rows.csv")
LOOK_RESULTS = {int(r["design"]): r for r in read_csv("look_results.csv")}


def look_fit(design, warm=None):
    return design_fit(design, warm, LOOK_ROWS)


@pytest.mark.parametrize("design", sorted(LOOK_RESULTS))
def test_a_higher_optimum_is_reached(design):
    r = look_fit(design)
    ref = LOOK_RESULTS[design]
    assert r["converged"] is True and not rising_notes(r)
    assert r["loglik"] == pytest.approx(number(ref["at_engine"]), abs=2e-6)
    reached = []
    for loglik, code in (("loglik", "convergence"), ("loglik_5", "convergence_5"),
                         ("loglik_25", "convergence_25")):
        assert ref[code] == "0"
        reached.append(number(ref[loglik]))
        assert r["loglik"] >= reached[-1] - 1e-6
    if design == 5:
        assert r["boundary"] == "at_boundary" and r["varcorr"] == [[0.0]]
    else:
        assert r["boundary"] == "interior" and r["loglik"] > max(reached) + 0.01
    sds = [max(v[0], 1e-8) ** 0.5 for v in r["varcorr"]]
    for factor in (5.0, 25.0):
        warm = look_fit(design, (r["beta"], [factor * s for s in sds], None))
        assert not warm["loglik"] > r["loglik"] + 1e-6 * (1.0 + abs(r["loglik"]))
