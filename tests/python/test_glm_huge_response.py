"""Seeded least-squares and GLM fits with one or three responses of 1e100 .. 1e308: a fit that
says it converged is at the optimum (objective to 1e-6 relative, scores balanced) with every
field finite; a fit that fails says why.

Cases and optima: tests/reference/glm_huge_response.py (Newton's method in long double, then
mpmath), its output glm_huge_response/optima.json; the objective at the fit's coefficients by
tests/reference/glm_far_rows.py in long double (a Gaussian's (y - mu)^2 of 1e616 is a number).
The Poisson y ~ x + g optima, whose level of the huge response the long-double starts do not
settle, from tests/reference/glm_level_runs_far.py (mpmath), glm_level_runs_far/optima.json."""
import json
import math
import os
import re
import sys

import numpy as np
import pytest
from scipy import special

from veltra import _native

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REFERENCE)
import glm_far_rows as rows  # noqa: E402
import glm_huge_response as data  # noqa: E402

with open(os.path.join(REFERENCE, "glm_huge_response", "optima.json")) as f:
    OPTIMA = {c["key"]: c["optimum"] for c in json.load(f)}
with open(os.path.join(REFERENCE, "glm_level_runs_far", "optima.json")) as f:
    OPTIMA.update({c["key"]: c["optimum"] for c in json.load(f)
                   if c["key"] in OPTIMA and c["optimum"] is not None})

BARE = re.compile(r"^(IRLS stopped without converging after \d+ iterations|"
                  r"log-likelihood is (nan|NaN|-?inf))$")


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def finite(v):
    if isinstance(v, (list, tuple)):
        return all(finite(u) for u in v)
    return v is None or isinstance(v, (str, bool)) or math.isfinite(v)


def check(case):
    key, family, link, design, k, v = case
    y, X, num, fac = data.case_data(family, link, design, k, v)
    r = _native.fit(design, num, fac, family, link, "hessian", 1, None, None, None, None, False,
                    None)
    if not r["converged"]:
        cs = causes(r)
        assert cs and not any(BARE.match(c) for c in cs), (key, cs)
        return "failed with a cause"
    # Every field a converged fit reports (the deviance and R^2 are NaN by design outside
    # their fits; the residual sum of squares is the Gaussian's).
    fields = [r[k] for k in ("beta", "se", "vcov", "loglik", "dispersion", "fitted")]
    fields += [r["rss"]] if family == "gaussian" else []
    assert finite(fields), (key, "a non-finite field", fields)
    o = OPTIMA[key]
    theta = r["dispersion"] if family == "negativebinomial" else None  # the shape
    off = np.zeros(len(y))
    f, _, H, _ = rows.objective(family, link, X, y, off, r["beta"], theta)
    # Balanced as far as the doubles resolve it (each row's eta to its rounding).
    balance = rows.resolved_balance(family, link, X, y, off, r["beta"], theta)
    assert balance < 1e-6, (key, float(balance))
    if theta is not None:
        # The shape is the profile's: its likelihood's derivative in ln theta at these
        # coefficients (the envelope) vanishes beside the sizes of its terms.
        e = X @ np.asarray(r["beta"], dtype=np.longdouble)
        m = np.exp(e)
        t = theta * (special.digamma(y + theta) - special.digamma(theta) + np.log(theta) + 1
                     - np.log(m + theta) - (y + theta) / (m + theta))
        assert abs(np.sum(t)) < 1e-5 * np.sum(np.abs(t)), (key, float(np.sum(t)))
    tol = 1e-6 * max(1, abs(f))
    if o is None or f < np.longdouble(o["objective"]) - tol:
        # A point the reference's starts did not reach: a minimum of the exact objective, its
        # scores balanced and its Hessian positive definite (the optimum where it is convex).
        assert np.all(np.linalg.eigvalsh(np.asarray(H / np.max(np.abs(np.diag(H))), dtype=float))
                      > 0), key
        return "converged at a minimum the reference missed"
    assert abs(f - np.longdouble(o["objective"])) <= tol, (key, f, o["objective"])
    return "converged at the optimum"


