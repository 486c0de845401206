"""compare_fits on stored fits that code a factor differently (another reference level, levels no
row has) and on REML least-squares fits at a far covariate origin, against R
(tests/reference/compare_stored_coding.R and its outputs)."""

import csv
import os

import pytest

from veltra import _native

from test_compare import stored
from conftest import REFERENCE_DIR

FOLDER = os.path.join(REFERENCE_DIR, "compare_stored_coding")


def _csv(name):
    with open(os.path.join(FOLDER, name)) as f:
        return list(csv.DictReader(f))


def fit_stored(formula, numeric, factors, family="gaussian", link="identity", reml=None):
    r = _native.fit(formula, numeric, factors, family, link, "hessian", 1, None, None, None, None,
                    False, reml)
    return stored(r, formula, family, link)


def factor(levels, labels):
    return (levels, [levels.index(v) for v in labels])


# --- 1. a factor coded from another reference level, or with levels no row has -----------------

Y = [1.2, 0.7, 2.9, 1.1, 3.8, 2.2, 1.9, 0.4, 3.1, 2.6, 1.5, 2.8]
X = [0.1, 0.5, 0.9, 1.3, 1.7, 2.1, 2.5, 2.9, 3.3, 3.7, 4.1, 4.5]
Z = [0.3, -1.2, 0.8, 0.1, -0.5, 1.4, -0.9, 0.6, 0.2, -0.3, 1.1, -0.7]
LABELS = ["a", "b", "c"] * 4


def _reproducer_pair(levels0, levels1=("a", "b", "c")):
    numeric = {"y": Y, "x": X, "z": Z}
    m0 = fit_stored("y ~ x + f", numeric, {"f": factor(list(levels0), LABELS)})
    m1 = fit_stored("y ~ x + f + z", numeric, {"f": factor(list(levels1), LABELS)})
    return m0, m1


# R: anova(lm(y ~ x + relevel(f, "b")), lm(y ~ x + f + z)), F 0.5867 on 1 and 7 df, p 0.4687.
# Since the stored fits' columns were read by level, each of these was refused ("give the factor
# f a level the second model's do not").
@pytest.mark.parametrize("levels0, levels1", [
    (["b", "a", "c"], ["a", "b", "c"]),            # relevel(f, "b")
    (["c", "b", "a"], ["b", "a", "c"]),            # both from other levels than the first
    (["a", "b", "c", "d", "e"], ["a", "b", "c"]),  # two levels no row has (aliased columns)
    (["d", "b", "a", "c", "e"], ["a", "b", "c"]),  # ... the reference among them
])
@pytest.mark.parametrize("swap", [False, True], ids=["smaller_first", "larger_first"])
def test_reproducer_coded_from_other_levels_gives_r_statistic(levels0, levels1, swap):
    ref = _csv("reproducer.csv")[0]
    m0, m1 = _reproducer_pair(levels0, levels1)
    out = _native.compare_fits(*((m1, m0) if swap else (m0, m1)), None, None)
    assert (out["test"], out["df"]) == ("f", float(ref["df"]))
    assert out["statistic"] == pytest.approx(float(ref["statistic"]), rel=1e-9)
    assert out["p_value"] == pytest.approx(float(ref["p_value"]), rel=1e-8)


# Levels no two fits of one data set code: two levels the smaller fit estimates that the larger
# does not code at all (it leaves out one at most, its reference).
def test_two_estimated_levels_the_other_fit_lacks_are_refused():
    m0, m1 = _reproducer_pair(["a", "b", "c"])
    m0["coef_names"] = ["(Intercept)", "x", "fp", "fq"]
    with pytest.raises(ValueError, match=(
            r"StoredFit\.coef_names of the first model give the factor f two estimated levels "
            r"the second model's do not code \(\"fp\" at index 2 and \"fq\" at index 3\)")):
        _native.compare_fits(m0, m1, None, None)


RELEVEL = _csv("relevel.csv")
PAIRS = {"main": ("y ~ x + f", "y ~ x + f + z"), "interaction": ("y ~ x * f", "y ~ x * f + z")}


def _relevel_data(row):
    rows = _csv(f"relevel_{row['key']}.csv")
    levels = [f"q{i}" for i in range(int(row["levels"]))]
    numeric = {k: [float(r[k]) for r in rows] for k in ("y", "x", "z")}
    labels = [levels[int(r["f"])] for r in rows]
    releveled = ["q1"] + [v for v in levels if v != "q1"]
    return numeric, factor(levels, labels), factor(releveled, labels)


