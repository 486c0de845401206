"""GLMs `y ~ x + A` whose prior weights lie far apart against their optima in 130-digit arithmetic
(tests/reference/glm_weights_far_apart.py): Poisson fits with rows of A's first level weighted
1e11..1e40 beside rows of weight 1, whose other levels' coefficients rest on the light rows alone
(their deviance lies below the rounding of the total), and binomial cloglog and inverse Gaussian
log-link fits with one row weighted 1e12..1e16; and a binary cloglog fit `y ~ x + f` with two rows
near 1e10 against its 60-digit optimum (tests/reference/glm_cloglog_two_heavy.py)."""

import json
import os

import pytest

from veltra import _native

with open(os.path.join(os.path.dirname(__file__), "..", "reference", "glm_weights_far_apart",
                       "optima.json")) as f:
    OPTIMA = json.load(f)


def fit(name):
    d = OPTIMA[name]
    return _native.fit("y ~ x + A", {"y": d["y"], "x": d["x"]}, {"A": (["a0", "a1", "a2"], d["A"])},
                       d["family"], d["link"], "hessian", 1, None, d["weights"], None, None, False,
                       None)


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


# A level's coefficient settles only on its own rows' deviance: a light level at 1e-40 of the
# total stopped 0.6e-3 off on poisson_7 and with its standard error 1e-4 off (1/sqrt(49) read as
# 0.142846) on poisson_11 where the fit took the settled total for the optimum; on poisson_3
# (weights 2^133 apart, solved by rotations) two levels walking down one unit of eta a step
# stood 36 and 50 short of their optimum, or ran out of iterations. The cloglog
# log-likelihoods at one row of 1e12 and 1e14 came out 6e-5 and 5e-3 above the optimum's,
# from a heavy row's mean rounded towards one.
@pytest.mark.parametrize("name", ["poisson_3", "poisson_7", "poisson_11", "cloglog_5", "cloglog_6",
                                  "inversegaussian_7"])
def test_far_apart_weights_reach_the_optimum(name):
    ref = OPTIMA[name]
    r = fit(name)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(ref["beta"], rel=1e-8, abs=1e-10)
    assert r["se"] == pytest.approx(ref["se"], rel=1e-6)
    if "loglik" in ref:
        assert r["loglik"] == pytest.approx(ref["loglik"], rel=1e-13, abs=1e-9)
    if "dispersion" in ref:
        assert r["dispersion"] == pytest.approx(ref["dispersion"], rel=1e-8)


# Two rows weighted 2.3e10 and 2.2e10 (a failure, and a success at 1 - mu = 5e-11) beside 86 of
# weight 0.5..2 (tests/reference/glm_cloglog_two_heavy.py). The iteration's deviance took the
# success row's ln mu from its mean rounded near one, noise of 5e-6 against the 1e-9 its last
# steps to the optimum change it by: they were halved away and the fit failed as stopped off
# the balance of its scores.
def test_cloglog_two_heavy_rows_reach_the_optimum():
    with open(os.path.join(os.path.dirname(__file__), "..", "reference", "glm_cloglog_two_heavy",
                           "optimum.json")) as f:
        ref = json.load(f)
    r = _native.fit("y ~ x + f", {"y": ref["y"], "x": ref["x"]},
                    {"f": (["0", "1", "2"], ref["f"])}, "binomial", "cloglog", "hessian", 1, None,
                    ref["weights"], None, None, False, None)
    assert r["converged"] is True, causes(r)
    assert r["beta"] == pytest.approx(ref["beta"], rel=1e-9)
    # Expected information at the last solve's weights, a step before the coefficients.
    assert r["se"] == pytest.approx(ref["se"], rel=1e-7)
    assert r["loglik"] == pytest.approx(ref["loglik"], rel=0, abs=1e-8)
