"""GLM answers that the model maps exactly under a change of scale: every prior weight times one
constant (10^-14 .. 10^14), and Gamma and inverse Gaussian responses in other units (10^-300 ..
10^300), against R's glm and MASS::glm.nb at unit scale (tests/reference/glm_scale.R) and
against the same fits at unit scale.

Under weights times s the coefficients stay; standard errors of the fixed-dispersion families
(binomial, Poisson, negative binomial) go over sqrt s, and their Wald statistics times s; the
Gamma and inverse Gaussian Pearson dispersion goes times s, so their standard errors and F rows
stay. Under responses times s on a log link the slopes stay, the intercept moves by ln s, the
Gamma dispersion stays and the inverse Gaussian one goes over s; standard errors, z-values and
table rows stay."""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import load_reference

DATA, REF = load_reference("glm_scale", "scale")
RTOL = 1e-6


def fit(formula, columns, family, link, weights=None, **extra):
    return _native.fit(formula, columns, {}, family, link, "hessian", 1, None, weights, None,
                       None, True, None, **extra)


def kinds(r):
    return sorted(nt["kind"] for nt in r["notes"])


# ------------------------------------------------------------------ reproducers against R

X8 = REF["x8"]
Y8 = REF["y8"]
COLS = {k: DATA[k] for k in ("x1", "x2")}

# (case, family, response and weights at scale s, reference case, factor s, what s scales)
REPRODUCERS = [
    ("gamma8", "gamma", 1e160, "response"),
    ("gamma8", "gamma", 1e-160, "response"),
    ("ig8", "inversegaussian", 1e120, "response"),
    ("ig8", "inversegaussian", 1e100, "response"),
    ("ig8", "inversegaussian", 1e300, "response"),
    ("ig8", "inversegaussian", 1e-300, "response"),
    ("pois_w", "poisson", 1e-11, "weights"),
    ("pois_w", "poisson", 1e-14, "weights"),
    ("pois_w", "poisson", 1e14, "weights"),
    ("bin_w", "binomial", 1e-12, "weights"),
    ("nb_w", "negativebinomial", 1e-13, "weights"),
    ("nb_w", "negativebinomial", 1e12, "weights"),
]

RESPONSE = {"pois_w": ("y_pois", "w"), "bin_w": ("y_bin", "m"), "nb_w": ("y_nb", "w")}
LINK = {"binomial": "logit"}


@pytest.mark.parametrize("case,family,s,what", REPRODUCERS,
                         ids=[f"{c}-{w}-{s:g}" for c, _, s, w in REPRODUCERS])
def test_scaled_fit_matches_r_at_unit_scale(case, family, s, what):
    link = LINK.get(family, "log")
    if what == "response":
        r = fit("y ~ x", {"y": [v * s for v in Y8], "x": X8}, family, link)
    else:
        yname, wname = RESPONSE[case]
        cols = dict(COLS, y=DATA[yname])
        r = fit("y ~ x1 + x2", cols, family, link, [v * s for v in DATA[wname]])
    assert r["converged"] is True
    assert kinds(r) == []
    beta = np.array(r["beta"])
    se = np.array(r["se"])
    want_beta = np.array(REF[case + "_beta"])
    want_se = np.array(REF[case + "_se"])
    want_disp = REF[case + "_dispersion"][0]
    if what == "response":
        want_beta[0] += math.log(s)
        if family == "inversegaussian":
            want_disp /= s
    elif family in ("poisson", "binomial", "negativebinomial"):
        want_se /= math.sqrt(s)
    np.testing.assert_allclose(beta, want_beta, rtol=RTOL, atol=1e-9)
    np.testing.assert_allclose(se, want_se, rtol=RTOL)
    assert r["dispersion"] == pytest.approx(want_disp, rel=1e-5 if family == "negativebinomial" else RTOL)
    assert np.all(se > 0)


def test_gamma_and_inverse_gaussian_at_unit_scale_match_r():
    for case, family, y, cols, formula in (
            ("gamma", "gamma", DATA["y_gamma"], COLS, "y ~ x1 + x2"),
            ("ig", "inversegaussian", DATA["y_ig"], COLS, "y ~ x1 + x2")):
        r = fit(formula, dict(cols, y=y), family, "log")
        np.testing.assert_allclose(r["beta"], REF[case + "_beta"], rtol=RTOL)
        np.testing.assert_allclose(r["se"], REF[case + "_se"], rtol=RTOL)
        assert r["dispersion"] == pytest.approx(REF[case + "_dispersion"][0], rel=RTOL)


# ------------------------------------------------------------------ seeded invariance families

WEIGHT_POWERS = [-14, -11, -7, -3, 3, 7, 11, 14]
RESPONSE_POWERS = [-300, -200, -100, -30, 30, 100, 200, 300]
FIXED_DISPERSION = ("poisson", "binomial", "negativebinomial")


