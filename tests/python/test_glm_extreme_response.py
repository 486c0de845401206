"""GLMs with one zero or extreme response under a heavy prior weight, and a Gamma log-link row
offset far below the rest.

References: R's glm (epsilon 1e-15, up to 1000 iterations, then single IRLS steps until the
coefficients stand still; MASS::glm.nb) for the scan of every family and link with one row's
response at zero or far from its mean weighted 1e4 .. 1e16, and for the Poisson reproducer of a
zero count weighted 1e9 and 1e10 (tests/reference/glm_extreme_response.R); Newton's method in
mpmath at 60 digits for the Gamma log-link rows offset to -710 .. -900
(tests/reference/glm_gamma_far_offset.py)."""
import csv
import json
import math
import os
import sys

import numpy as np
import pytest

from veltra import _native

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "reference")
sys.path.insert(0, REFERENCE)
sys.path.insert(0, os.path.dirname(__file__))
import glm_extreme_response_data as data  # noqa: E402
from test_glm_stops_at_the_optimum import causes, score_balance  # noqa: E402


def fit(family, link, y, x, f, w=None, offset=None, name="x"):
    fac = {"f": (["a", "b", "c"], [int(v) for v in f])}
    return _native.fit(f"y ~ {name} + f", {"y": [float(v) for v in y], name: [float(v) for v in x]},
                       fac, family, link, "hessian", 1, None,
                       None if w is None else [float(v) for v in w],
                       None if offset is None else [float(v) for v in offset], None, False, None)


def design(x, f):
    return np.column_stack([np.ones(len(x)), x, (f == 1) * 1.0, (f == 2) * 1.0])


with open(os.path.join(REFERENCE, "glm_extreme_response", "optima.csv")) as _f:
    OPTIMA = {r["case"]: r for r in csv.DictReader(_f)}
CASES = {c[0]: c for c in data.cases()}


def r_optimum(case):
    """R's coefficients where R stopped with its scores balanced to 1e-8, else None."""
    ref = OPTIMA[case]
    if ref["balance"] == "NA" or not float(ref["balance"]) < 1e-8:
        return None
    return [float(ref[f"b{j}"]) for j in range(1, 5)], float(ref["loglik"])


def check_case(case):
    _, family, link, y, x, f, w = CASES[case]
    r = fit(family, link, y, x, f, w)
    ref = r_optimum(case)
    if not r["converged"]:
        # Where R's glm reaches a balanced optimum the fit does too (the negative binomial's
        # shape search is glm.nb's own and is not held to it); elsewhere a failure says why.
        assert ref is None or family == "negativebinomial", (case, causes(r))
        assert r.get("separated") or causes(r), (case, r["notes"])
        return
    assert all(math.isfinite(v) for v in r["beta"] + [r["loglik"]]), case
    if ref is None or family == "negativebinomial":
        return
    beta, loglik = ref
    assert r["beta"] == pytest.approx(beta, rel=1e-6, abs=1e-7), case
    if family in ("gaussian", "binomial", "poisson"):
        # R's binomial log-likelihood takes the heavy row's w ln(mu) from a mean rounded in the
        # doubles: a row of 1e10 trials at y = 1 carries 1e10 x 1e-16 of rounding there.
        assert r["loglik"] == pytest.approx(loglik, rel=1e-9, abs=1e-7 + 1e-16 * max(w)), case


# Poisson y ~ x + f with its first zero count weighted 1e9 or 1e10 stopped after one iteration
# "at the link's clamps" on every seed (the first step from the weighted mean, e^-18, takes the
# light rows' levels to eta = 1e8); R's glm converges at (-17.951259975, 1.223489945,
# 17.867316902, 18.057169879) for seed 0 at 1e10, every eta far inside the clamps.
@pytest.mark.parametrize("case", [c for c in CASES if c.startswith("poisson_zero_")])
def test_poisson_heavy_zero_count_reaches_r_optimum(case):
    _, family, link, y, x, f, w = CASES[case]
    r = fit(family, link, y, x, f, w)
    assert r["converged"] is True, causes(r)
    beta, loglik = r_optimum(case)
    assert r["beta"] == pytest.approx(beta, rel=1e-8)
    assert r["loglik"] == pytest.approx(loglik, rel=1e-10)
    assert score_balance("poisson", "log", design(x, f), y, w, r["beta"]) < 1e-8


