"""Prior weights near the ends of the doubles, on every road. Least squares, the linear mixed
model and the GLMs give the same estimates and standard errors at every scale of their weights
(only a residual variance or a fixed-dispersion family's information follows the scale); a row
whose weight is 1e-300 adds nothing to the sums, as lme4 finds (tests/reference/weight_scale.R);
a GLMM whose weights shrink toward 0 weighs its data less and less against the random effects and
goes to the GLM with variance 0 (glm, MASS::glm.nb and glmmTMB in the same script). Every fit of
the scans either gives that answer or fails with a note that says why."""

import csv
import math
import os
import random

import numpy as np
import pytest
from scipy import optimize, special

from veltra import _native
from conftest import REFERENCE_DIR, load_reference_results

_, REF = load_reference_results("weight_scale", "weights")


def read_columns(name):
    with open(os.path.join(REFERENCE_DIR, "weight_scale", name + ".csv")) as f:
        rows = list(csv.DictReader(f))
    return {k.strip(): [float(r[k]) for r in rows] for k in rows[0]}


LMM = read_columns("lmm")
GLMM = read_columns("glmm")


def fit(formula, numeric, factors=None, family="gaussian", link="identity", weights=None,
        reml=None, nagq=1, dispersion=None):
    return _native.fit(formula, numeric, factors or {}, family, link, "hessian", nagq, dispersion,
                       weights, None, None, False, reml)


def groups(codes):
    top = int(max(codes)) + 1
    return ([f"g{k}" for k in range(top)], [int(c) for c in codes])


def causes(r):
    return [nt["detail"] for nt in r["notes"] if nt["kind"] == "failure_cause"]


def failed_with_cause(r):
    return r["converged"] is False and r["boundary"] == "no_optimum" and causes(r) != []


# ------------------------------------------------------------------ reproducers against R

# Every fifth row at weight s: lme4 gives one fit for s = 1e-10 .. 1e-300 (those rows still count
# in the Gaussian density's row count, so it is not the fit without them, lmm_drop). The rows at
# 1e-300 once put the others at 2^199 after the geometric-mean rescaling: the fit ended at a
# variance of 8e57 or a NaN log-likelihood.
@pytest.mark.parametrize("s", [1e-300, 1e-100, 1e-10])
def test_lmm_rows_at_tiny_weight_match_lme4(s):
    key = f"lmm_{s:.0e}"
    w = [s if t else v for v, t in zip(LMM["w"], LMM["tiny"])]
    r = fit("y ~ x + (1 | g)", {"y": LMM["y"], "x": LMM["x"]}, {"g": groups(LMM["g"])},
            weights=w, reml=True)
    assert r["converged"] is True and r["boundary"] == "interior" and r["notes"] == []
    assert r["beta"] == pytest.approx(REF[key + "_beta"], rel=1e-6)
    assert r["varcorr"][0][0] == pytest.approx(REF[key + "_var"][0], rel=1e-5)
    assert r["dispersion"] == pytest.approx(REF[key + "_sigma2"][0], rel=1e-5)
    assert r["loglik"] == pytest.approx(REF[key + "_loglik"][0], abs=1e-6)


def scale_data(seed, n=30):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    return x, rng.uniform(0.5, 2.0, n), rng


# Least squares with every weight times 1e300 (responses near 1e5) failed with "coefficient
# variance is inf"; a Gamma GLM with one weight of 1e-200 had the right coefficients and a NaN
# log-likelihood (the dispersion's Newton slope took 0 times the overflowed trigamma).
def test_least_squares_weights_times_1e300_fit():
    x, w, rng = scale_data(6410)
    y = 1e5 + 3e4 * x + 1.2e5 * rng.standard_normal(x.size)
    cols = {"y": list(y), "x": list(x)}
    base = fit("y ~ x", cols, weights=list(w))
    for c in (1e300, 1e-300):
        r = fit("y ~ x", cols, weights=list(w * c))
        assert r["converged"] is True and r["notes"] == []
        # The residual variance follows the weights' scale, past the doubles at 1e300 (1.5e10
        # times 1e300); nothing else does.
        assert r["dispersion"] == pytest.approx(base["dispersion"] * c, rel=1e-10)
        # w * c rounds each weight once; a response near 1e5 spends 10 bits on its mean.
        assert r["beta"] == pytest.approx(base["beta"], rel=1e-10)
        assert r["se"] == pytest.approx(base["se"], rel=1e-10)
        assert r["loglik"] == pytest.approx(base["loglik"], rel=1e-12)
        assert r["coef_p"] == pytest.approx(base["coef_p"], rel=1e-8)


