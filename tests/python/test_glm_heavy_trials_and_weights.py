"""GLMs with rows of 1e20 .. 1e60 prior weight (binomial: trials), seeded families against
their optima in mpmath at 150 digits.

Binomial (tests/reference/glm_binomial_heavy_rows.py): 18 designs, `y ~ x1` and `y ~ x1 + f`,
30 to 120 rows, one or two rows at proportions 0.1 .. 0.9 given 1e30, 1e40, 1e45 and 1e60 trials,
under logit, probit and cloglog: the log-likelihood with every constant at its maximum. Gamma
(inverse and log links) and inverse Gaussian (1/mu^2 and log), three rows weighted 1e20, 1e30,
1e40 (tests/reference/glm_dispersion_heavy_rows.py): the log-likelihood at the maximising
dispersion and the standard errors at the Pearson dispersion."""
import json
import os

import numpy as np
import pytest

from veltra import _native
from test_glm_stops_at_the_optimum import causes

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "reference")


def load(name):
    with open(os.path.join(REFERENCE, name, "optima.json")) as fh:
        return json.load(fh)


BINOMIAL = load("glm_binomial_heavy_rows")
DISPERSION = load("glm_dispersion_heavy_rows")


def fit(formula, design, family, link, weight):
    w = np.ones(len(design["y"]))
    w[design["heavy"]] = weight
    fac = {"f": (["a", "b", "c"], design["f"])} if "f" in formula else {}
    return _native.fit(formula, {"y": design["y"], "x1": design["x1"]}, fac, family, link,
                       "hessian", 1, None, w.tolist(), None, None, False, None)


# A cloglog fit beside two rows of 1e45 trials that pin both coefficients read -2.1e96 for
# -815.89: its failures far in the tail (eta 5.56, a Fisher weight of e^-252 and working residual
# -1e110) entered the deviance at the optimum through W e^2 = 2e112, summed and taken off again,
# and through the unit deviance of the held mean 1 - 1e-12 (55.3 for 2 e^eta = 518). At 1e40 the
# same sum came out negative and only the cloglog deviance's second reading put it right; the
# probit fits of that design were 2e-11 off. Every fit converges here, its log-likelihood to the
# doubles' rounding of the light rows' sum (1e-12), coefficients and standard errors to 1e-8.
@pytest.mark.parametrize("link", ["logit", "probit", "cloglog"])
def test_binomial_rows_of_huge_trials_at_the_maximum(link):
    for case in BINOMIAL["cases"]:
        if case["link"] != link:
            continue
        design = BINOMIAL["designs"][case["design"]]
        r = fit(design["formula"], design, "binomial", link, case["trials"])
        assert r["converged"] is True, (case["key"], causes(r))
        assert r["loglik"] == pytest.approx(case["loglik"], rel=1e-12), case["key"]
        assert r["beta"] == pytest.approx(case["beta"], rel=1e-8, abs=1e-10), case["key"]
        assert r["se"] == pytest.approx(case["se"], rel=1e-8), case["key"]


# Gamma and inverse Gaussian fits beside three rows weighted 1e30 and 1e40 reported standard
# errors up to 1e3 times too large: the Pearson dispersion summed the heavy rows' terms at means a
# rounding off their responses (1e40 x 1e-32), where at the optimum those rows add nothing. The
# log-likelihood (maximising dispersion, from the deviance at the optimum) to 1e-12; the
# coefficients to 1e-8; the standard errors to 1e-8 of the largest: a coefficient the heavy rows
# alone pin has an SE of 1e-20 that the factor does not resolve (7.7e-18 in one design). Designs
# whose heavy rows cannot all be fitted, or hold a light row against the inverse links' bound,
# may fail, and then say why.
@pytest.mark.parametrize("pair", [("gamma", "inverse"), ("gamma", "log"),
                                  ("inversegaussian", "inverse_squared"),
                                  ("inversegaussian", "log")], ids="_".join)
def test_dispersion_families_beside_heavy_rows_at_the_optimum(pair):
    for case in DISPERSION["cases"]:
        if (case["family"], case["link"]) != pair:
            continue
        design = DISPERSION["designs"][case["key"].rsplit("/", 1)[0]]
        r = fit("y ~ x1 + f", design, case["family"], case["link"], case["weight"])
        if not r["converged"]:
            assert causes(r), case["key"]
            continue
        assert r["loglik"] == pytest.approx(case["loglik"], rel=1e-12), case["key"]
        assert r["beta"] == pytest.approx(case["beta"], rel=1e-8, abs=1e-12), case["key"]
        assert r["se"] == pytest.approx(case["se"], rel=1e-8, abs=1e-8 * max(case["se"])), \
            case["key"]
