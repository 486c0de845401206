"""Crossed and nested groupings through fit() (the sparse workspace), against lme4
(tests/reference/sparse_lmm.R and its outputs)."""

import os

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

REF = os.path.join(os.path.dirname(__file__), "..", "reference", "sparse_lmm")

# name: formula, block sizes in declaration order, weight column
CASES = {
    "crossed_two": ("y ~ 1 + x + (1 | g) + (1 | f)", [1, 1], None),
    "crossed_three": ("y ~ 1 + x + (1 | g) + (1 | f) + (1 | h)", [1, 1, 1], None),
    "nested": ("y ~ 1 + x + (1 | a) + (1 | a:b) + (1 | c)", [1, 1, 1], None),
    "crossed_slope": ("y ~ 1 + x + (1 | g) + (1 + x | f)", [1, 2], None),
    "crossed_weights": ("y ~ 1 + x + (1 | g) + (1 | f)", [1, 1], "w"),
}


def load(name):
    return load_reference("sparse_lmm", name)


def varcorr_from_theta(theta, sizes, sigma2):
    """Packed lower triangles (by columns) of sigma2 * L L' per block, L packed from theta."""
    out, at = [], 0
    for q in sizes:
        L = np.zeros((q, q))
        for j in range(q):
            for i in range(j, q):
                L[i, j] = theta[at]
                at += 1
        cov = sigma2 * L @ L.T
        out.extend(cov[i, j] for j in range(q) for i in range(j, q))
    return out


@pytest.mark.parametrize("reml", [True, False])
@pytest.mark.parametrize("name", list(CASES))
def test_against_lme4(name, reml):
    formula, sizes, wcol = CASES[name]
    cols, ref = load(name)
    weights = cols.pop(wcol) if wcol else None
    tag = "REML" if reml else "ML"
    r = _native.fit(**fit_args(formula=formula, numeric_columns=cols, weights=weights, reml=reml))
    assert r["converged"]
    assert r["loglik"] == pytest.approx(ref["loglik_" + tag][0], abs=1e-6)
    np.testing.assert_allclose(r["beta"], ref["fixef_" + tag], rtol=1e-5)
    np.testing.assert_allclose(r["se"], ref["se_" + tag], rtol=1e-5)
    expected = varcorr_from_theta(ref["theta_" + tag], sizes, ref["sigma2_" + tag][0])
    varcorr = [v for block in r["varcorr"] for v in block]
    np.testing.assert_allclose(varcorr, expected, rtol=2e-4, atol=1e-9)
    assert r["df_method"] == "satterthwaite"
    assert all(0.0 <= p <= 1.0 for p in r["coef_p"])
