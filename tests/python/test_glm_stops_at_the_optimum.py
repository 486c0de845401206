"""A GLM fit that says it converged is at the optimum: its scores balance and its coefficients
are those of an independent optimum; a fit that stops anywhere else fails and says why.

References: R's glm (epsilon 1e-15, up to 1000 iterations; MASS::glm.nb) for the heavy-cell
scan and its Poisson reproducer (tests/reference/glm_heavy_cell.R), Newton's method in mpmath
on the exact likelihood for the far offsets (tests/reference/glm_far_offset_scan.py)."""
import csv
import json
import math
import os
import sys

import numpy as np
import pytest
from scipy import special

from veltra import _native

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REFERENCE)
import glm_heavy_cell_data  # noqa: E402


def fit(formula, num, fac, family, link, weights=None, offset=None):
    return _native.fit(formula, num, fac or {}, family, link, "hessian", 1, None,
                       None if weights is None else list(weights),
                       None if offset is None else list(offset), None, False, None)


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def mean_and_slope(family, link, eta):
    """mu and dmu/deta."""
    if link == "identity":
        return eta, np.ones_like(eta)
    if link == "log":
        m = np.exp(eta)
        return m, m
    if link == "logit":
        m = special.expit(eta)
        return m, m * (1 - m)
    if link == "probit":
        return special.ndtr(eta), np.exp(-eta ** 2 / 2) / math.sqrt(2 * math.pi)
    if link == "cloglog":
        return -np.expm1(-np.exp(eta)), np.exp(eta - np.exp(eta))
    if link == "inverse":
        return 1 / eta, -1 / eta ** 2
    return eta ** -0.5, -0.5 * eta ** -1.5


def variance(family, mu, theta):
    if family == "negativebinomial":
        return mu + mu ** 2 / theta
    return {"gaussian": np.ones_like(mu), "binomial": mu * (1 - mu), "poisson": mu,
            "gamma": mu ** 2, "inversegaussian": mu ** 3}[family]


def score_balance(family, link, X, y, w, beta, theta=None, offset=None):
    """max over columns of |sum of the scores| / sum of their sizes: 0 at the optimum, 1 where
    every row pulls one way."""
    eta = X @ np.asarray(beta) + (0 if offset is None else np.asarray(offset))
    mu, d = mean_and_slope(family, link, eta)
    s = w * (y - mu) * d / variance(family, mu, theta)
    t = X * s[:, None]
    size = np.abs(t).sum(0)
    # A column whose every term is 0 (its rows fitted exactly) is balanced.
    return float(np.max(np.where(size > 0, np.abs(t.sum(0)) / np.where(size > 0, size, 1), 0)))


# ------------------------------------------------------------------ heavy rows in one cell

def heavy_cell_reference():
    with open(os.path.join(REFERENCE, "glm_heavy_cell", "optima.csv")) as f:
        return {r["case"]: r for r in csv.DictReader(f)}


HEAVY_REF = heavy_cell_reference()
HEAVY_CASES = list(glm_heavy_cell_data.cases())


def heavy_cell_fit(family, link, y, A, B, x, w):
    fac = {"A": (["a0", "a1", "a2"], [int(v) for v in A]), "B": (["b0", "b1"], [int(v) for v in B])}
    return fit("y ~ A * B + x", {"y": list(map(float, y)), "x": list(map(float, x))}, fac,
               family, link, weights=w)


def heavy_cell_design(A, B, x):
    a1, a2, b1 = (A == 1) * 1.0, (A == 2) * 1.0, (B == 1) * 1.0
    return np.column_stack([np.ones(len(x)), a1, a2, b1, x, a1 * b1, a2 * b1])


def check_heavy_cell(case, family, link, y, A, B, x, w):
    r = heavy_cell_fit(family, link, y, A, B, x, w)
    ref = HEAVY_REF[case]
    if not r["converged"]:
        # A failure says why; a separated cell shows its coefficients running off.
        assert r.get("separated") or causes(r), (case, r["notes"])
        return "failed"
    assert all(math.isfinite(v) for v in r["beta"] + r["se"] + [r["loglik"]]), case
    X = heavy_cell_design(A, B, x)
    # The negative binomial reports its shape as the dispersion.
    theta = r["dispersion"] if family == "negativebinomial" else None
    bal = score_balance(family, link, X, y, w, r["beta"], theta)
    assert bal < 1e-8, (case, bal)
    if ref["balance"] != "NA" and float(ref["balance"]) < 1e-8 and family != "negativebinomial":
        rb = [float(ref[f"b{j}"]) for j in range(1, 8)]
        assert r["beta"] == pytest.approx(rb, rel=1e-6, abs=1e-7), case
        # R's Gamma and inverse Gaussian logLik take the dispersion as deviance / n, not at its
        # maximum: the coefficients say where the fit is.
        # (and only where glm says its deviance settled).
        if family in ("gaussian", "binomial", "poisson") and ref["converged"] == "TRUE":
            assert r["loglik"] == pytest.approx(float(ref["loglik"]), rel=1e-10, abs=1e-8), case
    return "converged"