def gamma_ml_loglik(y, mu, w):
    """The Gamma log-likelihood at the means mu, maximised over the dispersion by scipy."""
    def negative(log_phi):
        k = w / math.exp(log_phi)
        return -np.sum(k * np.log(k * y / mu) - k * y / mu - special.gammaln(k) - np.log(y))
    best = optimize.minimize_scalar(negative, bounds=(-20.0, 5.0), method="bounded",
                                    options={"xatol": 1e-12})
    return -best.fun


def test_gamma_glm_with_one_weight_of_1e_minus_200():
    x, _, rng = scale_data(6411)
    y = np.exp(0.3 + 0.2 * x + 0.3 * rng.standard_normal(x.size))
    w = np.ones(x.size)
    w[3] = 1e-200
    r = fit("y ~ x", {"y": list(y), "x": list(x)}, family="gamma", link="log", weights=list(w))
    assert r["converged"] is True and r["notes"] == []
    mu = np.exp(r["beta"][0] + r["beta"][1] * x)
    assert r["loglik"] == pytest.approx(gamma_ml_loglik(y, mu, w), rel=1e-9)


# A held dispersion that the family cannot hold is refused, not ignored (a gaussian fit with
# dispersion=100 came back with its own SEs and no note). Binomial and Poisson fits hold 1.
@pytest.mark.parametrize("family, link, formula, held, text", [
    ("gaussian", "identity", "y ~ x", 100.0,
     "a gaussian model cannot hold a dispersion of 100: its residual variance is estimated"),
    ("gaussian", "identity", "y ~ x + (1 | g)", 2.0,
     "a gaussian model cannot hold a dispersion of 2: its residual variance is estimated"),
    ("poisson", "log", "y ~ x", 2.5,
     "a poisson model cannot hold a dispersion of 2.5: its dispersion is 1"),
    ("binomial", "logit", "y ~ x", 0.5,
     "a binomial model cannot hold a dispersion of 0.5: its dispersion is 1"),
    ("negativebinomial", "log", "y ~ x", 3.0,
     "a negativebinomial model cannot hold a dispersion of 3: its shape is estimated instead"),
    ("poisson", "log", "y ~ x", 1.0, None),
    ("binomial", "logit", "y ~ x + (1 | g)", 1.0, None),
])
def test_held_dispersion_the_family_cannot_hold(family, link, formula, held, text):
    y = [float(v) for v in GLMM["y_pois"]] if family != "binomial" else \
        [float(v > 2) for v in GLMM["y_pois"]]
    if family == "gaussian":
        y = [float(v) for v in GLMM["x"]]
        cols = {"y": y, "x": GLMM["w"]}
    else:
        cols = {"y": y, "x": GLMM["x"]}
    args = (formula, cols, {"g": groups(GLMM["g"])}, family, link)
    if text is None:
        r, base = fit(*args, dispersion=held), fit(*args)
        assert r["converged"] is True
        assert (r["beta"], r["se"], r["loglik"]) == (base["beta"], base["se"], base["loglik"])
        return
    with pytest.raises(ValueError) as e:
        fit(*args, dispersion=held)
    assert str(e.value) == (text + "; dispersion= applies to gamma and inversegaussian models")


# ------------------------------------------------------------------ seeded scans over the scale

# R squared, its adjusted form and the F test of two nested least-squares fits do not depend on
# the weights' scale; the rss follows it exactly, and is inf only where it is past the doubles
# (near 1e12 times c here). With weights near 1e307 R squared was NaN (both sums inf), and from
# 1e298 the comparison's F was NaN (inf - inf). Five seeded data sets per scale.
LS_WEIGHT_SCALES = [1e-300, 1e-100, 1e100, 1e290, 1e298, 1e300, 1e306, 5e307]


