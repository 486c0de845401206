"""Least squares and log-link GLMs with a few rows weighted 1e20..1e60 above the rest, against the
150-digit closed forms of tests/reference/ls_heavy_rows_exact.py.

The heavy rows of one factor level fix the level's mean and the slope; the light rows fix the
rest. A rounding remainder of a heavy row carried into the triangle at the heavy rows' scale stood
there for a direction of the light rows: the fits said "converged" with SE(x) 22246.9 for
0.108234 (weights 1e45), and the per-term rows and the comparison's F of a model with one heavy
row lagged its t^2 (0.87, 1.13, 0 for 1.034). Every converged fit is at the reference; a fit that
is not says why.

Heavy rows that repeat one row on each of two levels of a factor fix two combinations of the
intercept, the levels' columns and x, and fit exactly: rotated one by one, every copy after the
second left the rounding of its response, at the heavy rows' scale, in the residual sum of squares
(SE(x) 40.5 for 0.511 at weight 1e37, 0.796 for 0.232 at 5e34).
"""
import csv
import math
import os

import pytest

from veltra import _native
from conftest import REFERENCE_DIR

FOLDER = os.path.join(REFERENCE_DIR, "ls_heavy_rows")


def _read():
    data = {}
    with open(os.path.join(FOLDER, "data.csv")) as f:
        for row in csv.DictReader(f):
            data.setdefault(row["design"], []).append(row)
    exact = {}
    with open(os.path.join(FOLDER, "exact.csv")) as f:
        for row in csv.DictReader(f):
            exact[row["case"]] = {k: [float(v) for v in row[k].split()]
                                  for k in ("beta", "se", "term_f")}
    return data, exact


DATA, EXACT = _read()
LEVEL = DATA["level"]
SINGLE = DATA["single"]
LEVELS = ["a", "b", "c"]


def causes(r):
    return [nt["detail"] for nt in r["notes"] if nt["kind"] == "failure_cause"]


def at_reference_or_failed(r, ref, rel):
    if r["converged"]:
        assert causes(r) == []
        assert r["se"] == pytest.approx(ref["se"], rel=rel)
        # The intercept and the level's coefficient are each 1e-4 of their own standard errors
        # away from the truth at weights 1e20: compare on that scale.
        for b, b_ref, se in zip(r["beta"], ref["beta"], ref["se"]):
            assert b == pytest.approx(b_ref, rel=rel, abs=1e-6 * se)
    else:
        assert causes(r) != [], r["notes"]


def level_fit(weight, k, response="y", family="gaussian", link="identity"):
    w = [1.0] * 60
    for i in range(20, 20 + k):
        w[i] = weight
    numeric = {"y": [float(row[response]) for row in LEVEL], "x": [float(row["x"]) for row in LEVEL]}
    factors = {"f": (LEVELS, [int(row["f"]) for row in LEVEL])}
    return _native.fit("y ~ x + f", numeric, factors, family, link, "hessian", 1, None, w, None,
                       None, True, None)


@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("weight", ["1e20", "1e30", "1e45", "1e60"])
def test_heavy_rows_of_one_level(k, weight):
    r = level_fit(float(weight), k)
    at_reference_or_failed(r, EXACT["level_k%d_w%s" % (k, weight)], rel=1e-7)


# The same rows under a Poisson and a Gamma log-link fit: SE(x) 2.3e-17 for 7.7e-31 and 5.4e12
# for 0.0713 came from the same triangle.
@pytest.mark.parametrize("family", ["poisson", "gamma"])
@pytest.mark.parametrize("weight", ["1e20", "1e60"])
def test_log_link_glm_with_heavy_rows_of_one_level(family, weight):
    r = level_fit(float(weight), 5, response="y_" + family, family=family, link="log")
    at_reference_or_failed(r, EXACT["glm_%s_w%s" % (family, weight)], rel=1e-6)


def single_data():
    numeric = {k: [float(row[k]) for row in SINGLE] for k in ("y", "x0", "x1")}
    factors = {"f": (["0", "1", "2"], [int(row["f"]) for row in SINGLE])}
    return numeric, factors


# Row 0 alone at weight W: the fit's t^2 of x0, the type II and III rows of every term and the
# comparison's F (live and from stored fits) are the F of the residual sums of squares.
@pytest.mark.parametrize("weight", ["1e20", "1e31", "1e33", "1e60"])
def test_one_heavy_row_tables_and_comparison(weight):
    numeric, factors = single_data()
    w = [1.0] * 12
    w[0] = float(weight)
    ref = EXACT["single_w" + weight]
    f_f, f_x1, f_x0 = ref["term_f"]
    r = _native.fit("y ~ f + x1 + x0", numeric, factors, "gaussian", "identity", "hessian", 1, None,
                    w, None, None, True, None)
    at_reference_or_failed(r, ref, rel=1e-7)
    if not r["converged"]:
        return
    assert (r["beta"][-1] / r["se"][-1]) ** 2 == pytest.approx(f_x0, rel=1e-7)
    for table in ("term_table_type3", "term_table_type2"):
        t = r[table]
        stats = dict(zip(t["label"], t["statistic"]))
        assert [stats["f"], stats["x1"], stats["x0"]] == pytest.approx([f_f, f_x1, f_x0], rel=1e-7)
    c = _native.compare("y ~ f + x1", "y ~ f + x1 + x0", numeric, factors, "gaussian", "identity", 1,
                        w, None, None, None)
    assert c["statistic"] == pytest.approx(f_x0, rel=1e-7)


PAIRS = sorted(name for name in DATA if name.startswith("pair_") and name != "pair_line")


def pair_fit(name):
    rows = DATA[name]
    levels = sorted({int(row["f"]) for row in rows})
    numeric = {"y": [float(row["y"]) for row in rows], "x": [float(row["x"]) for row in rows]}
    factors = {"A": ([chr(97 + lev) for lev in levels], [int(row["f"]) for row in rows])}
    return _native.fit("y ~ x + A", numeric, factors, "gaussian", "identity", "hessian", 1, None,
                       [float(row["w"]) for row in rows], None, None, True, None)


# Levels 3 to 6, 2 to 6 heavy rows at 1e20..1e37 (one weight, or weights within 10% of it, or
# one x on both levels), and 40 heavy rows at 2.3e28 (a band too large for the search for repeats
# that the first pass makes, whose rounding sends the fit to the second): every fit converges at
# the reference.
@pytest.mark.parametrize("name", PAIRS)
def test_repeated_heavy_rows_on_two_levels(name):
    r = pair_fit(name)
    assert r["converged"], r["notes"]
    at_reference_or_failed(r, EXACT[name], rel=1e-7)


# Three different heavy rows on one exact line beside the repeated ones, at 1e37: their
# residuals are 0 in exact arithmetic and the rounding of the standardized design's entries
# at that weight; the fit says so rather than report a residual variance hundreds of times the
# true one (old builds: SE(x) 3.4e-14 for 2.8e-18, the others in step).
def test_heavy_rows_on_a_line_beyond_the_doubles():
    r = pair_fit("pair_line")
    assert not r["converged"]
    assert any("not settled" in c for c in causes(r)), r["notes"]
    assert r["beta"] == pytest.approx(EXACT["pair_line"]["beta"], rel=1e-7, abs=1e-12)
