"""Seeded scan of GLMs with one row offset far out (-1000 .. +300), on every family and link,
designs of two to four columns with and without a factor: a fit that says it converged is at the
optimum (objective to 1e-6 relative, scores balanced), never below the fit at beta = 0 or the
intercept-only fit, with every field finite; a fit that fails says why.

Cases: tests/reference/glm_far_offset_scan_data.py. Optima: tests/reference/glm_far_offset_scan.py
(Newton's method in long double, then in mpmath at 40 digits, on the exact likelihood; "none"
where it finds no stationary point), its output glm_far_offset_scan/scan.json. The objective at
the fit's coefficients is measured by tests/reference/glm_far_rows.py, which holds e^+-1000.
Where a level runs far off (an inverse Gaussian log-link level at mu = e^29), the optimum the
scan's starts miss comes from tests/reference/glm_level_runs_far.py (mpmath at 80 and more
digits), its output glm_level_runs_far/optima.json."""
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
with open(os.path.join(REFERENCE, "glm_level_runs_far", "optima.json")) as f:
    for c in json.load(f):
        if c["key"] in OPTIMA and c["optimum"] is not None:
            OPTIMA[c["key"]] = dict(OPTIMA[c["key"]], optimum=dict(
                c["optimum"], objective=float(c["optimum"]["objective"])))

# The count of iterations alone says nothing of why a fit stopped.
BARE = re.compile(r"^(IRLS stopped without converging after \d+ iterations|"
                  r"log-likelihood is (nan|NaN|-?inf))$")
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
        if r.get("separated"):  # its coefficients show which way the likelihood rises
            assert o is None, (case[0], "separated where the optimum exists")
            return "separated"
        cs = causes(r)
        assert cs and not any(BARE.match(c) for c in cs), (case[0], cs)
        # Where the optimum lies within the linear predictors the fit can hold, it fits.
        assert not reachable(link, o), (case[0], "failed where the optimum is within reach", cs)
        return "failed with a cause"
    # Every field a converged fit reports (the deviance and R^2 are NaN by design outside
    # their fits; the residual sum of squares is the Gaussian's).
    fields = [r[k] for k in ("beta", "se", "vcov", "loglik", "dispersion", "fitted")]
    fields += [r["rss"]] if family == "gaussian" else []
    assert finite(fields), (case[0], "a non-finite field", fields)
    theta = r["dispersion"] if family == "negativebinomial" else None  # the shape
    f, _, H, _ = rows.objective(family, link, X, y, off, r["beta"], theta)
    f = float(f)
    # Balanced as far as the doubles resolve it: a level whose rows run to mu = e^699 has scores
    # of 1e-304 that the nearest double coefficient misses by the far row's 1e-16.
    balance = rows.resolved_balance(family, link, X, y, off, r["beta"], theta)
    assert balance < 1e-6, (case[0], float(balance))
    tol = 1e-6 * max(1.0, abs(f))
    for point in ("zero", "intercept"):
        if ref[point] is not None:
            assert f <= ref[point] + tol, (case[0], point, f, ref[point])
    if o is None or f < o["objective"] - tol:
        # A point the reference's starts did not reach (the inverse Gaussian log link's objective
        # is not convex; an inverse link's start may lie in another part of its domain): a
        # minimum of the exact objective, its scores balanced and its Hessian positive definite,
        # below every point the reference found; for a convex objective that is the optimum.
        assert np.all(np.linalg.eigvalsh(np.asarray(H, dtype=float)) > 0), case[0]
        return "converged at a minimum the reference missed"
    if theta is not None:
        assert theta == pytest.approx(o["theta"], rel=1e-4), (case[0], theta, o["theta"])
    assert abs(f - o["objective"]) <= tol, (case[0], f, o["objective"])
    return "converged at the optimum"


def reachable(link, o):
    """An optimum exists and, for the links whose exponential the fit clamps at +-700, keeps
    every linear predictor within [-690, 690]."""
    return o is not None and (link not in CLAMPED or (o["eta_min"] >= -690 and o["eta_max"] <= 690))


def cases_of(family, link):
    return [c for c in data.cases() if (c[1], c[2]) == (family, link)]


@pytest.mark.parametrize("case", [pytest.param(c, id=c[0]) for c in data.cases()])
def test_far_offset_scan(case):
    check(case)