@pytest.mark.parametrize("c", LS_WEIGHT_SCALES, ids=[f"{c:g}" for c in LS_WEIGHT_SCALES])
def test_least_squares_summary_and_comparison_at_any_weight_scale(c):
    for seed in range(5):
        x, w, rng = scale_data(6440 + seed)
        z = rng.standard_normal(x.size)
        y = 1e5 + 3e4 * x + 1.2e5 * rng.standard_normal(x.size)
        cols = {"y": list(y), "x": list(x), "z": list(z)}
        compare = lambda wts: _native.compare("y ~ x", "y ~ x + z", cols, {}, "gaussian",
                                              "identity", 1, wts, None, None, None)
        base, base_cmp = fit("y ~ x + z", cols, weights=list(w)), compare(list(w))
        r, cmp = fit("y ~ x + z", cols, weights=list(w * c)), compare(list(w * c))
        assert r["converged"] is True and r["notes"] == [], (seed, r["notes"])
        for key in ("r_squared", "adj_r_squared"):
            assert r[key] == pytest.approx(base[key], rel=1e-9), (seed, key)
        expected = base["rss"] * c
        if math.isinf(expected):
            assert r["rss"] == math.inf
        else:
            assert r["rss"] == pytest.approx(expected, rel=1e-9), seed
        assert cmp["statistic"] == pytest.approx(base_cmp["statistic"], rel=1e-9), seed
        assert cmp["p_value"] == pytest.approx(base_cmp["p_value"], rel=1e-9), seed
        assert cmp["notes"] == [], seed


SCALES = [1e-300, 1e-200, 1e-100, 1e-20, 1e20, 1e100, 1e200, 1e300]


def scan_case(road, seed):
    rng = random.Random(seed)
    n, G = 36, 5
    g = [rng.randrange(G) for _ in range(n)]
    h = [rng.randrange(4) for _ in range(n)]
    u = [rng.gauss(0, 1.5) for _ in range(G)]
    x = [rng.gauss(0, 1) for _ in range(n)]
    w = [rng.uniform(0.2, 3.0) for _ in range(n)]
    eta = [0.5 + 0.4 * a + u[k] for a, k in zip(x, g)]
    factors = {"g": groups(g), "h": groups(h)}
    if road == "least_squares":  # residuals of 1e4: times 1e300 the sums overflowed
        y = [e + rng.gauss(0, 1e4) for e in eta]
        return "y ~ x", {"y": y, "x": x}, {}, "gaussian", "identity", w
    if road == "lmm_dense":
        y = [e + rng.gauss(0, 1) for e in eta]
        return "y ~ x + (1 | g)", {"y": y, "x": x}, factors, "gaussian", "identity", w
    if road == "lmm_sparse":
        y = [e + 0.5 * (k - 1.5) + rng.gauss(0, 1) for e, k in zip(eta, h)]
        return "y ~ x + (1 | g) + (1 | h)", {"y": y, "x": x}, factors, "gaussian", "identity", w
    if road == "gamma_glm":
        y = [math.exp(e + 0.3 * rng.gauss(0, 1)) for e in eta]
        return "y ~ x", {"y": y, "x": x}, {}, "gamma", "log", w
    if road == "poisson_glm":
        y = [float(np.random.default_rng(seed + i).poisson(math.exp(e))) for i, e in enumerate(eta)]
        return "y ~ x", {"y": y, "x": x}, {}, "poisson", "log", w
    raise AssertionError(road)


# Estimates and standard errors do not depend on the weights' scale on these roads (the Poisson
# GLM's standard errors go over sqrt c, its information being c times as large); the Gaussian
# log-likelihood does not either (each row's variance sigma^2 / w is unchanged). Five seeded data
# sets per road, eight scales each: every fit converged with the unscaled answer, or a cause.
@pytest.mark.parametrize("road", ["least_squares", "lmm_dense", "lmm_sparse", "gamma_glm",
                                  "poisson_glm"])
def test_weights_scale_scan(road):
    for seed in range(5):
        formula, cols, factors, family, link, w = scan_case(road, 6420 + seed)
        reml = True if road.startswith("lmm") else None
        base = fit(formula, cols, factors, family, link, weights=w, reml=reml)
        assert base["converged"] is True
        for c in SCALES:
            r = fit(formula, cols, factors, family, link, weights=[v * c for v in w], reml=reml)
            # Nothing in these models depends on the scale: no fit may fail, with or without a
            # cause.
            assert r["converged"] is True and r["notes"] == [], (seed, c, r["notes"])
            se_factor = 1.0 / math.sqrt(c) if road == "poisson_glm" else 1.0
            assert r["beta"] == pytest.approx(base["beta"], rel=1e-7, abs=1e-9), (seed, c)
            assert r["se"] == pytest.approx([s * se_factor for s in base["se"]], rel=1e-6), (seed, c)
            if family == "gaussian":
                assert r["loglik"] == pytest.approx(base["loglik"], rel=1e-9), (seed, c)
                assert sum(r["varcorr"], []) == pytest.approx(sum(base["varcorr"], []), rel=1e-5), \
                    (seed, c)


