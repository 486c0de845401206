"""Binary GLMMs whose groups hold 3 to 5 rows: most levels' responses are all 0 or all 1, and the
likelihood of a variance can have more than one maximum. A fit reported converged is at least as
high as the best of: the cold fit of the build before the round that moved the rising-variance
restarts (where an independent evaluation at its point agrees), the engine's own fits started
from its point with the standard deviations 5 and 25 times larger, and glmmTMB's fits (lme4's
for the 5-node logit designs) from its default start and multiples of that point (where the
peer's objective at the point agrees). The same data in another row order ends at the same point
with the same verdict.

A family drawn afresh from the same generator (glmm_tiny_groups_fresh) is held the same way: to
the cold fit of the build before the round and to glmmTMB's fit from its default start (lme4's
for the 5-node logit designs), where an independent evaluation agrees at either the old point or
the peer's own; with one grouping also to the engine's own restarts."""
import math

import numpy as np
import pytest

from veltra import _native
from tiny_groups import DESIGNS, FRESH, designs_of, read_csv, tiny_group_fit


def number(text):
    return math.nan if text.strip() in ("NA", "NaN", "") else float(text)


def sds(r):
    return [max(v[0], 0.0) ** 0.5 if v[0] == v[0] else math.nan for v in r["varcorr"]]


def restarts(fit, again):
    """The log-likelihoods of the converged fits `again(warm)` started from `fit`'s point with its
    standard deviations (floored at 0.1) 5 and 25 times larger."""
    out = []
    for factor in (5.0, 25.0):
        warm = again((fit["beta"], [factor * max(s, 0.1) if s == s else factor for s in sds(fit)],
                      None))
        if warm["converged"]:
            out.append(warm["loglik"])
    return out


# The cold points of 9bf1731 (tests/reference/glmm_tiny_groups_points.py) and the independent
# evaluation there, and the peer's fits from multiples of those points
# (tests/reference/glmm_tiny_groups.R).
OLD = {int(r["design"]): r for r in read_csv("old_points.csv")}
PEER = {int(r["design"]): r for r in read_csv("peer.csv")}
# The same for the fresh family, whose peer fit is the one from the default start, with the
# independent evaluation at that fit's point.
FRESH_OLD = {int(r["design"]): r for r in read_csv("old_points.csv", FRESH)}
FRESH_PEER = {int(r["design"]): r for r in read_csv("peer.csv", FRESH)}
FRESH_AT_PEER = {int(r["design"]): number(r["at_peer"]) for r in read_csv("peer_points.csv", FRESH)}


def reference(design, olds=OLD, peers=PEER, at_peer=None):
    """The points a converged fit of the design is held to, besides its own restarts: the old
    cold fit where the independent evaluation agrees there, and the peer's best where its
    objective at the old point agrees with the old fit (or, given `at_peer`, where the
    independent evaluation at the peer's point agrees with the peer)."""
    old, peer = olds[design], peers[design]
    out = []
    if old["converged"] == "1" and abs(number(old["at_point"]) - number(old["loglik"])) <= 1e-6:
        out.append(number(old["loglik"]))
    if abs(number(peer["at_point"]) - number(old["loglik"])) <= 1e-4 or (
            at_peer is not None and abs(at_peer[design] - number(peer["best"])) <= 1e-4):
        out.append(number(peer["best"]))
    return [v for v in out if math.isfinite(v)]


def test_the_references_agree_where_they_are_used():
    old = [k for k in OLD if OLD[k]["converged"] == "1"]
    checked = [k for k in old if math.isfinite(number(OLD[k]["at_point"]))]
    agree = [k for k in checked
             if abs(number(OLD[k]["at_point"]) - number(OLD[k]["loglik"])) <= 1e-6]
    assert len(DESIGNS) >= 600 and len(agree) >= 0.9 * len(old)
    peers = [k for k in PEER if math.isfinite(number(PEER[k]["at_point"]))]
    assert len(peers) >= 300


# Converged below the reference on 47ca911 (the fit, the reference, where it comes from: the
# build before the round, the engine's own restart 5 or 25 times out, glmmTMB). The 5-node
# designs 562, 589 and 599-603 reach it since fits of one effect a group restart as 9bf1731 ran
# them (5 and 25 times out, plain steps, run to their end) instead of once 25 times out on their
# own scale, stopped where it comes back; 211 and 471 reach 9bf1731's point and sit below a
# further restart of their own from there; 604's screen restarts nothing. 605 is reached by a
# search of the profile over the standard deviation from 5 times out. Six fits of one grouping
# are left below, five crossed.
BELOW = {
    162: "logit: -12.481309, restart 5x -12.461797",
    211: "probit, 5 nodes: -8.518140, restart 5x from there -7.950411",
    285: "logit, crossed: -17.489182, restart 5x -16.990025",
    296: "cloglog, crossed: -11.195918, glmmTMB -9.551134",
    420: "logit, crossed: -22.424233, restart 25x -21.038968",
    471: "logit, 5 nodes: -11.403750 (9bf1731's point), restart 25x from there -11.322609",
    539: "cloglog, crossed: -15.214549, restart 25x -14.029646",
    604: "cloglog, 5 nodes: -25.777773, 9bf1731 -25.147682",
    605: "cloglog: -7.843803, restart 5x -6.149863 (9bf1731's point)",
    606: "logit, every level at one end: -6.276793, restart 5x -6.265669 (glmmTMB's point)",
    608: "cloglog, crossed: -7.851793 on the boundary, restart 5x -7.829252 inside",
}


