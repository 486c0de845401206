"""Separation is a property of the data: a GLM (or the GLM start of a binomial GLMM) is reported
"separated" exactly when its design separates the responses, whatever the offsets or the origin
of a covariate, and every fit that R's glm reaches is reached (tests/reference/glm_separation.R
for R's fits; statsmodels where R's Poisson floors its means; scipy's linear programming as the
independent judge of separability)."""

import csv
import math
import os

import numpy as np
import pytest
from scipy.optimize import linprog, minimize

from veltra import _native
from conftest import REFERENCE_DIR, load_reference_results

REF_DIR = os.path.join(REFERENCE_DIR, "glm_separation")


def read_csv(name):
    with open(os.path.join(REF_DIR, name)) as f:
        return list(csv.DictReader(f))


REF = load_reference_results("glm_separation", "repro")[1]


def fit(formula, num, fac=None, family="poisson", link="log", weights=None, offset=None,
        nagq=1):
    return _native.fit(formula, num, fac or {}, family, link, "hessian", nagq, None, weights,
                       offset, None, False, None)


def kinds(r):
    return [n["kind"] for n in r["notes"]]


# ------------------------------------------------------------------ reproducers

CNT = [0.0, 3.0, 7.0, 1.0, 3.0, 1.0, 85.0, 0.0, 8.0, 0.0, 19.0, 11.0, 0.0, 71.0, 0.0, 1.0, 7.0,
       0.0, 8.0, 2.0, 2.0, 1.0]
LEXPO = [2.08, 1.38, 2.96, -0.38, 0.65, 0.49, 2.8, -0.62, 2.53, -0.19, 2.78, 2.82, -0.37, 0.88,
         -0.35, 1.47, 1.53, 0.79, 2.3, 0.17, 0.08, 0.03]
Z = [12.55, 11.49, 6.19, 9.51, 13.48, 10.76, 16.59, 8.48, 8.99, 8.56, 12.62, 1.37, 11.11, 8.32,
     16.82, 12.49, 8.23, 7.06, 11.68, 10.52, 14.26, 4.89]
POS = [1.06, 0.6, 0.1, 0.26, 2.38, 1.21, 39.84, 14.88, 0.14, 1.71, 14.41, 2.09, 1.46, 70.54,
       6.85, 11.03, 6.54, 0.55, 1.29, 3.55, 4.72, 0.44]
F5 = (["K", "q", "m", "B2", "lo"],
      [4, 0, 3, 4, 2, 3, 2, 1, 2, 2, 2, 0, 2, 4, 0, 4, 1, 2, 0, 3, 1, 1])

X20 = [.3, -1.2, .8, 2.1, -.5, 1.7, -2.2, .1, .9, -1.4, .6, -.3, 1.1, -.8, .2, 1.5, -1, .4, -.6,
       1.9]
Y20 = [2.0, 0, 1, 5, 1, 3, 0, 1, 2, 0, 1, 1, 4, 0, 1, 3, 1, 2, 0, 4]

Y42 = [8, 3, 12, 582, 2, 8, 23, 4, 4, 40, 24, 13, 1550, 4, 29, 5, 19, 13, 14, 3, 17, 554, 8, 4, 2,
       84, 4, 35, 6, 8, 2, 8, 8, 3, 12, 9, 172, 3, 2, 8, 3, 10]
X42 = [4.251, 5.73, 9.567, 29.848, 4.474, 5.95, 11.187, 4.428, 6.942, 20.596, 13.156, 6.24,
       39.776, 5.48, 13.652, 7.334, 12.172, 9.75, 7.576, 7.034, 11.234, 28.015, 10.142, 5.372,
       4.55, 24.137, 7.99, 17.184, 6.171, 6.614, 6.428, 9.408, 4.865, 4.818, 9.936, 8.788, 27.703,
       5.513, 4.397, 9.743, 5.737, 7.422]
F42 = [2, 1, 2, 1, 1, 3, 2, 2, 3, 3, 0, 3, 2, 1, 2, 0, 1, 3, 2, 3, 3, 0, 1, 3, 1, 3, 3, 2, 0, 1, 0,
       2, 0, 3, 2, 1, 3, 3, 1, 0, 3, 0]
H42 = [1, 0, 0, 2, 1, 0, 1, 2, 1, 1, 1, 2, 1, 0, 0, 0, 2, 2, 0, 2, 2, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1,
       1, 2, 0, 1, 0, 0, 2, 0, 0, 1, 2]
FAC42 = {"f": (["F0", "F1", "F2", "F3"], F42), "h": (["H0", "H1", "H2"], H42)}