# ------------------------------------------------------------------ GLMMs: toward the GLM limit

GLMM_CASES = {
    "poisson": ("poisson", "log", "y_pois", "w"),
    "binomial": ("binomial", "logit", "y_bin", "trials"),
    "negativebinomial": ("negativebinomial", "log", "y_nb", "w"),
}


def glmm_fit(family, c, data=GLMM, nagq=1):
    fam, link, y, w = GLMM_CASES[family]
    return fit("y ~ x + (1 | g)", {"y": data[y], "x": data["x"]}, {"g": groups(data["g"])},
               fam, link, weights=[v * c for v in data[w]], nagq=nagq)


def at_the_limit(r, beta, rel=1e-5):
    return (r["converged"] is True and r["boundary"] == "at_boundary"
            and r["varcorr"][0][0] == 0.0 and r["beta"] == pytest.approx(beta, rel=rel))


# Weights times c shrink the data against the random effects: the fit goes to the GLM with
# variance 0 (glmmTMB's variance is 1e-10 at c = 1e-2 and 1e-4). Past the weights the objective
# can resolve, the fit fails and says why; it once claimed an interior optimum there (Poisson at
# 1e-200: variance 0.571, intercept 0.9287; binomial at 1e-100: variance 0.64) or failed with no
# cause (negative binomial at 1e-100 and 1e-300).
@pytest.mark.parametrize("family, c", [
    ("poisson", 1e-2), ("poisson", 1e-4), ("poisson", 1e-20), ("poisson", 1e-200),
    ("binomial", 1e-4), ("binomial", 1e-100),
    ("negativebinomial", 1e-4), ("negativebinomial", 1e-100), ("negativebinomial", 1e-300),
])
def test_glmm_weights_shrinking_toward_the_glm(family, c):
    r = glmm_fit(family, c)
    prefix = {"poisson": "pois", "binomial": "bin", "negativebinomial": "nb"}[family]
    if c >= 1e-4:
        assert at_the_limit(r, REF[prefix + "_glm_beta"]), (r["beta"], r["varcorr"])
        if family == "poisson":
            assert REF[f"pois_tmb_var_{c:.0e}"][0] < 1e-8
        if family == "negativebinomial":
            assert r["dispersion"] == pytest.approx(REF["nb_glm_theta"][0], rel=1e-5)
        return
    assert failed_with_cause(r)
    assert causes(r) == [
        "the prior weights are too small for the objective to resolve the random effects (the "
        "sum of w times max(y, 1), of w for a binomial, is below 2^-30); as the weights shrink "
        "the fit goes to the GLM with variance 0"]
    assert r["beta"] == [math.nan] * 2 or all(math.isnan(b) for b in r["beta"])


def glmm_scan_data(seed):
    rng = np.random.default_rng(seed)
    n = 48
    g = np.arange(n) % 6
    x = rng.standard_normal(n)
    eta = 0.8 + 0.4 * x + rng.normal(0, 0.6, 6)[g]
    trials = rng.integers(2, 10, n)
    return {"x": list(x), "g": list(g.astype(float)), "w": list(rng.uniform(0.3, 2.5, n)),
            "trials": list(trials.astype(float)),
            "y_pois": list(rng.poisson(np.exp(eta)).astype(float)),
            "y_bin": list(rng.binomial(trials, 1 / (1 + np.exp(1.0 - eta))) / trials),
            "y_nb": list(rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta))).astype(float))}


# Seeded scan: every fit with weights times c (down to 1e-300, Laplace and, for the single
# grouping, quadrature) is at the GLM limit, converged at a variance that moves toward it, or fails
# with a cause; none claims a variance that grows as the weights shrink.
@pytest.mark.parametrize("family", list(GLMM_CASES))
def test_glmm_weights_scale_scan(family):
    fam, link, y, w = GLMM_CASES[family]
    for seed in range(3):
        data = glmm_scan_data(6430 + seed)
        glm = fit("y ~ x", {"y": data[y], "x": data["x"]}, {}, fam, link, weights=data[w])
        for nagq in (1, 5):
            previous = math.inf
            for c in (1.0, 1e-2, 1e-4, 1e-8, 1e-12, 1e-20, 1e-100, 1e-200, 1e-300):
                r = glmm_fit(family, c, data, nagq)
                if r["converged"] is False:
                    assert failed_with_cause(r), (seed, nagq, c, r["notes"])
                    continue
                variance = r["varcorr"][0][0]
                assert variance <= previous * (1 + 1e-6), (seed, nagq, c, variance)
                previous = variance
                if c <= 1e-4:
                    assert at_the_limit(r, glm["beta"], rel=1e-4), (seed, nagq, c, r["beta"])


