"""compare and compare_fits at any column units and any factor width, against R
(tests/reference/compare_units.R and its outputs): the test, statistic and df of a comparison do
not depend on the units of a column, on the number of a factor's levels or on names that extend
one another, and compare_fits on the stored fits gives compare's own test."""

import csv
import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import REFERENCE_DIR

FOLDER = os.path.join(REFERENCE_DIR, "compare_units")


def stored(fit, formula, family, link, **overrides):
    """The 22-key stored form of a fit dictionary."""
    ds = fit["design_summary"]
    m = {
        "formula": formula, "family": family, "link": link, "loglik": fit["loglik"],
        "df": fit["df"], "nobs": fit["nobs"], "reml": fit["reml"], "objective": fit["objective"],
        "objective_nodes": fit["objective_nodes"], "converged": fit["converged"],
        "varcorr": fit["varcorr"], "re_groups": fit["re_groups"], "y": fit["y"],
        "weights": fit["weights"], "offset": fit["offset"], "dispersion_held": None,
        "design_summary": None if ds is None else (ds["counts"], ds["s"], ds["c"]),
        "rss": fit["rss"], "coef_names": fit["names"], "coef": fit["beta"], "vcov": fit["vcov"],
        "aliased": fit["aliased"],
    }
    m.update(overrides)
    return m


def compare_and_stored(f0, f1, numeric, factors, family, link):
    r = _native.compare(f0, f1, numeric, factors, family, link, 1, None, None, None, None)
    out = _native.compare_fits(stored(r["fit0"], f0, family, link),
                               stored(r["fit1"], f1, family, link), None, None)
    return r, out


KEYS = ("test", "statistic", "df")

# --- 1. the Wald F keeps every direction the fit keeps, at any units ----------------------------


def _gamma_units_data(scale):
    rng = np.random.default_rng(5)
    n = 160
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    f = rng.integers(0, 3, n)
    y = rng.gamma(3.0, np.exp(0.3 + 0.5 * x - 0.3 * z + np.array([0, .4, -.3])[f]) / 3.0)
    return ({"y": y.tolist(), "x": (x * scale).tolist(), "z": z.tolist()},
            {"f": (["A", "B", "C"], f.tolist())})


# (family, link, scale): the reproducers lost one direction of five at 1e-7, three at 1e-8 and
# two at 1e9 (9bf1731 already one at 1e5). car gives 11.893060 on 5 df for the Gamma pair at
# every scale.
@pytest.mark.parametrize("family, link", [("gamma", "log"), ("inversegaussian", "log")])
@pytest.mark.parametrize("scale", [1e5, 1e-6, 1e-7, 1e-8, 1e9, 1e-12, 1e12])
def test_wald_f_tests_every_kept_direction_at_any_units(family, link, scale):
    base, _ = compare_and_stored("y ~ x", "y ~ x * f + z", *_gamma_units_data(1.0), family, link)
    r, out = compare_and_stored("y ~ x", "y ~ x * f + z", *_gamma_units_data(scale), family, link)
    assert base["df"] == 5.0 and base["test"] == "f"
    if family == "gamma":
        assert base["statistic"] == pytest.approx(11.893060, abs=5e-7)
    for c in (r, out):
        assert (c["test"], c["df"]) == ("f", 5.0)
        assert c["statistic"] == pytest.approx(base["statistic"], rel=1e-6)
        assert c["notes"] == []


# A stored fit whose coefficient is given in other units (the coefficient times s, its row and
# column of vcov times s): the same test. 1e12 once left 1 df of 3.
@pytest.mark.parametrize("scale", [1e-12, 1e-6, 1e6, 1e12])
def test_compare_fits_tests_every_direction_of_a_rescaled_coefficient(scale):
    r, _ = compare_and_stored("y ~ x", "y ~ x + f + z", *_gamma_units_data(1.0), "gamma", "log")
    m0 = stored(r["fit0"], "y ~ x", "gamma", "log")
    m1 = stored(r["fit1"], "y ~ x + f + z", "gamma", "log")
    j = m1["coef_names"].index("z")
    m1["coef"] = [b * scale if i == j else b for i, b in enumerate(m1["coef"])]
    m1["vcov"] = [[v * (scale if a == j else 1.0) * (scale if b == j else 1.0)
                   for b, v in enumerate(row)] for a, row in enumerate(m1["vcov"])]
    out = _native.compare_fits(m0, m1, None, None)
    assert (out["test"], out["df"]) == ("f", 3.0)
    assert out["statistic"] == pytest.approx(r["statistic"], rel=1e-9)


# --- 2. names read by term and level at any width -----------------------------------------------


def _prefix_factor_data(levels):
    """Gamma data with a factor g1 of `levels` levels q0, q1, ... beside a factor g of q0, q1."""
    rng = np.random.default_rng(1)
    n = 300
    g1 = rng.integers(0, levels, n)
    g = rng.integers(0, 2, n)
    x = rng.normal(size=n)
    y = rng.gamma(5.0, np.exp(0.3 + 0.3 * x + rng.normal(0, .3, levels)[g1] + 0.2 * g) / 5.0)
    return ({"y": y.tolist(), "x": x.tolist()},
            {"g1": ([f"q{i}" for i in range(levels)], g1.tolist()), "g": (["q0", "q1"], g.tolist())})


