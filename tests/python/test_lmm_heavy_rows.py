"""`y ~ x + (1 | g)` by REML with one to three rows weighted 1e4..1e20 times the rest.

The references are a 60-digit REML optimum with exact Satterthwaite df
(tests/reference/lmm_heavy_rows_exact.py, exact.csv) at every weight, and lme4/lmerTest
(tests/reference/lmm_heavy_rows.R, lme4.csv) at 1e4, where their cross-products still hold
their digits (from 1e8 their df drift, from 1e16 lme4 refuses). As the weight grows the optimum
tends to the fit through the heavy rows; the engine must follow it, estimates, variances,
log-likelihood and df alike."""

import csv
import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args

DIR = os.path.join(os.path.dirname(__file__), "..", "reference", "lmm_heavy_rows")


def _read(name):
    with open(os.path.join(DIR, name)) as f:
        return list(csv.DictReader(f))


def _designs():
    out = {}
    for row in _read("data.csv"):
        d = out.setdefault(row["case"], {"y": [], "x": [], "g": [], "w": []})
        d["y"].append(float(row["y"]))
        d["x"].append(float(row["x"]))
        d["g"].append(int(row["g"]))
        d["w"].append(float(row["w"]))
    return out


DESIGNS = _designs()
EXACT = {r["case"]: r for r in _read("exact.csv")}
LME4 = {r["case"]: r for r in _read("lme4.csv")}


def _fit_rows(y, x, g, w):
    """`y ~ x + (1 | g)` by REML with Satterthwaite df; g codes 0..G-1."""
    levels = [str(i) for i in range(max(g) + 1)]
    return _native.fit(**fit_args(formula="y ~ x + (1 | g)", numeric_columns={"y": y, "x": x},
                                  factor_columns={"g": (levels, g)}, weights=w,
                                  satterthwaite=True, reml=True))


def _fit(case):
    d = DESIGNS[case]
    return _fit_rows(d["y"], d["x"], d["g"], d["w"])


def _same_fit(a, b):
    assert a["converged"] and b["converged"]
    assert b["loglik"] == pytest.approx(a["loglik"], abs=1e-8)
    assert b["beta"] == pytest.approx(a["beta"], rel=1e-8)
    assert b["se"] == pytest.approx(a["se"], rel=1e-7)
    assert b["tau2"][0] == pytest.approx(a["tau2"][0], rel=1e-7)
    assert b["coef_df"] == pytest.approx(a["coef_df"], rel=1e-5)


def _check(r, ref, df_rtol):
    """The fit against a reference row: estimates, variances, log-likelihood and df."""
    num = {k: float(ref[k]) for k in ref if k not in ("case", "error")}
    assert r["converged"], r["notes"]
    assert r["beta"] == pytest.approx([num["beta0"], num["beta1"]], rel=1e-6, abs=1e-9)
    assert r["se"] == pytest.approx([num["se0"], num["se1"]], rel=1e-5)
    assert r["tau2"][0] == pytest.approx(num["tau2"], rel=1e-5)
    assert r["dispersion"] == pytest.approx(num["sigma2"], rel=1e-6)
    assert r["loglik"] == pytest.approx(num["loglik"], abs=1e-6)
    assert r["coef_df"] == pytest.approx([num["df0"], num["df1"]], rel=df_rtol)
    assert not r["singular"]


# Every row of exact.csv. On the cross-product route the Satterthwaite df left the optimum's
# from 1e8 (one row at 1e8: 7.397 and 47.531 for 9.320 and 49.648), the log-likelihood rose
# above the exact one from 1e12, and from 1e16 the fit "converged" at a variance of 0.
@pytest.mark.parametrize("case", sorted(EXACT))
def test_heavy_rows_at_the_exact_optimum(case):
    _check(_fit(case), EXACT[case], df_rtol=1e-4)


@pytest.mark.parametrize("case", sorted(c for c in LME4 if c.endswith("_e4")))
def test_heavy_rows_against_lmertest(case):
    assert LME4[case]["error"] == ""
    _check(_fit(case), LME4[case], df_rtol=1e-4)


def test_weight_far_past_the_rest_gives_the_fit_through_the_row():
    """At 1e20 the light rows no longer register beside the heavy one in a single sum; the fit
    is the limit the 60-digit optimum approaches from 1e12 on."""
    r = _fit("seeded_one_e20")
    limit = EXACT["seeded_one_e16"]
    assert r["beta"] == pytest.approx([float(limit["beta0"]), float(limit["beta1"])], rel=1e-7)
    assert r["tau2"][0] == pytest.approx(float(limit["tau2"]), rel=1e-6)
    assert math.isfinite(r["loglik"])


def _refit_at(case, ratio):
    d = DESIGNS[case]
    heavy = max(d["w"])
    return _fit_rows(d["y"], d["x"], d["g"], [ratio if v == heavy else v for v in d["w"]])