# ------------------------------------------------------------------ every failure says why

def fuzz_case(seed):
    """The seeded fits of a small fuzz: groupings of 2-8 levels crossed with 2-4, weights at a
    common scale from 1e-300 to 1e300 with a fifth of the rows 1e-300 or 1e-100 times smaller."""
    rng = random.Random(seed)
    draw = np.random.default_rng(seed)
    n, G, H = rng.choice([12, 20, 36, 60]), rng.choice([2, 3, 5, 8]), rng.choice([2, 3, 4])
    g = [rng.randrange(G) for _ in range(n)]
    h = [rng.randrange(H) for _ in range(n)]
    x = [rng.gauss(0, 1) for _ in range(n)]
    u = [rng.gauss(0, rng.choice([0, 0.5, 2])) for _ in range(G)]
    eta = [rng.choice([-1, 0.5, 2]) + 0.5 * a + u[k] for a, k in zip(x, g)]
    factors = {"g": ([f"g{k}" for k in range(G)], g), "h": ([f"h{k}" for k in range(H)], h)}
    scale = 10.0 ** rng.choice([0, 0, -300, -100, -200, 300, 200])
    w = [scale * rng.uniform(0.2, 3) if rng.random() > 0.2
         else scale * 10 ** rng.choice([-300, -100, 0]) for _ in range(n)]
    w = [min(max(v, 1e-307), 1e307) for v in w]
    gaussian = [e + rng.gauss(0, 1) for e in eta]
    counts = [float(draw.poisson(math.exp(min(e, 5)))) for e in eta]
    return x, factors, w, gaussian, counts


# Failed fits once came back with no note at all (an LMM at a variance of 8e57, REML and ML,
# crossed or not) or only the Hessian fallback's (Poisson GLMMs with crossed groupings, negative
# binomial GLMMs): each is now fitted or fails with its cause.
@pytest.mark.parametrize("road, seed", [
    ("lmm", 24), ("lmm", 32), ("lmm_crossed", 32), ("poisson_crossed", 25),
    ("poisson_crossed", 26), ("poisson_crossed", 31), ("negativebinomial", 28),
    ("negativebinomial", 39),
])
def test_failed_fits_carry_their_cause(road, seed):
    x, factors, w, gaussian, counts = fuzz_case(seed)
    if road == "lmm":
        r = fit("y ~ x + (1 | g)", {"y": gaussian, "x": x}, factors, weights=w, reml=True)
    elif road == "lmm_crossed":
        r = fit("y ~ x + (1 | g) + (1 | h)", {"y": gaussian, "x": x}, factors, weights=w,
                reml=False)
    elif road == "poisson_crossed":
        r = fit("y ~ x + (1 | g) + (1 | h)", {"y": counts, "x": x}, factors, "poisson", "log",
                weights=w)
    else:
        r = fit("y ~ x + (1 | g)", {"y": counts, "x": x}, factors, "negativebinomial", "log",
                weights=w)
    assert r["converged"] is True or failed_with_cause(r), r["notes"]


# ------------------------------------------------------------------ GLMMs: toward the fixed-effects fit

_, CEILING = load_reference_results("glmm_weight_ceiling", "glmm_weight_ceiling")
CEILING_CAUSE = (
    "the prior weights are too large for the objective to resolve the random effects (they take "
    "the deviance where its rounding passes 0.01); as the weights grow the fit goes to the "
    "fixed-effects fit of the groups")


def fixed_effects_limit(family, data):
    """The intercept, slope and group variance of the fixed-effects fit of the groups: the group
    intercepts' mean and mean square about it."""
    fam, link, y, w = GLMM_CASES[family]
    r = fit("y ~ 0 + g + x", {"y": data[y], "x": data["x"]}, {"g": groups(data["g"])}, fam, link,
            weights=data[w])
    a = r["beta"][:-1]
    m = sum(a) / len(a)
    return [m, r["beta"][-1]], sum((v - m) ** 2 for v in a) / len(a)


