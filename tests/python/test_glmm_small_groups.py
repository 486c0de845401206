"""Binary GLMMs with small groups: levels whose responses are all 0 or all 1 let the likelihood
rise as a variance grows, at least for a while, and a search from the default start can settle
below a higher point further out. A fit reported converged is at least as high as the engine's
own restarts further out and as the highest point glmmTMB reaches from several starts; where the
likelihood keeps rising toward a variance's limit the fit says so, from a cold start and from a
start next to that limit alike; and a fit that fails names its cause."""
import math

import pytest

from veltra import _native
from small_groups import CLAMPED, DESIGNS, read_csv, restart_sds, small_group_fit
from far_offset import far_offset_fit
from test_glmm_separated_groups import design_fit as separated_design_fit


def rising_notes(r):
    return [n for n in r["notes"] if n["kind"] == "failure_cause" and "keeps rising" in n["detail"]]


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def binary_fit(case, warm=None):
    num = {"y": [float(v) for v in case["y"]], "x": case["x"]}
    fac = {"g": ([f"g{k}" for k in range(max(case["g"]) + 1)], case["g"])}
    formula = "y ~ x + (1 | g)"
    if "h" in case:
        fac["h"] = ([f"h{k}" for k in range(max(case["h"]) + 1)], case["h"])
        formula += " + (1 | h)"
    return _native.fit(formula, num, fac, "binomial", case["link"], "hessian", case.get("nagq", 1),
                       None, None, case.get("offset"), warm, False, None)


# Each case: the data, and the highest log-likelihood a restart of the engine's or glmmTMB
# reached (glmmTMB's objective agreeing there), where the fit from the default start settled
# lower and was reported converged.
HIGHER = {
    # Probit, crossed, 35 rows: from the default start at variances (17.30, 0), -10.533863,
    # at_boundary; 5 standard deviations out (and glmmTMB) -8.239495 at (265.3, 0).
    "crossed_at_boundary": dict(
        link="probit", best=-8.239495,
        y=[0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
           1, 1, 1, 0, 0, 0],
        x=[0.33, -0.326, -0.111, 0.474, 0.26, 1.474, 0.763, -0.911, -1.708, -0.418, -1.163, 0.19,
           -0.026, -0.074, -0.469, -0.541, -0.424, -0.123, -0.296, 0.377, 0.537, -0.679, -0.324,
           0.697, -1.274, 1.335, -1.091, 0.359, 0.543, 1.973, 0.411, -1.502, -0.016, -0.373,
           0.585],
        g=[0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 8,
           8, 8, 8, 9, 9, 9],
        h=[1, 1, 1, 2, 0, 1, 0, 0, 1, 0, 0, 2, 1, 1, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 1, 0, 1, 0, 2,
           1, 1, 1, 1, 2, 2]),
    # Logit, 22 rows, one row of an all-0 level at offset +40: settled at variance 1212.1,
    # -13.066652; 5 standard deviations out -12.825138 at 4168.4 (glmmTMB -12.825139 there).
    "offset_at_the_clamp": dict(
        link="logit", best=-12.825138,
        y=[0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1],
        x=[-1.445, 1.516, 0.129, 0.088, 0.168, 0.037, 0.215, 1.064, 0.04, -0.191, -1.204, -0.579,
           0.525, -1.902, -0.425, -0.303, -0.008, 1.077, -0.129, -2.614, -0.931, -0.176],
        g=[0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4],
        offset=[0.125, 0.301, 0.31, 0.014, -0.712, -0.028, 0.135, -0.042, -0.301, -0.221, 0.369,
                40.0, -0.212, 0.12, -0.307, 0.139, 0.076, 0.385, -0.332, -0.245, -0.579,
                -0.065]),
    # Cloglog, 23 rows, every level but g3 all 1: settled at variance 29.5, -3.144801, though the
    # profile is already higher at 1.5 times the standard deviation; -1.860652 at 9023 from a
    # start at sd 60.
    "all_but_one_level_at_one_end": dict(
        link="cloglog", best=-1.860652,
        y=[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1],
        x=[0.878, -1.251, 0.959, -0.318, 0.698, 1.573, 0.084, -0.265, 1.084, 0.29, 0.34, 2.727,
           2.366, 0.158, 1.306, -0.319, 1.355, 0.271, -0.099, -0.376, 1.081, -1.135, -0.929],
        g=[0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4]),
}