# 18 levels and more once sent compare_fits to the likelihood ratio with "The Wald F cannot be
# formed" where compare gives F 12.8483 on 18 df (17 levels and fewer were read).
@pytest.mark.parametrize("levels", [17, 18, 33, 60])
@pytest.mark.parametrize("f0, f1", [("y ~ x", "y ~ x + g1 + g"), ("y ~ x + g", "y ~ x + g1 + g"),
                                    ("y ~ x + g1", "y ~ x + g1 + g"), ("y ~ x", "y ~ x * g + g1")])
def test_compare_fits_reads_wide_factors_whose_names_extend_one_another(levels, f0, f1):
    r, out = compare_and_stored(f0, f1, *_prefix_factor_data(levels), "gamma", "log")
    assert r["test"] == "f"
    if (f0, f1, levels) == ("y ~ x", "y ~ x + g1 + g", 18):
        assert r["statistic"] == pytest.approx(12.8483, abs=5e-5) and r["df"] == 18.0
    assert [out[k] for k in KEYS + ("p_value", "notes")] == [r[k] for k in KEYS + ("p_value", "notes")]


# --- the seeded family against R ------------------------------------------------------------------


def _results():
    with open(os.path.join(FOLDER, "results.csv")) as f:
        return list(csv.DictReader(f))


RESULTS = _results()
SCALES = [1e-12, 1e-6, 1.0, 1e6, 1e12]

# Every name renamed so that names extend one another and two columns share a name: x -> q,
# z -> q1, g1 -> gq with levels 0 .. L-1 (its column "gq1" is also g's column "gq1"), s -> qs.
PLAIN = dict(y="y", x="x", z="z", g="g", g1="g1", s="s")
RENAMED = dict(y="y", x="q", z="q1", g="g", g1="gq", s="qs")


def _formulas(names, mixed):
    f0 = f"{names['y']} ~ {names['x']} + {names['g']}"
    f1 = f"{names['y']} ~ {names['x']} * {names['g']} + {names['g1']} + {names['z']}"
    if mixed:
        f0 += f" + (1 | {names['s']})"
        f1 += f" + (1 | {names['s']})"
    return f0, f1


def _family_data(row, names, scale):
    with open(os.path.join(FOLDER, row["key"] + ".csv")) as f:
        rows = list(csv.DictReader(f))
    levels = int(row["levels"])
    numeric = {names["y"]: [float(r["y"]) for r in rows],
               names["x"]: [float(r["x"]) * scale for r in rows],
               names["z"]: [float(r["z"]) for r in rows]}
    g1_levels = ([f"q{i}" for i in range(levels)] if names is PLAIN
                 else [str(i) for i in range(levels)])
    factors = {names["g"]: (["q0", "q1"], [int(r["g"]) for r in rows]),
               names["g1"]: (g1_levels, [int(r["g1"]) for r in rows]),
               names["s"]: ([str(i) for i in range(20)], [int(r["s"]) for r in rows])}
    return numeric, factors


_BASE = {}


def _base(row):
    """compare on the plain names at x's own units (shared by the rows of one design)."""
    if row["key"] not in _BASE:
        f0, f1 = _formulas(PLAIN, row["mixed"] == "1")
        _BASE[row["key"]] = _native.compare(f0, f1, *_family_data(row, PLAIN, 1.0), row["family"],
                                            row["link"], 1, None, None, None, None)
    return _BASE[row["key"]]


# R's statistic is matched to 1e-6 relative for least squares and the Wald F (two fits of one
# design), to 1e-5 for likelihood ratios of GLMs and 2e-4 for mixed models (two optimisers'
# optima); across units and names the engine's own statistic moves by at most 1e-6.
@pytest.mark.parametrize("names", [PLAIN, RENAMED], ids=["plain", "renamed"])
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("row", RESULTS, ids=[r["key"] for r in RESULTS])
def test_compare_and_compare_fits_match_r_at_any_units_and_names(row, scale, names):
    mixed = row["mixed"] == "1"
    f0, f1 = _formulas(names, mixed)
    numeric, factors = _family_data(row, names, scale)
    r, out = compare_and_stored(f0, f1, numeric, factors, row["family"], row["link"])
    expected = float(row["statistic"])
    rel = 2e-4 if mixed else 1e-6 if row["test"] == "f" else 1e-5
    assert (r["test"], r["df"]) == (row["test"], float(row["df"]))
    assert r["statistic"] == pytest.approx(expected, rel=rel)
    assert r["statistic"] == pytest.approx(_base(row)["statistic"], rel=1e-6)
    assert [out[k] for k in KEYS] == [r[k] for k in KEYS]