@pytest.mark.parametrize("case", list(data.cases()), ids=[c[0] for c in data.cases()])
def test_huge_response_scan(case):
    check(case)


# Poisson y ~ x + g beside one or three responses of 1e100 .. 1e300: an optimum exists within
# the clamps (mpmath, glm_level_runs_far.py: the other levels at eta near 0, the level of the
# huge response at 1e85 .. 1e99 times e^k). From the mean of the responses the other levels walk
# down one unit a step while their deviance, 1e86, lies below the rounding of the total's 1e100,
# and the deviance settles 200 units short; the fit then starts again from the rows' own
# responses, steps by the rows rotated heaviest first and judges a step by the rows the total
# cannot see. Every coefficient to 1e-8 of the mpmath optimum (the engine's are within 3e-13).
ROUNDED_AWAY = [c for c in data.cases() if c[0].startswith("poisson/log/y ~ x + g/")
                and not c[0].endswith("1e+308")]
# With one response of 1e100 .. 1e300 the level holding it has its other rows at means of 1e98:
# the slope's standard error is 1.7e-50 (-100, -150), and the rotated rows' factor reads 1e-17,
# the rounding its heavy rows leave in the columns the level shares with the intercept. The
# rerun reaches the coefficients, but a fit whose variance is the factor's rounding does not
# stand: the first fit's failure and its cause do. TODO(#93)
SLOPE_SE_ROUNDED = [c for c in ROUNDED_AWAY if "/1x" in c[0]]
REACHED = [c for c in ROUNDED_AWAY if c not in SLOPE_SE_ROUNDED]


@pytest.mark.parametrize("case", SLOPE_SE_ROUNDED, ids=[c[0] for c in SLOPE_SE_ROUNDED])
def test_a_variance_below_the_factors_rounding_says_so(case):
    key, family, link, design, k, v = case
    y, X, num, fac = data.case_data(family, link, design, k, v)
    r = _native.fit(design, num, fac, family, link, "hessian", 1, None, None, None, None, False,
                    None)
    assert not r["converged"], key
    assert any("below the rounding of the deviance" in c for c in causes(r)), causes(r)
    assert any(n["kind"] == "precision_limited" for n in r["notes"]), r["notes"]


@pytest.mark.parametrize("case", REACHED, ids=[c[0] for c in REACHED])
def test_rows_below_the_deviance_rounding_reach_the_optimum(case):
    key, family, link, design, k, v = case
    o = OPTIMA[key]
    assert o is not None and -690 <= o["eta_min"] and o["eta_max"] <= 690, key
    y, X, num, fac = data.case_data(family, link, design, k, v)
    r = _native.fit(design, num, fac, family, link, "hessian", 1, None, None, None, None, False,
                    None)
    assert r["converged"], (key, causes(r))
    exact = np.array([float(b) for b in o["beta"]])
    np.testing.assert_allclose(r["beta"], exact, rtol=1e-8, atol=0, err_msg=key)
    assert check(case) == "converged at the optimum", key


with open(os.path.join(REFERENCE, "glm_huge_response", "standard_errors.json")) as f:
    EXACT_SE = {c["key"]: [float(s) for s in c["se"]] for c in json.load(f)}


@pytest.mark.parametrize("case", REACHED, ids=[c[0] for c in REACHED])
def test_rows_below_the_deviance_rounding_standard_errors(case):
    # The inverse of the Fisher information at the mpmath optimum (glm_huge_response_se.py).
    key, family, link, design, k, v = case
    y, X, num, fac = data.case_data(family, link, design, k, v)
    r = _native.fit(design, num, fac, family, link, "hessian", 1, None, None, None, None, False,
                    None)
    assert r["converged"], key
    np.testing.assert_allclose(r["se"], EXACT_SE[key], rtol=1e-6, atol=0, err_msg=key)
