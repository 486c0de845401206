"""GLMMs under heavy prior weights, with offsets far from 0. Every weight c weighs the data c
times against the random effects, and as c grows the fit goes to the fixed-effects fit of the
groups (R's glm and MASS::glm.nb of y ~ 0 + g + x, tests/reference/glmm_heavy_far_offset.R). A
constant shift of the offsets moves only the intercept there. Where the objective's rounding
hides the random effects' share of the deviance (the deviance itself, or the rounding of linear
predictors near 700 that an intercept near +700 cancels), the fit fails and says so: it once
"converged" at variances 0.1 to 1.1 times off the limit under weights of 1e10-1e12 with offsets
near -700. A search that ends with rows at the log link's clamp, where glmmTMB's optimum lies
past the doubles, and a Gamma dispersion run to its bound say that too."""

import csv
import math
import os

import pytest

from veltra import _native
from conftest import REFERENCE_DIR

DIR = os.path.join(REFERENCE_DIR, "glmm_heavy_far_offset")


def read_rows(name):
    with open(os.path.join(DIR, name + ".csv")) as f:
        return list(csv.DictReader(f))


def design(name):
    rows = read_rows(name)
    return {k: [float(r[k]) for r in rows] for k in ("g", "x", "y", "off")}


LIMIT = {r["family"]: r for r in read_rows("limit")}
TMB = {(r["design"], int(float(r["offset"]))): r for r in read_rows("tmb")}
FAMILY = {"poisson": ("poisson", "log", "shift"),
          "negativebinomial": ("negativebinomial", "log", "nb_row"),
          "probit": ("binomial", "probit", "probit_shift")}
WEIGHT_CAUSE = (
    "the prior weights are too large for the objective to resolve the random effects (they take "
    "the deviance where its rounding passes 0.01); as the weights grow the fit goes to the "
    "fixed-effects fit of the groups")


def fit(family, weight, offsets, data):
    fam, link, _ = FAMILY[family]
    g = [int(v) for v in data["g"]]
    top = max(g) + 1
    return _native.fit("y ~ x + (1 | g)", {"y": data["y"], "x": data["x"]},
                       {"g": ([f"g{k}" for k in range(top)], g)}, fam, link, "hessian", 1, None,
                       [weight] * len(g), offsets, None, False, None)


def kinds(r):
    return [n["kind"] for n in r["notes"]]


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def failed_with(r, cause):
    return (r["converged"] is False and r["boundary"] == "no_optimum"
            and any(cause in c for c in causes(r)))


# The weighted scan: every fit is at the limit (variance within 1%, slope within 1e-4, the
# intercept the limit's less the shift) or fails with precision_limited and the weights' cause.
@pytest.mark.parametrize("family", ["poisson", "negativebinomial", "probit"])
def test_weighted_glmm_scan_at_the_limit_or_failed_with_the_cause(family):
    data = design(FAMILY[family][2])
    limit = LIMIT[family]
    converged = 0
    for weight in (1e4, 1e8, 1e10, 1e12):
        for shift in (0.0, -700.0, -850.0, -1000.0):
            r = fit(family, weight, [v + shift for v in data["off"]], data)
            case = (weight, shift, r["varcorr"], r["notes"])
            if r["converged"] is False:
                assert "precision_limited" in kinds(r) and causes(r) == [WEIGHT_CAUSE], case
                continue
            converged += 1
            assert kinds(r) == [], case
            assert r["varcorr"][0][0] == pytest.approx(float(limit["var"]), rel=1e-2), case
            assert r["beta"][1] == pytest.approx(float(limit["b1"]), rel=1e-4, abs=1e-5), case
            assert r["beta"][0] + shift == pytest.approx(float(limit["b0"]), abs=1e-3), case
            if family == "negativebinomial":
                assert r["dispersion"] == pytest.approx(float(limit["shape"]), rel=1e-3), case
    # The weights of 1e4 fit at every shift.
    assert converged >= 4