def offset_row_700(value=-700.0):
    off = [0.0] * 20
    off[2] = value
    return off


def scipy_poisson(y, x, offset):
    """The Poisson maximum likelihood by scipy's trust-region Newton on the exact likelihood
    (statsmodels' IRLS, like R's floored means, cannot start from a row at e^-700)."""
    X = np.column_stack([np.ones(len(x)), x])
    y = np.asarray(y)
    off = np.asarray(offset)

    def negll(b):
        eta = X @ b + off
        return -(y @ eta - np.exp(eta).sum() - sum(math.lgamma(v + 1) for v in y))

    def grad(b):
        return -X.T @ (y - np.exp(X @ b + off))

    def hess(b):
        return X.T @ (np.exp(X @ b + off)[:, None] * X)

    r = minimize(negll, np.zeros(2), jac=grad, hess=hess, method="trust-exact",
                 options={"gtol": 1e-9})
    assert np.abs(grad(r.x)).max() < 1e-7
    return -r.fun, r.x


def repro_offset_in_formula():
    r = fit("cnt ~ offset(lexpo) + pos + pos:f + I(z^3):pos:f",
            {"cnt": CNT, "lexpo": LEXPO, "z": Z, "pos": POS}, {"f": F5})
    return r, REF["offset_loglik"][0], None


def repro_offset_as_argument():
    r = fit("cnt ~ pos + pos:f + I(z^3):pos:f", {"cnt": CNT, "z": Z, "pos": POS}, {"f": F5},
            offset=LEXPO)
    return r, REF["offset_loglik"][0], None


def repro_offset_minus_700():
    r = fit("y ~ x", {"y": Y20, "x": X20}, offset=offset_row_700())
    ll, beta = scipy_poisson(Y20, X20, offset_row_700())
    return r, ll, beta


def repro_shift(s):
    def run():
        r = fit("y ~ x * f + h", {"y": [float(v) for v in Y42], "x": [v + s for v in X42]},
                FAC42)
        return r, REF[f"shift_loglik_{s:g}"][0], None
    return run


REPRODUCERS = {
    "interaction, offset in the formula": repro_offset_in_formula,
    "interaction, offset as an argument": repro_offset_as_argument,
    "offset -700 on one row": repro_offset_minus_700,
    "covariate at x + 81.3": repro_shift(81.3),
    "covariate at x + 120": repro_shift(120),
}


@pytest.mark.parametrize("name", list(REPRODUCERS))
def test_reproducers_reach_the_optimum(name):
    r, loglik, beta = REPRODUCERS[name]()
    assert r["converged"] is True
    assert "separated" not in kinds(r)
    assert r["loglik"] == pytest.approx(loglik, abs=1e-8)
    if beta is not None:
        np.testing.assert_allclose(r["beta"], beta, rtol=1e-7, atol=1e-9)


# The engine holds eta to [-700, 700] before an exponential. A row with a count whose optimum
# lies past that edge is still part of the model: its mean is nothing next to the count, its
# score is y, and its deviance is taken at the unclamped eta, so the fit reaches the maximum
# likelihood wherever the offset puts the row.
@pytest.mark.parametrize("value", [-699.5, -700.5, -701.0, -720.0, -1000.0])
def test_offsets_near_the_clamp_of_eta(value):
    r = fit("y ~ x", {"y": Y20, "x": X20}, offset=offset_row_700(value))
    assert "separated" not in kinds(r)
    assert r["converged"] is True
    ll, beta = scipy_poisson(Y20, X20, offset_row_700(value))
    assert r["loglik"] == pytest.approx(ll, abs=1e-8)
    np.testing.assert_allclose(r["beta"], beta, rtol=1e-7, atol=1e-9)


def test_offset_minus_700_matches_the_stated_optimum():
    # The maximum-likelihood fit keeps the row at mean e^-699.4: its score, 1 - mu, is 1.
    r = fit("y ~ x", {"y": Y20, "x": X20}, offset=offset_row_700())
    np.testing.assert_allclose(r["beta"], [-0.00555, 0.80294], atol=5e-6)
    assert r["loglik"] == pytest.approx(-720.7206, abs=1e-4)


# ------------------------------------------------------------------ seeded families

FAMILY_ROWS = read_csv("family.csv")
FAMILY_RESULTS = read_csv("family_results.csv")
KIND = {"pois_off": ("y ~ x * f + offset(off)", "poisson", "log"),
        "logit": ("y ~ x * f", "binomial", "logit"),
        "pois_int": ("y ~ x * f + h", "poisson", "log")}