def says_it_rises(r):
    return (r["converged"] is False and r["boundary"] == "no_optimum" and len(rising_notes(r)) == 1)


@pytest.mark.parametrize("name", sorted(HIGHER))
def test_a_converged_fit_is_not_below_a_higher_point(name):
    case = HIGHER[name]
    r = binary_fit(case)
    assert math.isfinite(r["loglik"])
    if not r["converged"]:
        assert says_it_rises(r)
        return
    assert not rising_notes(r)
    assert r["loglik"] >= case["best"] - 1e-4
    for factor in (5.0, 25.0):
        warm = binary_fit(case, (r["beta"], restart_sds(r, factor), None))
        assert not warm["loglik"] > r["loglik"] + 1e-4


# Probit, crossed, 15 rows, a row of an all-0 level at offset +700: from the default start the
# fit ended with g's variance at its limit (1e6) and was reported converged; from a start next to
# that point it reached the same log-likelihood and said that the likelihood keeps rising. One
# point, one verdict.
AT_THE_LIMIT = dict(
    link="probit",
    y=[0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1],
    x=[2.676, 2.067, 0.637, -1.955, -0.537, -1.074, 3.499, 0.106, -0.032, 0.817, -4.724, 0.799,
       -1.206, 8.287, -1.78],
    g=[0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2],
    h=[1, 0, 2, 2, 2, 0, 2, 0, 1, 2, 1, 1, 1, 2, 1],
    offset=[700, -0.485, -0.065, 0.584, 0.218, 0.092, 0.291, 0.068, 0.279, -0.169, 0.101, -0.096,
            -0.128, -0.356, 0.204])


def test_a_variance_at_its_limit_gets_one_verdict_cold_and_warm():
    cold = binary_fit(AT_THE_LIMIT)
    warm = binary_fit(AT_THE_LIMIT, ([124.846836186006, -10.7479356777479], [2050.3, 815.2], None))
    for r in (cold, warm):
        assert math.isfinite(r["loglik"])
        assert says_it_rises(r)
        assert " g " in rising_notes(r)[0]["detail"]


def clamped_fit(response, first_offset=100.0, warm=None):
    d = CLAMPED
    fac = {"g": ([f"g{k}" for k in range(4)], d["g"]), "h": ([f"h{k}" for k in range(3)], d["h"])}
    if response == "binary":
        formula, num = "y ~ x + (1 | g) + (1 | h)", {"y": [float(v) for v in d["y"]], "x": d["x"]}
    else:  # cbind(2y, 2 - 2y), no prior weights given: trial counts of 2
        formula = "cbind(s, f) ~ x + (1 | g) + (1 | h)"
        num = {"s": [2.0 * v for v in d["y"]], "f": [2.0 - 2.0 * v for v in d["y"]], "x": d["x"]}
    offset = [first_offset] + d["offset"][1:]
    return _native.fit(formula, num, fac, "binomial", "cloglog", "hessian", 1, None, None, offset,
                       warm, False, None)


# From a caller's start at intercept 0 the first row's offset alone leaves it past the link's
# end. With that offset at +100 the search from there reaches the design's optimum (the cold
# fit's, CLAMPED_OPTIMA below); at +3000 it fails and names one cause. Both ended with a NaN
# log-likelihood and the precision note alone, and as cbind(2y, 2 - 2y) the failure was blamed
# on prior weights besides.
@pytest.mark.parametrize("response", ["binary", "cbind"])
def test_a_failure_names_its_cause(response):
    start = ([0.0, 0.0], [2.0, 2.0], None)
    r = clamped_fit(response, warm=start)
    best = next(row[2] for row in CLAMPED_OPTIMA if row[:2] == (response, 100.0))
    assert r["converged"] is True and r["loglik"] == pytest.approx(best, abs=1e-6)
    far = clamped_fit(response, 3000.0, warm=start)
    assert far["converged"] is False
    assert len(causes(far)) == 1 and "prior weights" not in causes(far)[0]