# Every family and link, one row's response zero (counts, binomial proportions; for the binomial
# also one) or far from its mean (Gamma and inverse Gaussian 1e-6 and 1e3 times it, Gaussian 30
# units off), that row weighted 1e4 .. 1e16: R's optimum wherever R balances its scores, else a
# finite fit or a failure with its cause.
@pytest.mark.parametrize("family_link", sorted({(c[1], c[2]) for c in CASES.values()
                                                if not c[0].startswith("poisson_zero_")}),
                         ids=lambda fl: "_".join(fl))
def test_extreme_response_scan(family_link):
    for case, c in CASES.items():
        if not case.startswith("poisson_zero_") and (c[1], c[2]) == family_link:
            check_case(case)


# Gamma log link, y ~ x1 + f (rng 11, 40 rows), row 1's response 1e-300 at offset -746: the fit
# failed, its cause saying the optimum puts that row's eta at -746 past the clamps. The optimum
# (mpmath) puts it at -693.3 and every other |eta| below 53; on a grid of offsets -710 .. -900
# and responses e^-690 .. e^-400 every optimum lies inside the clamps (the far row at its
# response's log less 2.56, the rest of its level up to 498).
with open(os.path.join(REFERENCE, "glm_gamma_far_offset", "optima.json")) as _f:
    GAMMA_FAR = {c["key"]: c for c in json.load(_f)}


def gamma_far_data():
    rng = np.random.default_rng(11)
    x1 = rng.normal(size=40)
    f = np.arange(40) % 3
    y = rng.gamma(3, np.exp(0.5 - 0.3 * x1 + np.array([0, 0.1, -0.2])[f]) / 3)
    return x1, f, y


@pytest.mark.parametrize("key", list(GAMMA_FAR))
def test_gamma_log_row_offset_far_below_reaches_the_optimum(key):
    c = GAMMA_FAR[key]
    x1, f, y = gamma_far_data()
    y[1] = c["response"]
    offset = np.zeros(40)
    offset[1] = c["offset"]
    r = fit("gamma", "log", y, x1, f, offset=offset, name="x1")
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(c["beta"], rel=1e-8, abs=1e-9)
    assert math.isfinite(r["loglik"])


# Binomial y ~ x1 (rng 5, 60 rows), row 0 at proportion 0.3 given 1e30 .. 1e60 trials: the
# coefficients were at the optimum but the log-likelihood was that row's rounding times its
# trials (+2.46519e13 for logit, -2.46519e13 for cloglog at 2e45; a binomial log-likelihood is
# never positive). The maximum of the whole log-likelihood, every constant included (mpmath at
# 110 digits, which also checks it against the light rows' optimum constrained to that row's
# proportion less 0.5 log(2 pi W 0.3 0.7)).
with open(os.path.join(REFERENCE, "glm_binomial_huge_trials", "optima.json")) as _f:
    HUGE_TRIALS = json.load(_f)


@pytest.mark.parametrize("case", HUGE_TRIALS, ids=lambda c: f"{c['link']}_{c['trials']:g}")
def test_binomial_row_of_huge_trials_reports_the_maximum_loglik(case):
    rng = np.random.default_rng(5)
    x1 = rng.normal(size=60)
    y = (rng.random(60) < 1 / (1 + np.exp(-(0.3 + 0.8 * x1)))).astype(float)
    y[0] = 0.3
    w = np.ones(60)
    w[0] = case["trials"]
    r = _native.fit("y ~ x1", {"y": y.tolist(), "x1": x1.tolist()}, {}, "binomial", case["link"],
                    "hessian", 1, None, w.tolist(), None, None, False, None)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(case["beta"], rel=1e-9)
    assert r["loglik"] == pytest.approx(case["loglik"], rel=1e-10)


# Gamma log link, three rows of one level weighted 8.7e31, 5.2e34 and 1.0e40: they span two
# directions and cannot all be fitted, and their misfit is most of the deviance. The deviance at
# the optimum keeps it at their weights (mpmath at 100 digits, the whole Gamma likelihood at its
# maximising dispersion; tests/reference/glm_gamma_heavy_level.py).
def test_gamma_heavy_rows_that_cannot_all_be_fitted_keep_their_misfit():
    with open(os.path.join(REFERENCE, "glm_gamma_heavy_level", "case.json")) as fh:
        c = json.load(fh)
    r = fit("gamma", "log", c["y"], c["x"], np.array(c["A"]), c["w"])
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(c["optimum"]["beta"], rel=1e-9, abs=1e-12)
    assert r["loglik"] == pytest.approx(c["optimum"]["loglik"], rel=1e-10)
