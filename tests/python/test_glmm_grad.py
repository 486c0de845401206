"""Laplace GLMMs with correlated random slopes (three covariance parameters) through fit(): the
gradient search settles them, against glmmTMB (tests/reference/glmm_fit.R, "slopes")."""

import functools

import numpy as np
import pytest

from veltra import _native
from conftest import fit_args, load_reference

# name: (formula, family, link, log-likelihood tolerance)
SLOPES = {
    "plant_slopes": ("y ~ trt + rack + (1 + trt | g)", "poisson", "log", 1e-6),
    "binomial_slopes": ("y ~ x + (1 + x | g)", "binomial", "logit", 1e-6),
    "gamma_slopes": ("y ~ x + (1 + x | g)", "gamma", "log", 1e-5),
}


@functools.lru_cache(maxsize=None)
def _fit(name):
    # One fit per design serves both tests (they only read the result).
    formula, family, link, _ = SLOPES[name]
    cols, ref = load_reference("glmm_fit", name)
    r = _native.fit(**fit_args(formula=formula, numeric_columns=cols, family=family, link=link,
                               satterthwaite=False))
    return r, ref


@pytest.mark.parametrize("name", sorted(SLOPES))
def test_gradient_search_reaches_glmmtmb_optimum(name):
    _, family, _, tol = SLOPES[name]
    r, ref = _fit(name)
    assert r["converged"] is True
    assert r["loglik"] >= ref["tmb_loglik"][0] - tol
    # A clean stop. The search usually ends when the predicted decrease falls below the noise of
    # the values ("noise_floor"), a clean stop too.
    assert r["outer_stop"] in ("pgrad", "fdelta", "noise_floor")
    assert r["n_grad"] > 1
    assert np.isfinite(r["outer_decrement"])
    assert "gradient_search_fallback" not in {nt["kind"] for nt in r["notes"]}
    np.testing.assert_allclose(r["beta"], ref["tmb_fixef"], rtol=1e-4, atol=1e-6)
    varcorr = [v for block in r["varcorr"] for v in block]
    np.testing.assert_allclose(varcorr, ref["tmb_varcorr"], rtol=2e-4, atol=1e-6)
    if family == "gamma":
        assert r["dispersion"] == pytest.approx(ref["tmb_disp"][0], rel=1e-4)
    assert r["df"] == ref["df"][0]


@pytest.mark.parametrize("name", sorted(SLOPES))
def test_closed_form_gradient_settles_the_optimum(name):
    # The search's gradient is the closed-form one, free of differencing noise: its last
    # predicted decrease is tiny and the optimum agrees with glmmTMB's to 1e-8 in log-likelihood.
    r, ref = _fit(name)
    assert r["outer_decrement"] < 1e-9
    assert r["loglik"] == pytest.approx(ref["tmb_loglik"][0], rel=0, abs=1e-8)