# That failure is no variance rising without end: the design has an interior optimum, which the
# fit from the default start now reaches (once more from the intercept that takes the row at
# the clamp back to 0, after the search from the default start failed). At +100 glmmTMB
# (binomial("cloglog"), the same offset) converges there with a positive definite Hessian, its
# objective at the engine's point agreeing (tests/reference/glmm_clamped_cloglog.R); at +700
# glmmTMB's objective is not finite, and the independent Laplace evaluation of
# tests/reference/glmm_clamped_cloglog_laplace.py agrees at the engine's point and finds nothing
# higher from there. Rows: response, the first row's offset, log-likelihood, standard deviations
# (g, h), fixed effects.
CLAMPED_OPTIMA = [
    ("binary", 100.0, -6.830851, (132.455, 95.792), (-116.59, 29.59)),
    ("cbind", 100.0, -7.024286, (158.283, 114.309), (-129.61, 33.13)),
    ("binary", 700.0, -8.294031, (895.04, 574.02), (-537.50, 167.82)),
    ("cbind", 700.0, -8.376745, (941.46, 605.31), (-539.23, 167.83)),
]


@pytest.mark.parametrize("response,first_offset,loglik,sds,beta", CLAMPED_OPTIMA)
def test_the_clamped_design_reaches_its_optimum_cold(response, first_offset, loglik, sds, beta):
    r = clamped_fit(response, first_offset)
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(loglik, abs=2e-5)
    assert [math.sqrt(v[0]) for v in r["varcorr"]] == pytest.approx(list(sds), rel=2e-3)
    assert r["beta"] == pytest.approx(list(beta), abs=0.05)
    assert not causes(r) and not rising_notes(r)


# The engine started at glmmTMB's optimum settles there.
def test_the_clamped_design_has_an_interior_optimum():
    r = clamped_fit("binary", warm=([-116.59, 29.59], [132.455, 95.792], None))
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(-6.830851, abs=1e-5)
    assert math.sqrt(r["varcorr"][0][0]) == pytest.approx(132.455, rel=1e-3)
    assert not causes(r) and not rising_notes(r)


