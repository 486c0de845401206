"""Aliased columns that are exact combinations, with large coefficients, of nearly collinear
earlier columns, against R (tests/reference/aliased_collinear.R). Decided on X'X, the remainder of
such a column is mostly the rounding of the normal equations, which square the condition number
of the earlier columns, and the column was kept with coefficients near 1e15; R's QR of X drops it.
"""
import os

import numpy as np
import pytest

from veltra import _native
from conftest import REFERENCE_DIR, fit_args

EPS = np.finfo(float).eps

REPRODUCER = {
    "y": [0.53, 1.66, 0.63, -0.18, -1.52, -1.56, 0.2, 0.69],
    "c": [1.0, 3.0, 0.0, 2.0, 5.0, 1.0, 0.0, 2.0],
    "x1": [-1.431, -0.937, 0.394, -0.524, 0.526, 0.807, -1.444, 1.017],
    "x2": [-1.4310894, -0.9366859000000001, 0.39410935, -0.52408085, 0.52603015, 0.80703225,
           -1.4439505, 1.01720895],
    "x3": [-0.596000000000115, 2.0939999999998924, 0.7290000000000537, -0.5390000000001413,
           0.2009999999996737, 0.21499999999970618, 0.33000000000023755, 1.3929999999999036],
}
GROUPS = {"g": (["0", "1", "2"], [0, 1, 2, 0, 1, 2, 0, 1])}


def reproducer_reference():
    ref = {}
    with open(os.path.join(REFERENCE_DIR, "aliased", "collinear_reproducer_results.txt")) as f:
        for line in f:
            words = line.split()
            ref[words[0]] = [float(w) for w in words[1:]]
    return ref


# (model, formula, family, link, factor columns, the key of its likelihood or rss, its tolerance):
# x1 and x2 differ by about 1e-4 of their scale, so the kept coefficients (about 5e3, cancelling)
# are determined to about cond(X)^2 * 1e-16 ~ 1e-8 relative to their size; the lmer reference
# itself is an optimum of nloptwrap to about 1e-8.
REPRODUCER_ROWS = [
    ("lm", "y ~ x1 + x2 + x3", "gaussian", "identity", {}, "rss", 1e-9),
    ("glm", "c ~ x1 + x2 + x3", "poisson", "log", {}, "loglik", 1e-9),
    ("lmer", "y ~ x1 + x2 + x3 + (1|g)", "gaussian", "identity", GROUPS, "loglik", 1e-6),
]


@pytest.mark.parametrize("model,formula,family,link,factors,key,rtol", REPRODUCER_ROWS,
                         ids=[r[0] for r in REPRODUCER_ROWS])
def test_reproducer_drops_the_combination(model, formula, family, link, factors, key, rtol):
    ref = reproducer_reference()
    r = _native.fit(**fit_args(formula=formula, numeric_columns=REPRODUCER, factor_columns=factors,
                               family=family, link=link))
    assert r["aliased"] == [bool(v) for v in ref[f"aliased_{model}"]]
    assert r["converged"] is True, (r["boundary"], r["notes"])
    beta, ref_beta = np.array(r["beta"]), np.array(ref[f"coef_{model}"])
    assert np.isnan(beta[3])
    np.testing.assert_allclose(beta[:3], ref_beta[:3], rtol=0,
                               atol=1e-7 * np.max(np.abs(ref_beta[:3])))
    value = r["rss"] if key == "rss" else r["loglik"]
    assert value == pytest.approx(ref[f"{key}_{model}"][0], rel=rtol, abs=rtol)


def family_designs():
    """The designs of aliased/collinear_family.txt: (seed, data columns, aliased, coef, rss)."""
    with open(os.path.join(REFERENCE_DIR, "aliased", "collinear_family.txt")) as f:
        lines = [line.split() for line in f]
    designs, i = [], 0
    while i < len(lines):
        _, seed, _, width = lines[i]
        cols = {w[0]: [float(v) for v in w[1:]] for w in lines[i + 1:i + 1 + int(width)]}
        rest = {w[0]: [float(v) for v in w[1:]] for w in lines[i + 1 + int(width):i + 4 + int(width)]}
        designs.append((int(seed), cols, [bool(v) for v in rest["aliased"]],
                        np.array(rest["coef"]), rest["rss"][0]))
        i += 4 + int(width)
    return designs


def test_collinear_family_matches_lm():
    """Every seed: the aliased pattern exactly. Both fits solve the same least-squares problem on
    the kept columns by backward-stable methods, so their coefficients can differ by up to about
    eps * kappa^2 of the largest (kappa the condition number of the kept design with unit-norm
    columns, 6e3 to 2e5 here from the chain's steps of about 1e-4; the residual is not small
    against y, so the kappa^2 term of the perturbation bound counts), and the rss, a minimum, by
    about eps * kappa relative. The bounds allow a factor of 10 on each (the largest differences
    seen are about 2e-3 and 0.4 of eps * kappa^2 and eps * kappa)."""
    designs = family_designs()
    assert len(designs) == 300
    for seed, cols, aliased, ref_coef, ref_rss in designs:
        names = [k for k in cols if k != "y"]
        r = _native.fit(**fit_args(formula="y ~ " + " + ".join(names), numeric_columns=cols))
        assert r["aliased"] == aliased, seed
        assert r["converged"] is True, (seed, r["boundary"], r["notes"])
        kept = ~np.array(aliased)
        x = np.column_stack([np.ones(len(cols["y"]))] + [cols[k] for k in names])[:, kept]
        kappa = np.linalg.cond(x / np.linalg.norm(x, axis=0))
        beta = np.array(r["beta"])
        assert np.all(np.isnan(beta[~kept])), seed
        scale = np.max(np.abs(ref_coef[kept]))
        assert np.max(np.abs(beta[kept] - ref_coef[kept])) <= 10 * EPS * kappa**2 * scale, seed
        assert r["rss"] == pytest.approx(ref_rss, rel=10 * EPS * kappa), seed


# A design whose every column is aliased is a model of width 0: the fit fails with its cause, with
# or without a warm start, and never reads the aliased columns as kept ones.
@pytest.mark.parametrize("family,link", [("gaussian", "identity"), ("poisson", "log")])
@pytest.mark.parametrize("start", [None, ([0.5], [], None)], ids=["cold", "warm"])
def test_every_column_aliased(family, link, start):
    r = _native.fit(**fit_args(formula="y ~ 0 + z",
                               numeric_columns={"y": [1.0, 2.0, 3.0, 4.0, 5.0], "z": [0.0] * 5},
                               family=family, link=link, warm_start=start))
    assert r["aliased"] == [True]
    assert np.isnan(r["beta"][0])
    assert r["converged"] is False
    assert [n["kind"] for n in r["notes"]] == ["failure_cause"]
