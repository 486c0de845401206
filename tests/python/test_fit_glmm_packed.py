"""GLMMs on the packed-row layout through fit(): random slopes on two crossed groupings, a large
crossed binary design (sparse system), a binomial cbind model with a slope on the second
grouping and a nested grouping with ten slots per group, against lme4 and glmmTMB
(tests/reference/glmm_packed.R and its outputs)."""

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

# name: (formula, family)
CASES = {
    "poisson_slopes": ("y ~ x + (1 + x | g) + (1 + x | h)", "poisson"),
    "binary_crossed": ("y ~ x + (1 | g) + (1 | h)", "binomial"),
    "cbind_slope": ("cbind(succ, fail) ~ x + (1 | g) + (1 + x | h)", "binomial"),
    "nested": ("y ~ x + (1 | g/hh)", "poisson"),
}
LINK = {"binomial": "logit", "poisson": "log"}


def packed_args(name):
    formula, family = CASES[name]
    cols, ref = load_reference("glmm_packed", name)
    g = [str(int(v)) for v in cols.pop("g")]
    h = [int(v) for v in cols.pop("h")]
    w = cols.pop("w")
    factors = {"g": (sorted(set(g), key=int), [int(v) for v in g])}
    if name == "nested":
        factors["g"] = ([str(k) for k in range(max(int(v) for v in g) + 1)], [int(v) for v in g])
        factors["hh"] = ([str(k) for k in range(10)], [v % 10 for v in h])
    else:
        levels = max(h) + 1
        factors["h"] = ([str(k) for k in range(levels)], h)
    factor_columns = {k: (lv, codes) for k, (lv, codes) in factors.items()}
    if name == "cbind_slope":
        succ = [round(y * m) for y, m in zip(cols["y"], w)]
        cols["succ"] = [float(s) for s in succ]
        cols["fail"] = [float(m - s) for m, s in zip(w, succ)]
        del cols["y"]
    args = fit_args(formula=formula, numeric_columns=cols, factor_columns=factor_columns,
                    family=family, link=LINK[family], satterthwaite=False)
    return args, ref


def ranef_in_engine_order(r):
    out = []
    for block in r["ranef_blocks"]:
        q = len(block["terms"])
        order = sorted(range(len(block["levels"])), key=lambda i: [int(t) for t in
                                                                   str(block["levels"][i]).split(":")][::-1]
                       if ":" in str(block["levels"][i]) else float(block["levels"][i]))
        out.extend(block["values"][i * q + k] for i in order for k in range(q))
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_packed_fit_reaches_the_references_optimum(name):
    args, ref = packed_args(name)
    r = _native.fit(**args)
    assert r["converged"] is True
    assert r["objective"] == "laplace"
    best = max(ref["loglik"][0], ref["tmb_loglik"][0])
    assert r["loglik"] >= best - 1e-6
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-5, atol=1e-7)
    # tau2 holds the squares of theta (engine order): theta to 1e-4 relative.
    np.testing.assert_allclose(np.sqrt(r["tau2"]), np.abs(ref["theta"]), rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(ranef_in_engine_order(r), ref["ranef"], atol=1e-4)