# A seeded family of 330 small-group designs (tests/reference/glmm_small_groups_data.py: three
# links, one grouping or two crossed, no offset, small offsets or one at the link's clamp,
# Laplace and 5-node quadrature). engine_points.csv holds the fits of the engine as it was when
# the reference was written, from the default start and from its own point with the standard
# deviations 5 and 25 times larger; results.csv the best point glmmTMB reached from its default
# start and from 0.3, 3, 5 and 25 times those standard deviations (lme4's glmer for the logit
# quadrature designs), and the peer's objective at the engine's point. Every converged fit is
# within 1e-4 of the best of those, of the engine's own fits started today from its point
# with the standard deviations 5 and 25 times larger (the points written down alone let a fit
# fall below its own restarts unseen), and of higher_points.csv: the highest fit the engine
# reached from starts that grow its fixed effects with its standard deviations, or along a
# predictor that puts every row on its response's side, where an independent evaluation of the
# Laplace approximation or the 5-node rule agrees (tests/reference/glmm_small_groups_search.py).
# The restarts and glmmTMB's starts scale the standard deviations alone; where the fixed effects
# and the groups together separate the rows (64 of the 330 designs), higher optima can lie where
# the fixed effects grow too.
POINTS = {int(r["design"]): r for r in read_csv("engine_points.csv")}
PEERS = {int(r["design"]): r for r in read_csv("results.csv")}
FOUND = {int(r["design"]): float(r["loglik"]) for r in read_csv("higher_points.csv")}
# The engine's point where the peer's objective differs from its own by more than 1e-4: 105
# (crossed cloglog, variances 5e3 and 0) and 282 (logit, a level's mode far out at variance
# 6e5); the comparison leaves out the peer's fits there, not the engine's own.
DISAGREE = {105, 282}
# Converged below a point reached from elsewhere:
# - 225 (cloglog, 5-node quadrature, rows separated by the slope and the groups) settles at
#   -10.181704 (standard deviation 41.6) below optima of the 5-node rule at -9.674945 (57.8),
#   -8.625335 (256) and -8.699956 (817), in other basins of the fixed effects (intercepts 10 and
#   90-93): the look along the settled point's ray does not come near them (the profile there keeps
#   the settled fixed effects' basin), and neither do the restarts further out with the settled
#   fixed effects nor the search over the fixed effects under quadrature at the settled point (with
#   40 nodes the profile over the standard deviation peaks between 25 and 60: these are the 5-node
#   rule's).
# - 123 (crossed cloglog) settles at -10.642767 (standard deviations 12.5 and 3.8), where
#   glmmTMB ends from its four starts at multiples of that point (from its default start it ends
#   lower, at -11.227190); a fit started from that point with the standard deviations 5 times
#   larger reaches -10.152669 (17.2 and 11.7). The fit's own restart from
#   there comes back. The two differ in their first evaluation: a caller's start hands the
#   covariance stage the exact profile at the start solved from zero modes (its modes and fixed
#   effects the stage's first), the restart does not. Started that way the restart reaches the
#   higher point, but as the only road it ends lower elsewhere (245 by 0.95, far-offset fits by
#   1.4 to 3.0), and as a second road where the first comes back it costs the family 21% more
#   evaluations.
# - 282 (logit, one grouping, rows so separated) settles at -8.552210 (standard deviation 290,
#   intercept 47) below -7.878215 (542, intercept 145), which the engine reached from the default
#   start when the reference was written, and reaches today from its point with the standard
#   deviation 1.5 or 3 times larger, not 2.5, 5 or 25 (glmmTMB from a start at 542 ends there too,
#   with its false-convergence code, its objective at the engine's point agreeing to 2e-5); the
#   look's profile at 1.5 and 2 times keeps the settled fixed effects' basin and lies above.
# - 213 (cloglog, one grouping, rows separated by the slope and the groups) settles at
#   -5.957270 (standard deviation 3.9, slope 5.8), where glmmTMB ends from its default start;
#   -2.484138 (374, slope 111) is reached from a start with the fixed effects 3 times and the
#   standard deviation 100 times the fit's, and glmmTMB's objective there agrees and its fit from
#   there stays. Starts that scale the standard deviation alone come back.
# - 254 (crossed cloglog, rows so separated) settles at -7.272101 (standard deviations 0.8 and
#   0.9), glmmTMB's default fit too, below -7.196660 (62 and 90, slope 57), reached from the fixed
#   effects 30 times and the standard deviations 5 times the fit's; glmmTMB confirms it.
# (9, crossed cloglog, settled at a local optimum 1.07 below glmmTMB's best until the look ran
# from the point its first restart reached: the look's point at 1.5 times that point's standard
# deviations leads to the best, -9.124684. 148, 149 and 228 are in OTHER_BASIN below, 221 in
# QUADRATURE.)
BELOW = {123, 213, 225, 254, 282}


def number(text):
    return math.nan if text.strip() in ("NA", "NaN", "") else float(text)


def test_the_peers_objective_agrees_at_the_engines_points():
    gaps = {k: abs(number(PEERS[k]["at_engine"]) - number(POINTS[k]["cold_loglik"]))
            for k in PEERS if math.isfinite(number(PEERS[k]["at_engine"]))}
    assert len(gaps) >= 190
    assert {k for k, gap in gaps.items() if gap > 1e-4} == DISAGREE


@pytest.mark.parametrize("design", [
    pytest.param(k, marks=pytest.mark.xfail(strict=True, reason="a higher point elsewhere"))
    if k in BELOW else k for k in sorted(DESIGNS)])
def test_small_group_fits_reach_the_best_point(design):
    r = small_group_fit(design)
    p, peer = POINTS[design], PEERS[design]
    reached = [number(p[f"{t}_loglik"]) for t in ("r5", "r25") if p[f"{t}_converged"] == "1"]
    if design not in DISAGREE:
        reached.append(number(peer["best"]))
    if design in FOUND:
        reached.append(FOUND[design])
    if not r["converged"]:
        assert causes(r)
        return
    assert math.isfinite(r["loglik"]) and not rising_notes(r)
    for factor in (5.0, 25.0):
        warm = small_group_fit(design, (r["beta"], restart_sds(r, factor), None))
        if warm["converged"]:
            reached.append(warm["loglik"])
    reached = [v for v in reached if math.isfinite(v)]
    assert r["loglik"] >= max(reached, default=-math.inf) - 1e-4