# Past 2^80 the light rows' variation in x falls below what the rows' rotations tell from a
# group-level column: the fit "converged" at slope 0.8247 (the limit 0.4715) at 1e25 and 1e30,
# and from 1e40 failed saying the fixed effects reproduced the response.
@pytest.mark.parametrize("ratio", [1e22, 1e25, 1e30, 1e40, 1e100])
def test_weight_past_the_rows_reach_says_so(ratio):
    r = _refit_at("seeded_one_e20", ratio)
    if ratio < 2.0 ** 80:
        limit = EXACT["seeded_one_e16"]
        assert r["converged"], r["notes"]
        assert r["beta"] == pytest.approx([float(limit["beta0"]), float(limit["beta1"])],
                                          rel=1e-7)
        return
    assert r["converged"] is False and r["boundary"] == "no_optimum"
    assert "precision_limited" in [n["kind"] for n in r["notes"]]
    cause = next(n for n in r["notes"] if n["kind"] == "failure_cause")
    assert "times above the median weight, more than 2^80" in cause["detail"], cause


@pytest.mark.parametrize("weight", [1e25, 2e25, 5e25, 1e26, 1e27, 1e30, 1e40])
def test_fit_past_the_rows_reach_reports_no_point(weight):
    """`y ~ x + (1 | g)`, ten groups of six, row 7 weighted far past 2^80: the fit fails, and
    reports no point it stopped at (every estimate, variance and the log-likelihood NaN), one
    cause and one note of each kind (where the search also ended on a deviance that is not
    finite, 39 of 100 such fits used to list the precision note twice)."""
    for seed in range(12, 32):
        rng = np.random.default_rng(seed)
        g = np.repeat(np.arange(10), 6)
        x = rng.normal(size=60)
        y = 1 + 0.5 * x + rng.normal(0, 0.7, 10)[g] + rng.normal(size=60)
        w = np.ones(60)
        w[7] = weight
        r = _fit_rows(y.tolist(), x.tolist(), g.tolist(), w.tolist())
        assert r["converged"] is False and r["boundary"] == "no_optimum"
        kinds = [n["kind"] for n in r["notes"]]
        assert kinds.count("failure_cause") == 1 and len(kinds) == len(set(kinds)), (seed, kinds)
        values = r["beta"] + r["se"] + r["coef_df"] + r["tau2"] + [r["loglik"], r["dispersion"]]
        assert all(math.isnan(v) for v in values), (seed, values)


def _order_design():
    """301 rows in 37 groups of 2 to 14 rows (more than four tiles of 64), sorted by group; the
    test weights one row 1e-3 and three rows heavy, two of them in one group."""
    rng = np.random.default_rng(90)
    sizes = rng.integers(2, 15, 37)
    sizes[-1] += 301 - sizes.sum()
    g = np.repeat(np.arange(37), sizes)
    x = rng.normal(size=301)
    y = 0.4 + 0.8 * x + rng.normal(0, 0.8, 37)[g] + rng.normal(size=301)
    return g, x, y


@pytest.mark.parametrize("weight", [7e4, 1e8, 1e12])
def test_heavy_rows_fit_does_not_depend_on_the_row_order(weight):
    """The row route rotates a tile's rows in interleaved runs and the groups in several chains:
    the same data sorted by group and shuffled give one fit (every row counted once, wherever it
    falls in a tile or a chain)."""
    g, x, y = _order_design()
    w = np.ones(301)
    w[[5, 150, 151, 290]] = [weight, weight, weight, 1e-3]
    _same_fit(*[_fit_rows(y[order].tolist(), x[order].tolist(), g[order].tolist(),
                          w[order].tolist())
                for order in (np.arange(301), np.random.default_rng(7).permutation(301))])


@pytest.mark.parametrize("weight", [7e4, 1e8, 1e12])
def test_heavy_rows_groups_of_equal_weight_share_their_rotations(weight):
    """60 groups of 6 rows with three heavy rows (two in one group): the groups of equal total
    weight enter the deviance through one factor per class. Nudging every group's weights apart
    (by at most 4e-12, so that no two groups share a class) must give the same fit."""
    rng = np.random.default_rng(61)
    g = np.repeat(np.arange(60), 6)
    x = rng.normal(size=360)
    y = 1.0 - 0.3 * x + rng.normal(0, 0.6, 60)[g] + rng.normal(size=360)
    w = np.ones(360)
    w[[7, 200, 201]] = weight
    _same_fit(*[_fit_rows(y.tolist(), x.tolist(), g.tolist(), weights.tolist())
                for weights in (w, w * (1.0 + g * 2.0 ** -44))])