# Seeded pairs of 4 families with f of 2, 3 and 6 levels, the smaller fit coded from level q1 (R's
# relevel): R's statistic (anova of two lm fits; 2 (l1 - l0) of two glm fits; for the Gamma pair
# car's Wald F of z in the larger fit), whichever fit comes first. Each was refused before.
@pytest.mark.parametrize("swap", [False, True], ids=["smaller_first", "larger_first"])
@pytest.mark.parametrize("row", RELEVEL, ids=[f"{r['key']}_{r['pair']}" for r in RELEVEL])
def test_relevel_families_match_r(row, swap):
    numeric, plain, releveled = _relevel_data(row)
    f0, f1 = PAIRS[row["pair"]]
    fam, link = row["family"], row["link"]
    m0 = fit_stored(f0, numeric, {"f": releveled}, fam, link)
    m1 = fit_stored(f1, numeric, {"f": plain}, fam, link)
    out = _native.compare_fits(*((m1, m0) if swap else (m0, m1)), None, None)
    rel = 1e-5 if row["test"] == "lr" else 1e-6
    assert (out["test"], out["df"]) == (row["test"], float(row["df"]))
    assert out["statistic"] == pytest.approx(float(row["statistic"]), rel=rel)
    assert out["notes"] == []


# --- 2. REML least-squares fits at a far covariate origin --------------------------------------

ORIGIN = _csv("origin.csv")
ORIGINS = [0.0, 1e4, 1e5, 3e5, 1e6, 3e6]


def _origin_data(row, origin):
    rows = _csv(f"{row['key']}.csv")
    numeric = {"y": [float(r["y"]) for r in rows], "x": [float(r["x0"]) + origin for r in rows]}
    g = [int(r["g"]) for r in rows]
    return numeric, {"g": ([f"g{k}" for k in range(8)], g)}


# REML pairs y ~ x against y ~ x + (1 | g): at x's origin 1e6 the check of the stored REML
# log-likelihood against its rss refused the engine's own fit (its log-determinant of the
# stored covariance lost the digits). R's REML log-likelihoods do not depend on the origin; the
# least-squares one is matched to 1e-9 relative, the statistic to 2e-5 absolute (two optimisers'
# optima of the mixed model).
@pytest.mark.parametrize("origin", ORIGINS)
@pytest.mark.parametrize("row", ORIGIN, ids=[r["key"] for r in ORIGIN])
def test_reml_pairs_at_a_far_origin_match_r(row, origin):
    numeric, factors = _origin_data(row, origin)
    m0 = fit_stored("y ~ x", numeric, {}, reml=True)
    m1 = fit_stored("y ~ x + (1 | g)", numeric, factors, reml=True)
    out = _native.compare_fits(m0, m1, None, None)
    assert m0["loglik"] == pytest.approx(float(row["ll0"]), rel=1e-9)
    assert (out["test"], out["df"]) == ("lr", 1)
    assert out["statistic"] == pytest.approx(float(row["statistic"]), abs=2e-5)
    live = _native.compare("y ~ x", "y ~ x + (1 | g)", numeric, factors, "gaussian", "identity", 1,
                           None, None, None, None)
    assert out["statistic"] == pytest.approx(live["statistic"], abs=1e-9)


# Two REML least-squares fits with different fixed effects: the F of their residual sums of
# squares (R's anova of the two lm fits) at any origin; refused at 1e6 before.
@pytest.mark.parametrize("origin", [0.0, 1e6, 3e6])
def test_reml_least_squares_pair_at_a_far_origin_gives_r_f(origin):
    ref = _csv("origin_fixed.csv")[0]
    numeric, _ = _origin_data(ORIGIN[-1], origin)
    numeric["z"] = [((7 * i) % 11) / 11.0 for i in range(len(numeric["y"]))]
    m0 = fit_stored("y ~ x", numeric, {}, reml=True)
    m1 = fit_stored("y ~ x + z", numeric, {}, reml=True)
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["test"], out["df"]) == ("f", float(ref["df"]))
    assert out["statistic"] == pytest.approx(float(ref["statistic"]), rel=1e-8)


# The stored log-likelihood is still checked beyond the covariance's rounding: a REML fit at the
# far origin whose log-likelihood moved by 0.01 is refused.
def test_reml_loglik_off_beyond_rounding_at_a_far_origin_is_refused():
    numeric, factors = _origin_data(ORIGIN[-1], 1e6)
    m0 = fit_stored("y ~ x", numeric, {}, reml=True)
    m1 = fit_stored("y ~ x + (1 | g)", numeric, factors, reml=True)
    m0["loglik"] += 0.01
    with pytest.raises(ValueError, match=r"StoredFit\.loglik must be -?[0-9.]+ for a converged "
                                         r"least-squares fit by REML"):
        _native.compare_fits(m0, m1, None, None)