# Weights times c growing: the data weigh c times above the random effects and the fit goes to
# the fixed-effects fit of the groups (R's glm of y ~ 0 + g + x, MASS::glm.nb for the negative
# binomial with its shape, tests/reference/glmm_weight_ceiling.R); glmmTMB drifts off it from 1e8
# ("converged" at variance 0.232 for 0.205, 1.45 at 1e16; negative binomial 0.260 for 0.274 at
# 1e8) and fails from 1e100 (negative binomial from 1e12). Where the deviance's rounding hides the
# random effects' share the fit fails and says why; it once converged at variance 0.16 (Poisson,
# 1e14) and 0.36 (binomial) with only the precision_limited note, and negative-binomial fits at
# 1e9 and 1e10 at variances 0.79 for 0.274 with no note (their search had stopped on the steep
# log shape before theta moved). The variance is within var_rel of the limit: the negative
# binomial's objective at 1e10, near 2e12, resolves it to a percent or two. At 1e12 the rounding
# of the rows' linear predictors (x_i beta near 1-2, scores near 1e12) moves the deviance by
# about 0.05, past what the fit resolves: the Poisson fit here landed within 0.1% of the limit,
# seeded ones at that scale 1% to 100% off (tests/python/test_glmm_heavy_far_offset.py), and
# both now fail with the cause.
@pytest.mark.parametrize("family, c, outcome, var_rel", [
    ("poisson", 1e4, "limit", 1e-2), ("poisson", 1e8, "limit", 1e-2),
    ("poisson", 1e12, "cause", None), ("poisson", 1e14, "cause", None),
    ("poisson", 1e16, "cause", None), ("poisson", 1e200, "cause", None),
    ("binomial", 1e4, "limit", 1e-2), ("binomial", 1e8, "limit", 1e-2),
    ("binomial", 1e12, "cause", None), ("binomial", 1e14, "cause", None),
    ("binomial", 1e300, "cause", None),
    ("negativebinomial", 1e9, "limit", 1e-2), ("negativebinomial", 1e10, "limit", 5e-2),
    ("negativebinomial", 1e11, "cause", None), ("negativebinomial", 1e14, "cause", None),
    ("negativebinomial", 1e300, "cause", None),
])
def test_glmm_weights_growing_toward_the_fixed_effects_fit(family, c, outcome, var_rel):
    r = glmm_fit(family, c)
    if outcome == "cause":
        assert failed_with_cause(r) and causes(r) == [CEILING_CAUSE], r["notes"]
        return
    prefix = {"poisson": "pois", "binomial": "bin", "negativebinomial": "nb"}[family]
    assert r["converged"] is True and r["notes"] == []
    assert r["beta"] == pytest.approx(CEILING[prefix + "_limit_beta"], rel=1e-4)
    assert r["varcorr"][0][0] == pytest.approx(CEILING[prefix + "_limit_var"][0], rel=var_rel)
    if family == "negativebinomial":
        assert r["dispersion"] == pytest.approx(CEILING["nb_limit_shape"][0], rel=1e-4)
    assert CEILING[f"{prefix}_tmb_c200_conv"] == [0.0]


# Seeded scan upward: every fit with weights times c from 1e4 to 1e300 is at the fixed-effects
# fit of the groups (its variance within 5%: the outer search's tolerance on a deviance near 1e12
# is a few units) or fails with the cause.
@pytest.mark.parametrize("family", ["poisson", "binomial", "negativebinomial"])
def test_glmm_weights_growing_scan(family):
    for seed in range(3):
        data = glmm_scan_data(6430 + seed)
        beta, variance = fixed_effects_limit(family, data)
        for c in (1e4, 1e8, 1e10, 1e12, 1e14, 1e16, 1e50, 1e100, 1e200, 1e300):
            r = glmm_fit(family, c, data)
            if r["converged"] is False:
                assert failed_with_cause(r) and causes(r) == [CEILING_CAUSE], (seed, c, r["notes"])
                continue
            assert r["notes"] == [], (seed, c)
            assert r["beta"] == pytest.approx(beta, rel=1e-3), (seed, c)
            assert r["varcorr"][0][0] == pytest.approx(variance, rel=5e-2), (seed, c)