# glmmTMB at the higher points of the Laplace designs (tests/reference/
# glmm_small_groups_higher.R): its objective there is the engine's, and its fit from there stays.
def test_the_higher_points_are_the_peers_optima_too():
    peer = {int(r["design"]): r for r in read_csv("higher_points_peer.csv")}
    assert set(peer) == {k for k in FOUND if DESIGNS[k][0]["nagq"] == "1"}
    for k, r in peer.items():
        assert number(r["at_point"]) == pytest.approx(FOUND[k], abs=1e-4), k
        assert number(r["from_point"]) == pytest.approx(FOUND[k], abs=1e-4), k


# Designs whose restart further out reached a higher point, below a higher optimum still that the
# look from that point finds (its restarts 5 and 25 times further out came back): the optimum
# each reaches from the default start, which glmmTMB confirms (tests/reference/
# glmm_small_groups_look.R: its objective at the engine's point agrees, and its fits started
# there or nearby converge to it with a positive definite Hessian). 9 (crossed cloglog) stopped
# at -10.190467 and 309 (probit, standard deviation 129 against 648 at the optimum) at
# -13.437956, where glmmTMB stops from all five of its starts too.
LOOK_AFTER_RESTART = {9: -9.124684, 309: -12.024396}


@pytest.mark.parametrize("design", sorted(LOOK_AFTER_RESTART))
def test_the_look_runs_from_the_point_a_restart_reached(design):
    r = small_group_fit(design)
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(LOOK_AFTER_RESTART[design], abs=1e-5)


# Crossed designs with a row at the link's clamp that settled at a second optimum, in another
# basin of the fixed effects, below the one each now reaches from the default start, which
# glmmTMB confirms (tests/reference/glmm_other_basin.R: its objective at the engine's point
# agrees, and its fit started there converges to it with a positive definite Hessian).
# Rows: design, what the fit settled at before, the optimum.
# - 148 (probit) settled at -28.844415, where glmmTMB ends from its default start too; the
#   profile with h's standard deviation alone doubled lies below, and the restart from there
#   reaches -28.531405 (standard deviations 19.6 and 18.2 for 18.3 and 7.1, intercept -18.8 for
#   -10.4).
# - 149 (cloglog) settled at -26.005654 (18.4 and 5.5); the profile with h's standard deviation
#   alone at a fifth lies below, and the restart from there reaches -25.953369 (19.9 and 1.1),
#   glmmTMB's from its default start.
# - 228 (cloglog) settled at -27.998406 (intercept 1.37, standard deviations 19.0 and 2.9), the
#   point the restart from the look's point reached; the restart at a fifth of those standard
#   deviations, its fixed effects profiled there, reaches -27.821162 (intercept 11.0, 23.7 and
#   12.8).
OTHER_BASIN = [(148, -28.844415, -28.531405), (149, -26.005654, -25.953369),
               (228, -27.998406, -27.821162)]


@pytest.mark.parametrize("design,settled,optimum", OTHER_BASIN)
def test_a_crossed_fit_reaches_the_optimum_in_another_basin(design, settled, optimum):
    r = small_group_fit(design)
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(optimum, abs=1e-5)
    assert r["loglik"] > settled + 0.05
    assert not causes(r) and not rising_notes(r)


# Fits whose round of restarts reached a higher point where the restart inward from it (at a
# fifth of its standard deviations) finds nothing better: its exact-profile covariance run
# creeps along a flat ridge back toward the round's point. The run is cut short after 200
# evaluations per coordinate, and the fit keeps its point. Rows: the fit, its log-likelihood,
# and a bound on its evaluations halfway between the uncut run's (4,204, 2,482 and 8,445) and
# the cut one's (2,804, 2,128 and 7,045). 315 also takes the restart with its far row on its
# level's mode, which finds nothing there, and the restart with the fixed effects carrying it,
# which finds nothing either: 839 and 989 evaluations more either way.
INWARD_CUT = [
    ("small-group 18", lambda: small_group_fit(18), -10.015857851, 3500),
    ("separated 27", lambda: separated_design_fit(27), -2.187282225, 2300),
    ("far offset 315 at +300", lambda: far_offset_fit(315, 300.0), -11.385437711, 9569),
]


@pytest.mark.parametrize("name,fit,loglik,evaluations", INWARD_CUT, ids=[r[0] for r in INWARD_CUT])
def test_an_inward_restart_that_finds_nothing_is_cut_short(name, fit, loglik, evaluations):
    r = fit()
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(loglik, abs=1e-8)
    assert r["n_eval"] <= evaluations