# --- 3. factor and level names that start one another ------------------------------------------

NAME_SETS = {r["set"]: r for r in _csv("names_sets.csv")}
NAME_PAIRS = {"add_b": ("A", "A + B"), "add_b_first": ("A", "B + A"), "add_a": ("B", "A + B"),
              "interaction": ("A + B", "A * B"), "b_then_ab": ("B", "B + A:B"),
              "interaction_z": ("A * B", "A * B + z"), "cells_z": ("A:B", "A:B + z"),
              "no_intercept": ("0 + A + B", "0 + A * B")}
# Each fit's levels, the smaller fit's then the larger fit's (factor(levels = ...) in
# compare_stored_coding.R; a fit codes each factor without its first level).
NAME_CODINGS = {
    "plain": (lambda l: l, lambda l: l),
    "small_relevel": (lambda l: [l[-1]] + l[:-1], lambda l: l),
    "large_relevel": (lambda l: l, lambda l: [l[-1]] + l[:-1]),
    "large_reversed": (lambda l: l, lambda l: l[::-1]),
    "both": (lambda l: l[::-1], lambda l: [l[1]] + l[:1] + l[2:]),
}
ENGINE_FAMILY = {"gaussian": "gaussian", "poisson": "poisson", "gamma": "gamma",
                 "inverse_gaussian": "inversegaussian"}


def _grouped(rows, *keys):
    out = {}
    for r in rows:
        out.setdefault(tuple(r[k] for k in keys), []).append(r)
    return out


NAMES = _grouped(_csv("names.csv"), "key", "family", "pair")


def _names_pair(row):
    s = NAME_SETS[row["set"]]
    a, b = s["a"], s["b"]
    levels = {a: s["a_levels"].split(" "), b: s["b_levels"].split(" ")}
    rows = _csv(f"names_{row['key']}.csv")
    labels = {a: [r["a"] for r in rows], b: [r["b"] for r in rows]}
    numeric = {"y": [float(r["y_" + row["family"]]) for r in rows],
               "z": [float(r["z"]) for r in rows]}
    fits = []
    for side, coding in zip(NAME_PAIRS[row["pair"]], NAME_CODINGS[row["coding"]]):
        factors = {v: factor(coding(levels[v]), labels[v]) for v in (a, b)}
        formula = "y ~ " + side.replace("A", a).replace("B", b)
        fits.append(fit_stored(formula, numeric, factors, ENGINE_FAMILY[row["family"]],
                               row["link"]))
    return fits


# Seeded pairs whose coefficient names read more than one way (f beside f1, levels "1", "10",
# "11"; a beside ab; g beside g0; f of 17 levels beside f1), each fit coding its factors from any
# level: R's statistic in every coding, whichever fit comes first, with no note (the Wald F of
# Gamma and inverse Gaussian fits does not fall back to the likelihood ratio). Such pairs were
# refused ("two estimated levels the other model's do not code") or fell back; so did Wald F
# pairs whose factors in an interaction both came from other levels (A * B against A * B + z),
# or whose interaction codes a factor in full (B against B + A:B), whose fits alias different
# cells (A:B against A:B + z), or which code a factor from another level beside one coded in full
# without an intercept (0 + A + B against 0 + A * B).
@pytest.mark.parametrize("group", NAMES.values(), ids=["_".join(k) for k in NAMES])
def test_names_that_start_one_another_match_r(group):
    for row in group:
        m0, m1 = _names_pair(row)
        rel = 1e-5 if row["test"] == "lr" else 1e-6
        for first, second in ((m0, m1), (m1, m0)):
            out = _native.compare_fits(first, second, None, None)
            where = (row["coding"], first["formula"])
            assert (out["test"], out["df"]) == (row["test"], float(row["df"])), where
            assert out["statistic"] == pytest.approx(float(row["statistic"]), rel=rel), where
            assert out["notes"] == [], where