def seeded_design(seed, family):
    """A random design of 12 to 60 rows with one to three covariates, a response of the family
    and positive prior weights (binomial: the trial counts)."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(12, 61))
    k = int(rng.integers(1, 4))
    xs = {f"x{j}": rng.normal(size=n) * rng.uniform(0.3, 2.0) for j in range(k)}
    eta = rng.normal(0.2, 0.3) + sum(rng.normal(0, 0.4) * v for v in xs.values())
    w = rng.uniform(0.2, 4.0, size=n)
    if family == "poisson":
        y = rng.poisson(np.exp(eta)).astype(float)
    elif family == "negativebinomial":
        mu = np.exp(eta + 1.0)
        y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    elif family == "binomial":
        w = rng.integers(1, 15, size=n).astype(float)
        y = rng.binomial(w.astype(int), 1 / (1 + np.exp(-eta))) / w
    elif family == "gamma":
        y = rng.gamma(3.0, np.exp(eta) / 3.0)
    else:
        mu = np.exp(eta)
        y = rng.wald(mu, 5.0)
    cols = {name: list(v) for name, v in xs.items()}
    cols["y"] = list(y)
    return "y ~ " + " + ".join(xs), cols, list(w)


def assert_same_fit(base, r, *, beta_shift=0.0, se_factor=1.0, disp_factor=1.0,
                    stat_factor=1.0, ignore=()):
    assert r["converged"] == base["converged"]
    assert [k for k in kinds(r) if k not in ignore] == [k for k in kinds(base) if k not in ignore]
    if not base["converged"]:
        return
    beta = np.array(r["beta"])
    beta[0] -= beta_shift
    np.testing.assert_allclose(beta, base["beta"], rtol=RTOL, atol=1e-9)
    np.testing.assert_allclose(np.array(r["se"]) / se_factor, base["se"], rtol=RTOL)
    assert r["dispersion"] / disp_factor == pytest.approx(base["dispersion"], rel=RTOL)
    tables = ["term_table_type2", "term_table_type3"]
    if (base.get("term_table_type3_lrt") or {}).get("statistic") is not None:
        tables += ["term_table_type2_lrt", "term_table_type3_lrt"]
    for key in tables:
        got = np.array(r[key]["statistic"]) / stat_factor
        np.testing.assert_allclose(got, base[key]["statistic"], rtol=RTOL)
        if stat_factor == 1.0:
            np.testing.assert_allclose(r[key]["p_value"], base[key]["p_value"], rtol=1e-5,
                                       atol=1e-300)


WEIGHT_FAMILIES = ["poisson", "binomial", "negativebinomial", "gamma", "inversegaussian"]


@pytest.mark.parametrize("family", WEIGHT_FAMILIES)
@pytest.mark.parametrize("seed", range(30))
def test_every_weight_times_one_constant_changes_nothing_the_model_does_not(family, seed):
    formula, cols, w = seeded_design(1000 * seed + 7, family)
    link = "logit" if family == "binomial" else "log"
    fixed = family in FIXED_DISPERSION
    # Likelihood-ratio rows exist for the fixed-dispersion families; they scale as the Wald rows.
    extra = {"anova_test": "LRT"} if fixed else {}
    base = fit(formula, cols, family, link, w, **extra)
    assert base["converged"] is True
    for power in WEIGHT_POWERS:
        try:
            assert_same_fit_at_weight_scale(base, formula, cols, family, link, w, 10.0 ** power,
                                            extra)
        except AssertionError as e:
            raise AssertionError(f"weights times 1e{power}: {e}") from e


def assert_same_fit_at_weight_scale(base, formula, cols, family, link, w, s, extra=None):
    """The fit with every weight times s is `base` as the model says: standard errors over
    sqrt(s) and statistics times s where the dispersion is fixed, the dispersion times s where it
    is estimated."""
    fixed = family in FIXED_DISPERSION
    r = fit(formula, cols, family, link, [v * s for v in w], **(extra or {}))
    # R's rule for whole successes (|y w - round(y w)| > 0.001) reads the weights' units.
    ignore = ("non_integer_response",) if family == "binomial" else ()
    assert_same_fit(base, r, se_factor=1 / math.sqrt(s) if fixed else 1.0,
                    disp_factor=1.0 if fixed else s, stat_factor=s if fixed else 1.0,
                    ignore=ignore)


@pytest.mark.parametrize("family", ["gamma", "inversegaussian"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("seed", range(20))
def test_responses_in_other_units_change_nothing_the_model_does_not(family, weighted, seed):
    formula, cols, w = seeded_design(1000 * seed + 11, family)
    weights = w if weighted else None
    base = fit(formula, cols, family, "log", weights)
    assert base["converged"] is True
    for power in RESPONSE_POWERS:
        s = 10.0 ** power
        scaled = dict(cols, y=[v * s for v in cols["y"]])
        r = fit(formula, scaled, family, "log", weights)
        try:
            assert_same_fit(base, r, beta_shift=math.log(s),
                            disp_factor=1 / s if family == "inversegaussian" else 1.0)
            assert all(v > 0 for v in r["se"])
        except AssertionError as e:
            raise AssertionError(f"responses times 1e{power}: {e}") from e


# Weights at the edge of the doubles: the working weights have a floor (1e-300) that must not
# read the prior weights' units. Every weight 1e-300 used to put every row on that floor, and a
# fit came out converged with estimates up to 100% off.
EDGE_SERIES = [("poisson", "log"), ("binomial", "logit"), ("binomial", "probit"),
               ("binomial", "cloglog"), ("negativebinomial", "log"), ("gamma", "log"),
               ("gamma", "inverse"), ("inversegaussian", "log"),
               ("inversegaussian", "inverse_squared")]


@pytest.mark.parametrize("family,link", EDGE_SERIES, ids=[f"{f}-{l}" for f, l in EDGE_SERIES])
@pytest.mark.parametrize("s", [1e-300, 1e300])
def test_weights_at_the_edge_of_the_doubles_change_nothing_the_model_does_not(family, link, s):
    for seed in range(6):
        formula, cols, w = seeded_design(1000 * seed + 13, family)
        base = fit(formula, cols, family, link, w)
        assert base["converged"] is True
        try:
            assert_same_fit_at_weight_scale(base, formula, cols, family, link, w, s)
        except AssertionError as e:
            raise AssertionError(f"seed {seed}: {e}") from e