# Poisson y ~ A * B + x, three rows of one cell weighted 1e4: "converged" with no note at
# log-likelihood -47918.7894, 0.22 below R's optimum, its scores unbalanced.
def test_poisson_heavy_cell_reproducer_reaches_r_optimum():
    case = HEAVY_CASES[0]
    assert case[0] == "poisson_225"
    assert check_heavy_cell(*case) == "converged"


# Every family, 1, 3 or 5 rows of one cell weighted 1e3 .. 1e6: a converged fit is R's
# optimum, its scores balanced to 1e-8.
@pytest.mark.parametrize("family_link", sorted({(c[1], c[2]) for c in HEAVY_CASES[1:]}),
                         ids=lambda fl: "_".join(fl))
def test_heavy_cell_scan(family_link):
    for case in HEAVY_CASES[1:]:
        if (case[1], case[2]) == family_link:
            check_heavy_cell(*case)


# ------------------------------------------------------------------ one row offset far out

def far_offset_reference():
    with open(os.path.join(REFERENCE, "glm_far_offset_scan", "optima.json")) as f:
        return {c["key"]: c for c in json.load(f)}


FAR = far_offset_reference()
# Links whose exponential is held to eta in [-700, 700].
CLAMPED_LINKS = {"log", "cloglog"}


def far_offset_fit(c):
    num = {"y": c["y"], "x": c["x"]}
    if c["x2"] is not None:
        num["x2"] = c["x2"]
    fac = {"g": ([f"g{k}" for k in range(max(c["g"]) + 1)], c["g"])} if c["g"] is not None else {}
    return fit(c["design"], num, fac, c["family"], c["link"], offset=c["offset"])


def check_far_offset(c):  # the seeded scan is test_glm_far_offset_scan.py
    r = far_offset_fit(c)
    o = c["optimum"]
    reachable = o is not None and (c["link"] not in CLAMPED_LINKS or
                                   (o["eta_min"] >= -700.0 and o["eta_max"] <= 700.0))
    if r["converged"]:
        assert o is not None, c["key"]
        assert all(math.isfinite(v) for v in r["beta"] + [r["loglik"]]), c["key"]
        assert r["beta"] == pytest.approx(o["beta"], rel=1e-7, abs=1e-9), c["key"]
        return
    assert not reachable, (c["key"], causes(r))
    # A failure names its reason: more than the bare count of iterations.
    assert any(":" in m for m in causes(r)) or r.get("separated"), (c["key"], r["notes"])


# The reports' reproducers: a logit success offset to -1000 or -700 "converged" at
# log-likelihood -2.67e295 (scipy's maximum: -1004.58); Gamma inverse and inverse Gaussian
# inverse-squared with a row at -30 or -1000 failed after one iteration where the optimum keeps
# every mean positive.
@pytest.mark.parametrize("key", [
    "logit_far_offset/-1000", "logit_far_offset/-700",
    "gamma_inverse_offset/-30", "gamma_inverse_offset/-1000",
    "inversegaussian_inverse_squared_offset/-30", "inversegaussian_inverse_squared_offset/-1000",
])
def test_far_offset_reproducers(key):
    c = FAR[key]
    r = far_offset_fit(c)
    if c["optimum"] is not None:
        assert r["converged"] is True, causes(r)
    check_far_offset(c)


# A Poisson zero count at +100 or +300 was refused with "its starting point has a linear
# predictor past the link's clamps": it has not, but at every start that row weighs e^100 and
# more beside the rest and X'WX has no factor. The steps come from rotations of the weighted
# rows there. Both optima put the row at eta 3.31 (mpmath at 200 digits,
# tests/reference/poisson_zero_offset_exact.py; at 40 digits its Hessian at +300 is singular).
with open(os.path.join(os.path.dirname(__file__), "..", "reference", "poisson_zero_offset",
                       "optima.json")) as _f:
    ZERO_COUNT = json.load(_f)


@pytest.mark.parametrize("offset", ["100", "300"])
def test_far_offset_zero_count_reaches_the_optimum(offset):
    r = far_offset_fit(FAR[f"poisson_zero_offset/{offset}"])
    o = ZERO_COUNT[offset]
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(o["beta"], rel=1e-8)
    assert all(math.isfinite(v) and v > 0.0 for v in r["se"])