# 5-node fits whose restarts further out start at standard deviations of tens to a thousand:
# their joint search steps on the scale of those standard deviations, not in units of theta
# that move them by a fraction of a percent a step (from 415, 94's first 100 evaluations moved
# theta by 0.7). Each fit keeps its answer (250's 25x restart still reaches
# the optimum 0.067 above the settled one, far 225 and 62 theirs). Rows: the fit, its
# log-likelihood, and a bound on its evaluations halfway between the unit steps' (1,244, 408,
# 1,596, 7,885 and 1,571) and the scaled ones' (955, 225, 852, 2,364 and 895); 62 also takes the
# restart with the fixed effects carrying its far row, which finds nothing: 684 more either way.
FAR_RESTARTS = [
    ("small-group 94", lambda: small_group_fit(94), -2.296318452, 1100),
    ("small-group 89", lambda: small_group_fit(89), -19.740535776, 315),
    ("small-group 250", lambda: small_group_fit(250), -11.483228474, 1220),
    ("far offset 225 at +300", lambda: far_offset_fit(225, 300.0), -11.584567114, 5100),
    ("far offset 62 at +1000", lambda: far_offset_fit(62, 1000.0), -83.094790669, 1914),
]


# 5-node fits restart 25 times further out only, not 5 times out first: from 25 times out the
# search on its own scale passes where a start 5 times out would search. 94 and 89 come back
# from both, 250 reaches its optimum from 25 times out either way. Rows: the fit, its
# log-likelihood, and a bound on its evaluations halfway between those with both restarts (955,
# 225 and 852) and with the one (765, 143 and 561).
ONE_RESTART = [
    ("small-group 94", lambda: small_group_fit(94), -2.296318452, 860),
    ("small-group 89", lambda: small_group_fit(89), -19.740535776, 184),
    ("small-group 250", lambda: small_group_fit(250), -11.483228474, 706),
]


# A 5-node restart whose search comes back next to the point it started from stops there instead
# of converging to it once more. Rows: fits whose restarts come back (94 its restart 25 times
# out; 250 the one from the point a round reached; 62 and 144 far out the restarts further out,
# from the modes and inward too), with the evaluations bounded halfway between those of the
# searches run to their end and of the stops (765 / 686, 561 / 487, 948 / 640, 1,770 / 1,214,
# 1,238 / 938).
CAME_BACK = [
    ("small-group 94", lambda: small_group_fit(94), -2.296318452, 725),
    ("small-group 250", lambda: small_group_fit(250), -11.483228474, 524),
    ("far offset 62 at +300", lambda: far_offset_fit(62, 300.0), -71.810508358, 794),
    ("far offset 62 at +3000", lambda: far_offset_fit(62, 3000.0), -93.452614890, 1492),
    ("far offset 144 at +3000", lambda: far_offset_fit(144, 3000.0), -89.033512466, 1088),
]


@pytest.mark.parametrize("name,fit,loglik,evaluations", FAR_RESTARTS + ONE_RESTART + CAME_BACK,
                         ids=[f"scaled steps, {r[0]}" for r in FAR_RESTARTS]
                         + [f"one restart, {r[0]}" for r in ONE_RESTART]
                         + [f"came back, {r[0]}" for r in CAME_BACK])
def test_quadrature_restarts_further_out_keep_answers(name, fit, loglik, evaluations):
    # One random effect a group: these restarts run 5 and 25 times out with plain steps to their
    # end again (the schedule above is kept for random slopes), so the evaluations recorded in
    # the rows are no longer bounds; the cost is held against the build before those schedules
    # by bench/glmm_tiny_groups_cost.py.
    r = fit()
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(loglik, abs=1e-8)


# The 5-node probit and complementary log-log designs (one grouping; lme4 fails on them) against
# an independent evaluation of the 5-node rule (tests/reference/glmm_small_groups_quadrature.py):
# its log-likelihood at the engine's point, and for 221 and 225 the highest point its search
# reached from the engine's points and a grid of starts. 221 (probit, a row at offset +40)
# settled at -14.258702 (slope 9.6), where the Laplace profile's fixed effects (slope 4.4) lie
# far from the quadrature deviance's; the search over the fixed effects under quadrature from
# them finds a point 0.25 higher at the settled standard deviation, and the restart from there
# reaches the reference's best. 225: see BELOW.
QUADRATURE = {int(r["design"]): r for r in read_csv("quadrature.csv")}