@pytest.mark.parametrize("design", [
    pytest.param(k, marks=pytest.mark.xfail(strict=True, reason=BELOW[k]))
    if k in BELOW else k for k in sorted(DESIGNS)])
def test_tiny_group_fits_reach_the_reference(design):
    r = tiny_group_fit(design)
    if not r["converged"]:
        # A failure names its cause; data that the fixed effects separate are said to be so.
        assert [n for n in r["notes"] if n["kind"] in ("failure_cause", "separated")]
        return
    assert math.isfinite(r["loglik"])
    best = max(reference(design) + restarts(r, lambda warm: tiny_group_fit(design, warm)),
               default=-math.inf)
    assert r["loglik"] >= best - 1e-4


# The same data with its rows permuted: the same point and the same verdict. 607 (cloglog, 5
# nodes): its 5-node profile peaks at a standard deviation of 160.3 (-11.088884; the 5-node rule
# of tests/reference/glmm_far_offset.py, the fixed effects searched at each standard deviation,
# falls to -11.24 at 200 and -12.06 at 1,000). In one order three rounds of restarts 5 times out
# reach that point, in the other they take another path to 112.8 (-11.338503), and both fits
# stop at the round limit and report a likelihood that keeps rising. With more rounds the first
# order's next restarts come back and it ends converged at -11.088884 (2.2 times the
# evaluations), the other's fourth round reaches -11.225152 at 155.4 (another basin of the fixed
# effects) and ends converged there (4.6 times). 608 (cloglog, crossed) at -7.851793 on the
# boundary in one order and at -7.829252 inside in the other. With them, every tenth design of
# the family.
ROW_ORDER = [(607, 8), (608, 27)] + [(k, k) for k in range(0, 600, 10)]
ORDER_CHANGES = {607, 608}


@pytest.mark.parametrize("design,seed", [
    pytest.param(k, s, marks=pytest.mark.xfail(strict=True, reason="another verdict"))
    if k in ORDER_CHANGES else (k, s) for k, s in ROW_ORDER])
def test_row_order_keeps_the_point_and_its_verdict(design, seed):
    order = np.random.default_rng(seed).permutation(len(DESIGNS[design])).tolist()
    a, b = tiny_group_fit(design), tiny_group_fit(design, order=order)
    assert (a["converged"], a["boundary"]) == (b["converged"], b["boundary"])
    assert a["loglik"] == pytest.approx(b["loglik"], abs=1e-6)


def test_the_fresh_references_agree_where_they_are_used():
    # The independent evaluation agrees with the peer at the peer's own point wherever it is
    # finite there, and with the old build at its point for nearly every converged old fit.
    fresh = designs_of(FRESH)
    peers = [k for k in fresh if math.isfinite(number(FRESH_PEER[k]["best"]))
             and math.isfinite(FRESH_AT_PEER[k])]
    assert len(peers) >= 100
    assert all(abs(FRESH_AT_PEER[k] - number(FRESH_PEER[k]["best"])) <= 1e-4 for k in peers)
    old = [k for k in fresh if FRESH_OLD[k]["converged"] == "1"]
    agree = [k for k in old
             if abs(number(FRESH_OLD[k]["at_point"]) - number(FRESH_OLD[k]["loglik"])) <= 1e-6]
    assert len(agree) >= 0.9 * len(old)


@pytest.mark.parametrize("design", sorted(designs_of(FRESH)))
def test_fresh_tiny_group_fits_reach_the_reference(design):
    r = tiny_group_fit(design, family=FRESH)
    if not r["converged"]:
        assert [n for n in r["notes"] if n["kind"] in ("failure_cause", "separated")]
        return
    assert math.isfinite(r["loglik"])
    held = reference(design, FRESH_OLD, FRESH_PEER, FRESH_AT_PEER)
    if designs_of(FRESH)[design][0]["kind"] != "crossed":
        held += restarts(r, lambda warm: tiny_group_fit(design, warm, family=FRESH))
    assert r["loglik"] >= max(held, default=-math.inf) - 1e-4


# One random effect by Laplace, where a round of restarts reached a higher point: the restarts
# further out from that point run only where the look from it falls. Rows: the design, its
# verdict, its log-likelihood, and a bound on its evaluations halfway between those with the
# restarts run blindly (689, 673, 451, 504, 195, 1,283, 702) and without them (121, 158, 96, 100,
# 82, 641, 445). 488 rose from its variance at 0 to a standard deviation of 26 (-3.80 against
# -4.42 settled). 47's look fell: its restarts further out came back and the look's point
# reached a higher optimum. 73's look fell after each round and its restarts went on rising to
# the variance's limit.
LOOK_BEFORE_ROUNDS = [
    (488, True, -3.800412068, 405),
    (56, True, -5.971258842, 415),
    (182, True, -6.433498753, 273),
    (280, True, -20.475435129, 302),
    (289, True, -11.244804094, 138),
    (9, True, -6.230344758, 962),
    (47, True, -20.054746939, 573),
    (73, False, -6.717056663, None),
]


@pytest.mark.parametrize("design,converged,loglik,evaluations", LOOK_BEFORE_ROUNDS)
def test_restarts_after_a_round_run_where_the_look_falls(design, converged, loglik, evaluations):
    r = tiny_group_fit(design)
    assert r["converged"] is converged
    assert r["loglik"] == pytest.approx(loglik, abs=1e-8)
    if converged:
        assert r["boundary"] == "interior"
        assert r["n_eval"] <= evaluations
    else:
        assert [n for n in r["notes"] if "keeps rising" in n.get("detail", "")]