# Nested, crossed, random-slope and sparse-kernel structures (one or three rows weighted 1e4 to
# 1e16, REML and ML) against an 80-digit optimum (tests/reference/lmm_heavy_structures_exact.py).
STRUCT_DIR = os.path.join(os.path.dirname(__file__), "..", "reference", "lmm_heavy_structures")


def _struct_read(name):
    with open(os.path.join(STRUCT_DIR, name)) as f:
        return list(csv.DictReader(f))


def _struct_designs():
    out = {}
    for row in _struct_read("data.csv"):
        d = out.setdefault(row["design"], {"y": [], "x": [], "a": [], "b": []})
        for k in ("y", "x"):
            d[k].append(float(row[k]))
        for k in ("a", "b"):
            d[k].append(int(row[k]))
    return out


STRUCT_DESIGNS = _struct_designs()
STRUCT_CASES = {r["case"]: r for r in _struct_read("cases.csv")}
STRUCT_EXACT = {r["case"]: r for r in _struct_read("exact.csv")}


def _struct_fit(case):
    c = STRUCT_CASES[case]
    d = STRUCT_DESIGNS[c["design"]]
    w = [1.0] * len(d["y"])
    for i in c["rows"].split(";"):
        w[int(i)] = float(c["weight"])
    factors = {"a": ([str(i) for i in range(max(d["a"]) + 1)], d["a"])}
    if "b" in c["formula"]:
        factors["b"] = ([str(i) for i in range(max(d["b"]) + 1)], d["b"])
    return _native.fit(**fit_args(formula=c["formula"], numeric_columns={"y": d["y"], "x": d["x"]},
                                  factor_columns=factors, weights=w, satterthwaite=True,
                                  reml=c["criterion"] == "reml"))


def _check_struct(r, ref, far):
    """Against the optimum: to 1e-5 and the df to 2e-4 where the weights lie at most 2^20 apart;
    beyond (far), where the deviance keeps fewer digits, the estimates to 1e-3 of their standard
    errors, standard errors and variances to 1e-3, the log-likelihood to 1e-5, the df to 1%."""
    assert r["converged"], r["notes"]
    num = {k: float(ref[k]) for k in ("beta0", "beta1", "se0", "se1", "sigma2", "loglik", "df0", "df1")}
    vc = [float(v) for v in ref["vc"].split(";")]
    got = [v for block in r["varcorr"] for v in block]
    rel, df_rel, ll = (1e-3, 1e-2, 1e-5) if far else (1e-5, 2e-4, 1e-6)
    if far:
        for j in range(2):
            assert abs(r["beta"][j] - num["beta%d" % j]) <= 1e-3 * num["se%d" % j]
    else:
        assert r["beta"] == pytest.approx([num["beta0"], num["beta1"]], rel=1e-5)
    assert r["se"] == pytest.approx([num["se0"], num["se1"]], rel=max(rel, 1e-4))
    # Two intercept terms may come in either order.
    if len(vc) == 2 and got != pytest.approx(vc, rel=max(rel, 1e-4)):
        got = got[::-1]
    assert got == pytest.approx(vc, rel=max(rel, 1e-4))
    assert r["dispersion"] == pytest.approx(num["sigma2"], rel=max(rel, 1e-5))
    assert r["loglik"] == pytest.approx(num["loglik"], abs=ll)
    assert r["coef_df"] == pytest.approx([num["df0"], num["df1"]], rel=df_rel)


# Before, every nested and crossed fit from 1e8 "converged" with df 5-34% off and variances 1e-4
# off (1e12: 2-4%, the log-likelihood 1e-3; 1e16: the variances at 0). The random-slope fits
# took the cross-product route from 1e8, their groups' slope columns taken for collinear beside
# the heavy rows (three rows at 1e8: df 29% off), and with one heavy row from 1e10.5 the
# weighted standardization put the light rows' slope column near 1e5 and the fit settled at a
# correlation of 1, its log-likelihood 20 below the optimum. Now each fit reaches the optimum, or
# fails where the deviance's measured error leaves its variances open, saying so, with no
# estimates.
@pytest.mark.parametrize("case", sorted(STRUCT_EXACT))
def test_heavy_rows_on_other_structures(case):
    r = _struct_fit(case)
    if r["converged"]:
        _check_struct(r, STRUCT_EXACT[case], float(STRUCT_CASES[case]["weight"]) > 2.0 ** 20)
        return
    assert r["boundary"] == "no_optimum"
    assert "precision_limited" in [n["kind"] for n in r["notes"]]
    causes = [n for n in r["notes"] if n["kind"] == "failure_cause"]
    assert len(causes) == 1 and "cannot be resolved" in causes[0]["detail"], causes
    kinds = [n["kind"] for n in r["notes"]]
    assert len(kinds) == len(set(kinds)), kinds
    assert all(math.isnan(v) for v in r["beta"] + [r["loglik"]])
