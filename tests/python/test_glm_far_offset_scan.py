"""Seeded scan of GLMs with one row offset far out (-1000 .. +300), on every family and link,
designs of two to four columns with and without a factor: a fit that says it converged is at the
optimum (objective to 1e-6 relative, scores balanced), never below the fit at beta = 0 or the
intercept-only fit, with every field finite; a fit that fails says why.

Cases: tests/reference/glm_far_offset_scan_data.py. Optima: tests/reference/glm_far_offset_scan.py
(Newton's method in long double, then in mpmath at 40 digits, on the exact likelihood; "none"
where it finds no stationary point), its output glm_far_offset_scan/scan.json. The objective at
the fit's coefficients is measured by tests/reference/glm_far_rows.py, which holds e^+-1000."""
import json
import math
import os
import re
import sys

import numpy as np
import pytest

from veltra import _native

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REFERENCE)
import glm_far_offset_scan_data as data  # noqa: E402
import glm_far_rows as rows  # noqa: E402

with open(os.path.join(REFERENCE, "glm_far_offset_scan", "scan.json")) as f:
    OPTIMA = {c["key"]: c for c in json.load(f)}

# The count of iterations alone says nothing of why a fit stopped.
BARE = re.compile(r"^IRLS stopped without converging after \d+ iterations$")
# Links whose exponential the fit holds to eta in [-700, 700].
CLAMPED = {"log", "cloglog"}


def fit(case):
    key, family, link, design, seed, o = case
    y, X, off, num, fac = data.case_data(family, link, design, seed, o)
    r = _native.fit(design, num, fac, family, link, "hessian", 1, None, None, list(off), None,
                    False, None)
    return r, y, X, off


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def finite(v):
    if isinstance(v, (list, tuple)):
        return all(finite(u) for u in v)
    return v is None or isinstance(v, (str, bool)) or math.isfinite(v)


def check(case):
    """The fit of one case against its reference; returns the verdict for the counts."""
    r, y, X, off = fit(case)
    ref = OPTIMA[case[0]]
    family, link = case[1], case[2]
    o = ref["optimum"]
    if not r["converged"]:
        if r.get("separated"):
            return "separated"
        cs = causes(r)
        assert cs and not any(BARE.match(c) for c in cs), (case[0], cs)
        return "failed with a cause"
    # Every field a converged fit reports (the deviance and R^2 are NaN by design outside
    # their fits; the residual sum of squares is the Gaussian's).
    fields = [r[k] for k in ("beta", "se", "vcov", "loglik", "dispersion", "fitted")]
    fields += [r["rss"]] if family == "gaussian" else []
    assert finite(fields), (case[0], "a non-finite field", fields)
    assert o is not None, (case[0], "converged where the likelihood has no optimum", r["beta"])
    theta = r["dispersion"] if family == "negativebinomial" else None  # the shape
    f, _, _, balance = rows.objective(family, link, X, y, off, r["beta"], theta)
    tol = 1e-6 * max(1.0, abs(o["objective"]))
    assert abs(float(f) - o["objective"]) <= tol, (case[0], float(f), o["objective"])
    assert balance < 1e-6, (case[0], float(balance))
    for point in ("zero", "intercept"):
        if ref[point] is not None:
            assert float(f) <= ref[point] + tol, (case[0], point, float(f), ref[point])
    return "converged at the optimum"


def cases_of(family, link):
    return [c for c in data.cases() if (c[1], c[2]) == (family, link)]


# Designs on which the fit stops where it should not; each a TODO(#93).
XFAIL = {}


@pytest.mark.parametrize("case", [pytest.param(c, id=c[0], marks=(
    [pytest.mark.xfail(strict=True, reason=XFAIL[c[0]])] if c[0] in XFAIL else []))
    for c in data.cases()])
def test_far_offset_scan(case):
    check(case)
