"""GLMMs on the structured layout through fit(): a primary grouping with a crossed or a nested
intercept grouping (binary subjects x items, Poisson broods within locations written both ways,
a binomial cbind model with a random slope on the primary grouping, probit and cloglog links),
against glmmTMB and lme4 (tests/reference/glmm_structured_fits.R and its outputs)."""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

LINK_OF = {"crossed_binary": "logit", "nested_poisson": "log", "crossed_poisson": "log",
           "cbind_slope": "logit", "probit_crossed": "probit", "cloglog_crossed": "cloglog"}


def dense_codes(values):
    levels = sorted(set(int(v) for v in values))
    at = {v: i for i, v in enumerate(levels)}
    return [str(v) for v in levels], [at[int(v)] for v in values]


def structured_args(name):
    cols, ref = load_reference("glmm_structured", name)
    g = cols.pop("g")
    e0 = cols.pop("e0")
    w = cols.pop("w")
    x = cols.pop("x")
    fixed = sorted((k for k in cols if k.startswith("X_") and k != "X_0"), key=lambda k: int(k[2:]))
    numeric = {k: cols[k] for k in fixed}
    family = "poisson" if "poisson" in name else "binomial"
    factors = {"g": dense_codes(g)}
    if name == "nested_poisson":
        # Brood codes number the slots location by location: location c owns 2c and 2c + 1.
        factors["g"] = ([str(k) for k in range(int(max(g)) + 1)], [int(v) for v in g])
        factors["hh"] = (["0", "1"], [int(b) - 2 * int(c) for b, c in zip(e0, g)])
        re = "(1 | g/hh)"
    else:
        factors["h"] = dense_codes(e0)
        re = "(1 | g) + (1 | h)"
    lhs = "y"
    if name == "cbind_slope":
        succ = [round(y * m) for y, m in zip(cols["y"], w)]
        numeric["succ"] = [float(s) for s in succ]
        numeric["fail"] = [float(m - s) for m, s in zip(w, succ)]
        numeric["x"] = x
        lhs = "cbind(succ, fail)"
        fixed = ["x"]
        re = "(1 + x | g) + (1 | h)"
    else:
        numeric["y"] = cols["y"]
    formula = lhs + " ~ " + " + ".join(fixed) + " + " + re
    args = fit_args(formula=formula, numeric_columns=numeric, factor_columns=factors,
                    family=family, link=LINK_OF[name], satterthwaite=False)
    return args, ref


@pytest.mark.parametrize("name", list(LINK_OF))
def test_structured_fit_reaches_the_references_optimum(name):
    args, ref = structured_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["objective"] == "laplace"
    # The default road (gradient search, exact-profile stage) settled the fit without a fallback.
    kinds = {nt["kind"] for nt in r["notes"]}
    assert not kinds & {"exact_profile_fallback", "gradient_search_fallback", "pirls_exhausted"}
    best = max(v for v in (ref["loglik"][0], ref["tmb_loglik"][0]) if not math.isnan(v))
    assert r["loglik"] >= best - 1e-6
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5, atol=1e-7)
    # tau2 holds the squares of theta (engine order): theta to 1e-4 relative.
    np.testing.assert_allclose(np.sqrt(r["tau2"]), np.abs(ref["theta"]), rtol=1e-4, atol=1e-6)


def test_nested_and_crossed_broods_are_one_model():
    nested = _native.fit(**structured_args("nested_poisson")[0])
    crossed = _native.fit(**structured_args("crossed_poisson")[0])
    assert nested["loglik"] == pytest.approx(crossed["loglik"], rel=0, abs=1e-7)
    np.testing.assert_allclose(nested["se"], crossed["se"], rtol=1e-6)
    assert all(math.isfinite(v) and v > 0 for v in nested["se"])
    # The same random effects, whichever grouping is the primary one: locations, and broods as
    # location:slot against the brood codes 2 location + slot.
    locations = dict(zip(*(nested["ranef_blocks"][0][k] for k in ("levels", "values"))))
    for level, v in zip(*(crossed["ranef_blocks"][1][k] for k in ("levels", "values"))):
        assert v == pytest.approx(locations[level], abs=1e-6)
    cols, _ = load_reference("glmm_structured", "crossed_poisson")
    codes = sorted(set(int(v) for v in cols["g"]))
    broods = dict(zip(codes, crossed["ranef_blocks"][0]["values"]))
    block = nested["ranef_blocks"][1]
    assert len(block["levels"]) == len(codes)
    for level, v in zip(block["levels"], block["values"]):
        location, slot = map(int, level.split(":"))
        assert v == pytest.approx(broods[2 * location + slot], abs=1e-6)
