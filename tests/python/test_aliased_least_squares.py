"""Least-squares fits whose designs have aliased columns, against R's lm
(tests/reference/aliased_designs.R): the aliased pattern, the residual sum of squares, the
fitted values and the estimable coefficients."""

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

# (case, formula, factor columns, relative tolerance of the kept coefficients)
CASES = [
    # eight two-level factors on 500 rows: 50 of 256 cells empty, some interactions aliased
    ("f8", "y ~ a0 * a1 * a2 * a3 * a4 * a5 * a6 * a7", [f"a{j}" for j in range(8)], 1e-8),
    # nine factors: 512 columns on 500 rows
    ("f9", "y ~ a0 * a1 * a2 * a3 * a4 * a5 * a6 * a7 * a8", [f"a{j}" for j in range(9)], 1e-8),
    # three factors on 12 rows with two empty cells
    ("small", "y ~ a * b * c", ["a", "b", "c"], 1e-8),
    # x3 = x1 + x2 (aliased) beside x4 = x1 + 1e-5 noise (kept: its coefficient and x1's are
    # determined only to about cond(X) * 1e-16, hence the looser tolerance)
    ("near", "y ~ x1 + x2 + x3 + x4", [], 1e-4),
]


def fit_case(case, formula, factors):
    cols, ref = load_reference("aliased", case)
    numeric = {k: v for k, v in cols.items() if k not in factors}
    factor_columns = {k: (["0", "1"], [int(v) for v in cols[k]]) for k in factors}
    r = _native.fit(**fit_args(formula=formula, numeric_columns=numeric,
                               factor_columns=factor_columns))
    return r, ref


@pytest.mark.parametrize("case,formula,factors,coef_rtol", CASES, ids=[c[0] for c in CASES])
def test_aliased_designs_match_lm(case, formula, factors, coef_rtol):
    r, ref = fit_case(case, formula, factors)
    assert r["converged"] is True, (r["boundary"], r["notes"])
    expected = [bool(v) for v in ref["aliased"]]
    assert r["aliased"] == expected
    assert r["rss"] == pytest.approx(ref["rss"][0], rel=1e-8)
    fitted, ref_fitted = np.array(r["fitted"]), np.array(ref["fitted"])
    np.testing.assert_allclose(fitted, ref_fitted, rtol=1e-8,
                               atol=1e-8 * np.max(np.abs(ref_fitted)))
    beta, ref_beta = np.array(r["beta"]), np.array(ref["coef"])
    kept = ~np.array(expected)
    assert np.all(np.isnan(beta[~kept]))
    np.testing.assert_allclose(beta[kept], ref_beta[kept], rtol=coef_rtol,
                               atol=coef_rtol * np.max(np.abs(ref_beta[kept])))
    assert np.all(np.isfinite(np.array(r["se"])[kept]))