# The issue's pair: y ~ f against y ~ f + f1 (f levels "1", "10", "11"; f1 "1", "11"), either
# fit coding f from "11" or in reverse: R's F of the least-squares fits, car's Wald F of the
# Gamma fits.
@pytest.mark.parametrize("row", _csv("names_reproducer.csv"), ids=lambda r: r["family"])
@pytest.mark.parametrize("small, large", [
    (["1", "10", "11"], ["1", "10", "11"]),
    (["11", "1", "10"], ["1", "10", "11"]),
    (["1", "10", "11"], ["11", "1", "10"]),
    (["1", "10", "11"], ["11", "10", "1"]),
])
def test_names_reproducer_gives_r_statistic(row, small, large):
    y = [2.1, 3.4, 2.8, 4.0, 3.1, 5.2, 2.2, 3.9, 4.4, 3.0, 2.6, 4.9]
    f = ["1", "10", "11"] * 4
    f1 = ["1", "1", "1", "11", "11", "11", "11", "1", "11", "1", "11", "1"]
    fam, link = row["family"], row["link"]
    m0 = fit_stored("y ~ f", {"y": y}, {"f": factor(small, f)}, fam, link)
    m1 = fit_stored("y ~ f + f1", {"y": y}, {"f": factor(large, f), "f1": factor(["1", "11"], f1)},
                    fam, link)
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["test"], out["df"], out["notes"]) == ("f", float(row["df"]), [])
    assert out["statistic"] == pytest.approx(float(row["statistic"]), rel=1e-6)


# --- 4. what the engine's own fits store -------------------------------------------------------

# y ~ x against y ~ x + (1 | g) by REML where g declares a level ("c") that no row has: the fit's
# design summary counts 0 rows for it, and the stored pair was refused for that 0. R (lm and
# lmer, which drops the empty level): 2 (l1 - l0); the exact test's p-value is the live compare's.
def test_grouping_level_without_rows_is_compared():
    ref = _csv("empty_level.csv")[0]
    numeric = {"y": Y, "x": X}
    factors = {"g": (["a", "b", "c", "d"], [0, 1, 3] * 4)}
    m0 = fit_stored("y ~ x", numeric, {}, reml=True)
    m1 = fit_stored("y ~ x + (1 | g)", numeric, factors, reml=True)
    assert m1["design_summary"][0] == [4.0, 4.0, 0.0, 4.0]
    out = _native.compare_fits(m0, m1, 1000, 1)
    live = _native.compare("y ~ x", "y ~ x + (1 | g)", numeric, factors, "gaussian", "identity", 1,
                           None, None, 1000, 1)
    assert out["test"] == "lr"
    assert out["statistic"] == pytest.approx(float(ref["statistic"]), abs=1e-6)
    assert (out["statistic"], out["p_value"]) == (live["statistic"], live["p_value"])
    # A count that is not a whole number of rows stays refused.
    counts, s, c = m1["design_summary"]
    with pytest.raises(ValueError, match=r"counts must be whole numbers of rows >= 0, got -1 at "
                                         r"index 2"):
        _native.compare_fits(m0, dict(m1, design_summary=([4.0, 5.0, -1.0, 4.0], s, c)), 1000, 1)


HEAVY = _csv("heavy_row.csv")


# REML least-squares fits with one row weighted 1e20 to 1e100: their stored covariance, rounded
# to its entries, cannot carry the eigenvalue near 1/weight that the heavy row leaves, so the
# log-likelihood is checked against what the rounding leaves of log det V. At 1e60 and 1e100
# the engine's exact log-likelihoods were refused ("StoredFit.loglik must be ..., got ..."), and
# with a covariance singular to its rounding nothing was checked. The log-likelihoods and the F
# against 300-digit arithmetic (compare_stored_heavy_row.py); a log-likelihood above what any
# covariance of those entries gives is refused.
@pytest.mark.parametrize("row", _csv("heavy_row_exact.csv"), ids=lambda r: r["weight"])
def test_reml_fits_with_a_heavy_row_are_compared(row):
    numeric = {k: [float(r[k]) for r in HEAVY] for k in ("y", "x", "z")}
    weights = [float(r["w"]) for r in HEAVY]
    weights[7] = float(row["weight"])
    fits = []
    for formula in ("y ~ x", "y ~ x + z"):
        r = _native.fit(formula, numeric, {}, "gaussian", "identity", "hessian", 1, None, weights,
                        None, None, False, True)
        fits.append(stored(r, formula))
    m0, m1 = fits
    assert m0["loglik"] == pytest.approx(float(row["ll0"]), rel=1e-10)
    assert m1["loglik"] == pytest.approx(float(row["ll1"]), rel=1e-10)
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["test"], out["df"]) == ("f", 1.0)
    assert out["statistic"] == pytest.approx(float(row["f"]), rel=1e-8)
    with pytest.raises(ValueError, match=r"^the second model's StoredFit\.loglik must be (at most )?"
                                         r"-?[0-9.]+ for a converged least-squares fit by REML"):
        _native.compare_fits(m0, dict(m1, loglik=m1["loglik"] + 200.0), None, None)