SHIFTS = sorted({float(r["shift"]) for r in FAMILY_RESULTS})
LEVELS = (["L0", "L1", "L2"])


def design_data(design):
    rows = [r for r in FAMILY_ROWS if int(r["design"]) == design]
    col = {k: np.array([float(r[k]) for r in rows]) for k in ("y", "x", "f", "h", "off")}
    return rows[0]["kind"], col


def model_matrix(kind, col):
    f = col["f"].astype(int)
    cols = [np.ones_like(col["x"]), col["x"]]
    for k in (1, 2):
        cols.append((f == k).astype(float))
    for k in (1, 2):
        cols.append(col["x"] * (f == k))
    if kind == "pois_int":
        h = col["h"].astype(int)
        for k in (1, 2):
            cols.append((h == k).astype(float))
    return np.column_stack(cols)


def lp_separable(X, y, binomial):
    """True when some X d, not zero, moves no row against its response (scipy's HiGHS)."""
    X = X / np.linalg.norm(X, axis=0)
    if binomial:
        s = np.where(y >= 1, 1.0, -1.0)
        signed, interior = s[:, None] * X, np.zeros((0, X.shape[1]))
    else:
        signed, interior = -X[y <= 0], X[y > 0]
    res = linprog(-signed.sum(axis=0), A_ub=-signed, b_ub=np.zeros(len(signed)),
                  A_eq=interior if len(interior) else None,
                  b_eq=np.zeros(len(interior)) if len(interior) else None,
                  bounds=[(-1, 1)] * X.shape[1], method="highs")
    assert res.status == 0
    return -res.fun > 1e-7


DESIGNS = sorted({int(r["design"]) for r in FAMILY_ROWS})


@pytest.mark.parametrize("design", DESIGNS)
def test_seeded_family_separated_exactly_when_the_data_are(design):
    kind, col = design_data(design)
    formula, family, link = KIND[kind]
    separable = lp_separable(model_matrix(kind, col), col["y"], family == "binomial")
    sd = np.std(col["x"], ddof=1)
    results = {float(r["shift"]): r for r in FAMILY_RESULTS if int(r["design"]) == design}
    for shift in SHIFTS:
        num = {"y": list(col["y"]), "x": list(col["x"] + shift * sd), "off": list(col["off"])}
        fac = {"f": (LEVELS, [int(v) for v in col["f"]])}
        if kind == "pois_int":
            fac["h"] = (LEVELS, [int(v) for v in col["h"]])
        r = fit(formula, num, fac, family, link)
        trace = f"design {design} ({kind}), shift {shift:g} sd"
        if separable:
            assert "separated" in kinds(r), trace
            assert r["converged"] is False, trace
            continue
        assert "separated" not in kinds(r), trace
        assert r["converged"] is True, trace
        ref = results[shift]
        if ref["converged"] == "1" and float(ref["max_eta"]) < 30:
            assert r["loglik"] == pytest.approx(float(ref["loglik"]), abs=1e-7), trace


def test_seeded_family_holds_both_verdicts():
    # The family is only a test of the rule if it holds separated designs and fits R reaches.
    verdicts = []
    for design in DESIGNS:
        kind, col = design_data(design)
        verdicts.append(lp_separable(model_matrix(kind, col), col["y"], kind == "logit"))
    assert 3 <= sum(verdicts) <= len(verdicts) - 20


# Separated data stay separated wherever the covariate's origin lies and whatever the offsets:
# complete and quasi-complete separation of a binary response, and Poisson zeros filling a level
# of a factor (its coefficient runs to -infinity), also beside rows at an offset of -700.
def separable_case(name):
    _, col = design_data(DESIGNS[-1])
    x, f = col["x"], col["f"].astype(int)
    off = np.zeros(len(x))
    if name == "logit complete":
        return "y ~ x * f", "binomial", "logit", (x > np.median(x)).astype(float), x, f, off
    if name == "logit quasi-complete":
        y = np.where(f == 2, 0.0, (np.sin(7 * np.arange(len(x))) > 0).astype(float))
        return "y ~ x * f", "binomial", "logit", y, x, f, off
    y = np.where(f == 1, 0.0, 1.0 + (np.arange(len(x)) % 4))
    if name == "poisson zeros, offset -700":
        off[np.flatnonzero(f == 0)[:2]] = -700.0
    return "y ~ x * f + offset(off)", "poisson", "log", y, x, f, off


SEPARABLE = ["logit complete", "logit quasi-complete", "poisson zeros in a level",
             "poisson zeros, offset -700"]