def test_an_independent_5_node_rule_agrees_at_the_engines_points():
    gaps = {k: abs(number(r["at_engine"]) - number(r["engine"])) for k, r in QUADRATURE.items()
            if math.isfinite(number(r["at_engine"]))}
    assert len(gaps) >= 45
    assert max(gaps.values()) < 1e-6


@pytest.mark.parametrize("design", [
    pytest.param(k, marks=pytest.mark.xfail(strict=True, reason="a higher point elsewhere"))
    if k in BELOW else k for k in sorted(QUADRATURE) if QUADRATURE[k]["best"]])
def test_quadrature_fits_reach_the_independent_rules_best(design):
    r = small_group_fit(design)
    ref = QUADRATURE[design]
    assert r["converged"] is True and r["boundary"] == "interior"
    assert r["loglik"] == pytest.approx(number(ref["at_engine"]), abs=1e-6)
    assert r["loglik"] >= number(ref["best"]) - 1e-5


# A caller's start at a converged fit's own point (its fixed effects and standard deviations)
# returns that point or a higher one, and a start further in or out never converges below the
# start's own value. Where the fit's modes carry a row of an all-0 level back from past the
# link's end, the start's fixed effects alone leave that row at a mean its response has no
# probability under: the start evaluation from zero modes is infinite. These starts ended with
# a log-likelihood of NaN and no cause (9, crossed), NaN (70), -1e18 with a variance at its
# limit (161, one grouping), or converged below the start where the profile at the start's
# standard deviations lies above the start's own fixed effects (216: -19.22 for -18.01; 228).
# Started at 0.2 or 5 times the standard deviations, 9 and 161 ended at -6e17 and -9e17, 245 at
# NaN, none with a cause.
# With that row moved to +300..+1000 (far_offset.py: design, offset) even fixed effects at 0
# leave it past the link's end, and no solve from zero modes is finite: the starts ended with a
# NaN log-likelihood and no cause (64 by quadrature; 70 crossed; 76 and 216, where rows of
# levels with both responses sit past the link's end too; 228 crossed), or converged below the
# start (155: -19.68 for -17.77, its fixed effects putting rows at 1 past the end as well).
# Started at 0.2 or 5 times its standard deviations, 155 settled at that -19.68 point: the look
# from there, whose solve at 1.5 times out ran off to a deviance of 2e63, found nothing, where
# the solve from the settled random effects lies below and leads to -17.77.
WARM_AT_OPTIMUM = [(9, 1.0), (70, 1.0), (161, 1.0), (216, 1.0), (228, 1.0),
                   (9, 0.2), (161, 5.0), (245, 0.2),
                   ((64, 300.0), 1.0), ((70, 700.0), 1.0), ((76, 1000.0), 1.0),
                   ((216, 1000.0), 1.0), ((228, 300.0), 1.0), ((155, 700.0), 1.0),
                   ((155, 700.0), 0.2), ((155, 700.0), 5.0)]


def warm_case_fit(case, warm=None):
    """A small-group design, or a far-offset one given as (design, offset)."""
    if isinstance(case, tuple):
        return far_offset_fit(case[0], case[1], "binary", warm)
    return small_group_fit(case, warm)


@pytest.mark.parametrize("case,factor", WARM_AT_OPTIMUM,
                         ids=lambda v: f"{v[0]}-at-{v[1]:g}" if isinstance(v, tuple) else None)
def test_a_start_at_the_fits_own_point_returns_it(case, factor):
    cold = warm_case_fit(case)
    assert cold["converged"] is True
    warm = warm_case_fit(case, (cold["beta"], restart_sds(cold, factor), None))
    assert math.isfinite(warm["loglik"])
    if factor == 1.0:
        assert warm["converged"] is True and not causes(warm)
        assert warm["loglik"] >= cold["loglik"] - 1e-6
    elif warm["converged"]:
        assert warm["loglik"] >= cold["loglik"] - 1e-6
    else:
        assert causes(warm)