# Reproducers: fits that converged at a variance the data do not determine, or failed without
# saying why. Poisson at weights 1e12 converged with no note at variances 0.8453, 0.8150, 1.0000
# and 1.0000 (the limit 0.8338). The negative binomial with one row at a far offset (weights 1e4)
# ended "without reaching an optimum" or at a NaN log-likelihood: glmmTMB reaches -1050843,
# -1080208 and -1104967 there with a positive definite Hessian, its other rows of that row's
# level at eta 700-1000, means past the doubles that the log link clamps at e^700.
@pytest.mark.parametrize("case, shift", [
    ("poisson_1e12", 0.0), ("poisson_1e12", -700.0), ("poisson_1e12", -850.0),
    ("poisson_1e12", -1000.0),
    ("nb_far_row", -700.0), ("nb_far_row", -850.0), ("nb_far_row", -1000.0),
])
def test_heavy_far_offset_reproducers(case, shift):
    if case == "poisson_1e12":
        data = design("shift")
        r = fit("poisson", 1e12, [v + shift for v in data["off"]], data)
        assert "precision_limited" in kinds(r) and failed_with(r, WEIGHT_CAUSE), r["notes"]
        return
    data = design("nb_row")
    off = [0.0] * len(data["y"])
    off[0] = shift
    r = fit("negativebinomial", 1e4, off, data)
    tmb = TMB[("nb_row", int(shift))]
    assert tmb["pd"] == "1" and float(tmb["loglik"]) < -1e6
    # glmmTMB's optimum puts the far row's level's other rows at eta near -shift: at the log
    # link's clamp or past it.
    assert float(tmb["level"]) > 690.0
    if r["converged"] is True:
        assert r["loglik"] == pytest.approx(float(tmb["loglik"]), abs=1e-3)
        return
    assert failed_with(r, "at the log link's clamp"), r["notes"]


# The probit counterpart of the negative binomial's far row (weights 1e4, row 0 with y = 1 at a
# far offset): glmmTMB errors on it; the Laplace optimum of an independent numpy evaluation
# (tests/reference/glmm_probit_far_row_laplace.py) puts every linear predictor below 640 in size,
# inside what the probit's tail forms evaluate, so a fit has numbers to reach there. The objective
# is 3e9-6e9 there, and the inner solves once stopped up to 30-60 units short of their modes
# (a gap relative to that size): the search ended 2.4 to 29.6 log-likelihood units below the
# optimum, at a point whose Hessian is not positive definite or at its budget. The standard
# deviation is compared to 1%: the log-likelihood is that flat in it (6e-4 lower at 1% off, at
# -1000: 2e-13 of the objective), and 0.1% off moves the objective by some ten units in its last
# place, which its rounding hides.
PROBIT_FAR = {int(r["offset"]): r for r in read_rows("../glmm_probit_far_row/laplace")}


@pytest.mark.parametrize("shift", [-700, -850, -1000])
def test_probit_far_row_reaches_the_laplace_optimum(shift):
    data = design("probit_row")
    off = [0.0] * len(data["y"])
    off[0] = float(shift)
    r = fit("probit", 1e4, off, data)
    ref = PROBIT_FAR[shift]
    assert r["converged"] is True, r["notes"]
    assert r["loglik"] == pytest.approx(float(ref["loglik"]), abs=0.01)
    assert r["varcorr"][0][0] ** 0.5 == pytest.approx(float(ref["theta"]), rel=1e-2)
    assert r["beta"][1] == pytest.approx(float(ref["b1"]), rel=1e-6)


# A crossed Gamma model whose grouping a gives every row a level of its own: the random effects
# take up the rows' spread and the dispersion runs to its lower bound; the fit once ended with
# "log-likelihood is NaN", later with the bound's cause after 12,518 evaluations of a search
# creeping down the log dispersion (the objective falls about linearly all the way).
def test_gamma_dispersion_at_its_bound_says_so():
    rows = read_rows("crossed_gamma")
    a = [int(r["a"]) for r in rows]
    b = [int(r["b"]) for r in rows]
    factors = {"a": ([f"a{k}" for k in range(max(a) + 1)], a),
               "b": ([f"b{k}" for k in range(max(b) + 1)], b)}
    r = _native.fit("y ~ x + (1 + x|a) + (1 + x|b)",
                    {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]},
                    factors, "gamma", "log", "rx", 1, None, None, None, None, False, None)
    assert failed_with(r, "the Gamma dispersion ran to its lower bound"), r["notes"]
    assert math.isnan(r["loglik"])
    assert r["n_eval"] < 2000, r["n_eval"]