@pytest.mark.parametrize("name", SEPARABLE)
def test_separable_data_are_separated_at_every_shift(name):
    formula, family, link, y, x, f, off = separable_case(name)
    X = model_matrix("logit", {"x": x, "f": f})
    assert lp_separable(X, y, family == "binomial")
    sd = np.std(x, ddof=1)
    for shift in SHIFTS:
        num = {"y": list(y), "x": list(x + shift * sd), "off": list(off)}
        r = fit(formula, num, {"f": (LEVELS, [int(v) for v in f])}, family, link)
        assert "separated" in kinds(r), f"shift {shift:g} sd"
        assert r["converged"] is False


GLMM_ROWS = read_csv("glmm.csv")
GLMM_RESULTS = read_csv("glmm_results.csv")


@pytest.mark.parametrize("design", sorted({int(r["design"]) for r in GLMM_ROWS}))
def test_binomial_glmm_with_offsets_and_a_moved_covariate(design):
    rows = [r for r in GLMM_ROWS if int(r["design"]) == design]
    col = {k: np.array([float(r[k]) for r in rows]) for k in ("y", "x", "f", "g", "off")}
    # glmer's best over the shifts it was run at (it falls short at the larger ones, and by up
    # to 2e-4 at shift 0 on one design).
    best = max(float(r["loglik"]) for r in GLMM_RESULTS if int(r["design"]) == design)
    seen = []
    sd = np.std(col["x"], ddof=1)
    for shift in (0.0, 6.5, 20.0, 100.0, 1e4):
        num = {"y": list(col["y"]), "x": list(col["x"] + shift * sd), "off": list(col["off"])}
        fac = {"f": (LEVELS, [int(v) for v in col["f"]]),
               "g": ([f"G{i}" for i in range(12)], [int(v) for v in col["g"]])}
        r = fit("y ~ x * f + offset(off) + (1 | g)", num, fac, "binomial", "logit")
        trace = f"design {design}, shift {shift:g} sd"
        assert "separated" not in kinds(r), trace
        assert r["converged"] is True, trace
        assert r["loglik"] > best - 1e-6, trace
        seen.append(r["loglik"])
    assert max(seen) - min(seen) < 1e-5


# The GLM fit is also the start of a binomial GLMM and decides whether the GLMM runs at all: the
# logit designs with a grouping (row i in level i mod 6), the covariate moved as above.
FAMILY_GLMM = {int(r["design"]): float(r["loglik"]) for r in read_csv("family_glmm_results.csv")}


@pytest.mark.parametrize("design", sorted(FAMILY_GLMM))
def test_binomial_glmm_starts_from_the_glm_wherever_the_covariate_lies(design):
    kind, col = design_data(design)
    separable = lp_separable(model_matrix(kind, col), col["y"], True)
    sd = np.std(col["x"], ddof=1)
    n = len(col["y"])
    seen = []
    for shift in SHIFTS:
        num = {"y": list(col["y"]), "x": list(col["x"] + shift * sd)}
        fac = {"f": (LEVELS, [int(v) for v in col["f"]]),
               "g": ([f"G{i}" for i in range(6)], [i % 6 for i in range(n)])}
        r = fit("y ~ x * f + (1 | g)", num, fac, "binomial", "logit")
        trace = f"design {design}, shift {shift:g} sd"
        if separable:
            assert "separated" in kinds(r), trace
            continue
        assert "separated" not in kinds(r), trace
        assert r["converged"] is True, trace
        assert r["loglik"] > FAMILY_GLMM[design] - 1e-6, trace
        seen.append(r["loglik"])
    if seen:
        assert max(seen) - min(seen) < 1e-5


# ------------------------------------------------------------------ every origin, every response

# y = 1 exactly when x > -0.6. With x moved by 4000 the deviance reached its rounding floor after
# a last step small enough to count as converged: the fit was reported converged at a far point
# (log-likelihood +2e-13, standard errors of 1e10) with no note.
X15 = [0.45, -1.1, -0.4, -1.78, -0.44, -1.21, -0.51, -0.95, 1.15, 0.81, -1.21, 0.22, 0.27, -0.13,
       -0.56]
Y15 = [1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0]


def binary_case(name):
    """(formula, numeric columns, link) of the separated binary reproducers."""
    shift = {"x + 0": 0.0, "x + 3000": 3000.0, "x + 4000": 4000.0}
    if name in shift:
        return "y ~ x", {"y": Y15, "x": [v + shift[name] for v in X15]}, "logit"
    link, value = name.split()[0], float(name.split()[-1])
    return "y ~ x", {"y": [value] * len(X15), "x": X15}, link


# A binary response that is all 0 or all 1 is separated by the intercept, as all-zero counts
# are; it was refused with the cause that its start has a linear predictor past the clamps.
BINARY_SEPARATED = ["x + 0", "x + 3000", "x + 4000"] + [
    f"{link} all {v}" for link in ("logit", "probit", "cloglog") for v in (0, 1)]


@pytest.mark.parametrize("name", BINARY_SEPARATED)
def test_separated_binary_reproducers(name):
    formula, num, link = binary_case(name)
    X = np.column_stack([np.ones(len(X15)), num["x"]])
    assert lp_separable(X, np.array(num["y"]), True)
    r = fit(formula, num, family="binomial", link=link)
    assert "separated" in kinds(r), (name, r["notes"])
    assert r["converged"] is False
    assert not any(n["kind"] == "failure_cause" for n in r["notes"]), r["notes"]


# Without an intercept, a column of both signs cannot move every row of an all-zero response
# down: the likelihood has its maximum and the fit reaches it (scipy's Newton on the exact
# log-likelihood).
@pytest.mark.parametrize("value", [0.0, 1.0])
def test_one_outcome_without_a_separating_column_is_fitted(value):
    y = np.full(len(X15), value)
    x = np.array(X15)
    assert not lp_separable(x[:, None], y, True)
    r = fit("y ~ 0 + x", {"y": list(y), "x": X15}, family="binomial", link="logit")
    assert r["converged"] is True and "separated" not in kinds(r), r["notes"]

    def negll(b):
        eta = b[0] * x
        return np.sum(np.logaddexp(0.0, eta)) - np.dot(y, eta)

    res = minimize(negll, [0.0], method="BFGS", options={"gtol": 1e-12})
    assert r["loglik"] == pytest.approx(-res.fun, abs=1e-9)
    assert r["beta"][0] == pytest.approx(res.x[0], abs=1e-6)


# Seeded binary designs (complete and quasi-complete separation, noisy responses that are not
# separated) with the covariate moved by up to 1e6 of its standard deviations: the verdict is
# the linear program's at every origin, and fits that are not separated reach the same
# log-likelihood at every origin.
ORIGINS = [0.0, 10.0, 1e3, 3e3, 4e3, 6e3, 1e4, 1e5, 1e6]


def origin_design(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(12, 41))
    x = np.round(rng.normal(0.0, 1.0, n), 2)
    f = rng.integers(0, 2, n)
    kind = seed % 4
    if kind == 0:    # complete: a cut on x
        y = (x > rng.choice(x[1:-1])).astype(float)
    elif kind == 1:  # quasi-complete: one level of f all zero
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-2.0 * x))).astype(float)
        y[f == 1] = 0.0
    else:            # noisy, mostly not separated
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-rng.choice([0.5, 1.5, 4.0]) * x))).astype(float)
    if y.sum() in (0.0, n):
        y[0] = 1.0 - y[0]
    if kind == 0 or kind == 3:
        return "y ~ x", x, f, y, np.column_stack([np.ones(n), x])
    return "y ~ x * f", x, f, y, np.column_stack([np.ones(n), x, f, x * f])


ORIGIN_SEEDS = list(range(48))


@pytest.mark.parametrize("link", ["logit", "probit", "cloglog"])
def test_separated_at_every_origin_exactly_when_the_data_are(link):
    verdicts = []
    for seed in ORIGIN_SEEDS:
        formula, x, f, y, X = origin_design(seed)
        separable = lp_separable(X, y, True)
        verdicts.append(separable)
        sd = np.std(x, ddof=1)
        seen = []
        for origin in ORIGINS:
            num = {"y": list(y), "x": list(x + origin * sd)}
            fac = {"f": (["a", "b"], [int(v) for v in f])} if "f" in formula else {}
            r = fit(formula, num, fac, "binomial", link)
            trace = f"seed {seed}, {link}, origin {origin:g} sd: {r['notes']}"
            if separable:
                assert "separated" in kinds(r), trace
                assert r["converged"] is False, trace
                continue
            assert "separated" not in kinds(r), trace
            assert r["converged"] is True, trace
            seen.append(r["loglik"])
        if seen:
            assert max(seen) - min(seen) < 1e-6 * max(1.0, abs(seen[0])), (seed, link, seen)
    # The family holds both verdicts in numbers.
    assert 12 <= sum(verdicts) <= len(verdicts) - 12
