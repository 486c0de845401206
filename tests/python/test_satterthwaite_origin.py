"""Satterthwaite df of linear mixed models where a covariate sits far from its origin or the
response far from unit scale: every table row and coefficient df must be that of the plain fit.

References: lmerTest at the covariates' own origin (tests/reference/satterthwaite_origin.R:
summary(), anova(type = 3) and contestMD on the type II rows).
"""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import load_reference, load_reference_results

FOLDER = "satterthwaite_origin"
TABLES = ("term_table_type2", "term_table_type3")


def fit(formula, num, fac, reml=True):
    return _native.fit(formula, num, fac, "gaussian", "identity", "hessian", 1, None, None, None,
                       None, True, reml)


def factors(cols, names):
    out = {}
    for k in names:
        codes = [int(v) for v in cols[k]]
        out[k] = ([f"{k}{i}" for i in range(max(codes) + 1)], codes)
    return out


def rel(a, b):
    return abs(a - b) / abs(b)


# name: formula, factor columns, data file (the random-intercept model reads the slope data).
DESIGNS = {
    "slope": ("y ~ x*f + z + (1 + x | g)", ["f", "g"], "slope"),
    "intercept": ("y ~ x*f + z + (1 | g)", ["f", "g"], "slope"),
    "three_way": ("y ~ x*f*h + (1 + x | g)", ["f", "h", "g"], "three_way"),
}


def reference_fit(name, shift=0.0):
    formula, facs, data = DESIGNS[name]
    cols, _ = load_reference(FOLDER, data)
    num = {k: v for k, v in cols.items() if k not in facs}
    num["x"] = list(np.asarray(num["x"]) + shift * np.std(num["x"]))
    return fit(formula, num, factors(cols, facs))


@pytest.mark.parametrize("name", list(DESIGNS))
def test_origin_fits_match_lmertest(name):
    r = reference_fit(name)
    _, ref = load_reference_results(FOLDER, name)
    assert r["converged"]
    for key, tag in (("term_table_type2", "type2"), ("term_table_type3", "type3")):
        table = r[key]
        assert table["num_df"] == ref[tag + "_numdf"]
        # the two optimizers stop at slightly different optima
        for ours, theirs in ((table["statistic"], ref[tag + "_F"]),
                             (table["den_df"], ref[tag + "_dendf"]),
                             (table["p_value"], ref[tag + "_p"])):
            assert ours == pytest.approx(theirs, rel=1e-4), key
    assert r["coef_df"] == pytest.approx(ref["coef_df"], rel=1e-4)


def simulate(design, seed):
    """A seeded data set of one of the designs, x centred near 0 (its origin moves in the test)."""
    rng = np.random.default_rng(seed)
    groups = 8 + 4 * (seed % 3)
    n = 25 * groups
    g = rng.integers(0, groups, n)
    f = rng.integers(0, 3, n)
    h = rng.integers(0, 2, n)
    x = rng.normal(rng.normal(0, 2), rng.uniform(0.5, 3.0), n)
    z = rng.normal(0.0, 1.0, n)
    b = rng.multivariate_normal([0, 0], [[0.5, 0.05], [0.05, 0.1]], groups)
    y = (1 + 0.4 * x - 0.3 * z + np.array([0, 0.4, -0.3])[f] + 0.3 * h + 0.2 * x * (f == 2)
         - 0.1 * x * h + b[g, 0] + rng.normal(0, 0.7, n))
    if design != "intercept":
        y = y + b[g, 1] * x
    cols = {"y": y, "x": x, "z": z, "f": f, "h": h, "g": g}
    formula, facs, _ = DESIGNS[design]
    return formula, facs, cols


def invariant_rows(base, moved):
    """(what, value at the origin, value moved) for every row whose hypothesis does not depend
    on the covariate's origin: every type II row, the type III rows whose F is the same (those
    of x and its interactions; a factor's type III row is its effect at x = 0) and the
    coefficients whose estimate is the same (the slopes)."""
    out = []
    for key in TABLES:
        b, m = base[key], moved[key]
        assert b["label"] == m["label"]
        for i, label in enumerate(b["label"]):
            if key == "term_table_type2" or rel(m["statistic"][i], b["statistic"][i]) < 1e-6:
                out.append((f"{key} {label}", b["den_df"][i], m["den_df"][i]))
    for j, (bb, mb) in enumerate(zip(base["beta"], moved["beta"])):
        if rel(mb, bb) < 1e-6:
            out.append((f"coef_df {j}", base["coef_df"][j], moved["coef_df"][j]))
    return out


# The reproducers (the data of the references; df moved by 1e-5 to 0.8 relative) and a seeded
# family of each design, every one shifted by 1e2 to 1e5 of the covariate's sd.
ORIGIN_CASES = ([("reference", name, None) for name in DESIGNS]
                + [("seeded", design, seed) for design in DESIGNS for seed in range(4)])


@pytest.mark.parametrize("kind,design,seed", ORIGIN_CASES)
def test_df_do_not_move_with_a_covariates_origin(kind, design, seed):
    if kind == "reference":
        formula, facs, data = DESIGNS[design]
        cols, _ = load_reference(FOLDER, data)
        cols = {k: np.asarray(v) for k, v in cols.items()}
    else:
        formula, facs, cols = simulate(design, seed)
    num = {k: list(map(float, v)) for k, v in cols.items() if k not in facs and k != "h"}
    if "z" not in formula:
        num.pop("z", None)
    fac = factors(cols, facs)
    base = fit(formula, num, fac)
    assert base["converged"]
    sd = float(np.std(cols["x"]))
    for shift in (1e2, 1e3, 1e4, 1e5):
        moved_num = dict(num, x=[v + shift * sd for v in num["x"]])
        moved = fit(formula, moved_num, fac)
        assert moved["converged"]
        rows = invariant_rows(base, moved)
        # Besides the type II rows, x's type III row and slope at least.
        assert len(rows) >= len(base["term_table_type2"]["label"]) + 2
        for what, b, m in rows:
            assert rel(m, b) < 1e-6, (shift, what, b, m)


def scale_case():
    cols, _ = load_reference(FOLDER, "scale")
    return cols["y"], cols["x"], factors(cols, ["g"])


def scale_fit(scale):
    y, x, fac = scale_case()
    return fit("y ~ x + (1 | g)", {"y": [v * scale for v in y], "x": x}, fac)


def test_scale_fit_matches_lmertest():
    _, ref = load_reference_results(FOLDER, "scale")
    r = scale_fit(1.0)
    assert r["coef_df"] == pytest.approx(ref["coef_df"], rel=1e-4)
    assert r["coef_p"] == pytest.approx(ref["coef_p"], rel=1e-4)
    assert r["term_table_type3"]["den_df"] == pytest.approx(ref["type3_dendf"], rel=1e-4)


# The response times 10^k: the df and p values do not move (they were NaN from |k| = 80 on: the
# variance's square left the double range). The fit's own optimum moves with the scale by up to
# 5e-7 relative in the variance ratio (it does between any two scales, powers of two as well),
# which moves the df by up to 6e-6: the tolerance is the fit's, not the df's.
@pytest.mark.parametrize("exponent", [80, -80] + [k for k in range(-150, 151, 10) if abs(k) != 80])
def test_df_and_p_do_not_move_with_the_response_scale(exponent):
    base = scale_fit(1.0)
    r = scale_fit(10.0 ** exponent)
    assert r["converged"]
    assert r["df_method"] == "satterthwaite"
    assert not [n for n in r["notes"] if n["kind"] == "satterthwaite_curvature"]
    pairs = [("coef_df", r["coef_df"], base["coef_df"]), ("coef_p", r["coef_p"], base["coef_p"])]
    for key in TABLES:
        for field in ("statistic", "den_df", "p_value"):
            pairs.append((f"{key} {field}", r[key][field], base[key][field]))
    for what, got, want in pairs:
        for a, b in zip(got, want):
            assert math.isfinite(a), what
            assert rel(a, b) < 2e-5, (what, a, b)


# ------------------------------------------------------------------ the response past the doubles

def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def lmm_scan_data(seed, n=30, groups=5):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    g = np.arange(n) % groups
    y = 1.0 + 0.5 * x + rng.normal(0, 0.8, groups)[g] + rng.normal(0, 0.4, n)
    return ([float(v) for v in y], [float(v) for v in x],
            {"g": ([f"g{k}" for k in range(groups)], [int(v) for v in g])})


def scan_data(seed, slopes, n=60, groups=6, crossed=7):
    """A seeded LMM data set with a random slope in g and a crossed grouping h."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    g = np.arange(n) % groups
    h = rng.integers(0, crossed, n)
    y = (1.0 + 0.5 * x + rng.normal(0, 0.8, groups)[g] + rng.normal(0, 0.5, crossed)[h]
         + slopes * rng.normal(0, 0.4, groups)[g] * x + rng.normal(0, 0.4, n))
    fac = {"g": ([f"g{k}" for k in range(groups)], [int(v) for v in g]),
           "h": ([f"h{k}" for k in range(crossed)], [int(v) for v in h])}
    return [float(v) for v in y], [float(v) for v in x], fac


def scan_case(case):
    """(formula, y, x, factors, REML, prior weights, offset) of a response-scale case: the
    reproducer's data ("scale") by criterion, with prior weights and with an offset (scaled with
    the response); seeded sets with a random slope, crossed groupings, and a slope in the second
    grouping (the sparse kernel)."""
    if case in ("reml", "ml", "weighted", "offset"):
        y, x, fac = scale_case()
        n = len(y)
        weights = [0.5 + (i % 4) / 2 for i in range(n)] if case == "weighted" else None
        offset = [0.25 * v - 0.1 for v in x] if case == "offset" else None
        return "y ~ x + (1 | g)", y, x, fac, case in ("reml", "weighted"), weights, offset
    if case in (31, 32, 33):
        y, x, fac = lmm_scan_data(case)
        return "y ~ x + (1 | g)", y, x, fac, True, None, None
    formula = {"slope": "y ~ x + (1 + x | g)", "crossed": "y ~ x + (1 | g) + (1 | h)",
               "sparse": "y ~ x + (1 | g) + (1 + x | h)"}[case]
    y, x, fac = scan_data(41, case != "crossed")
    if "h" not in formula:
        fac = {"g": fac["g"]}
    return formula, y, x, fac, True, None, None


def scaled_fit(case, c):
    formula, y, x, fac, reml, weights, offset = scan_case(case)
    num = {"y": [v * c for v in y], "x": x}
    return _native.fit(formula, num, fac, "gaussian", "identity", "hessian", 1, None, weights,
                       None if offset is None else [v * c for v in offset], None, True, reml)


NORMAL = 2.2250738585072014e-308
# (key, power of the scale it carries).
SCALED_KEYS = [("beta", 1), ("se", 1), ("ranef", 1), ("fitted", 1), ("dispersion", 2),
               ("varcorr", 2), ("vcov", 2), ("coef_df", 0), ("coef_p", 0)]
TABLE_KEYS = [(key, field) for key in TABLES for field in ("statistic", "den_df", "p_value")]


def flat(v):
    if isinstance(v, (list, tuple)):
        return [x for item in v for x in flat(item)]
    return [v]


def scale_figures(r):
    out = {key: flat(r[key]) for key, _ in SCALED_KEYS}
    for key, field in TABLE_KEYS:
        out[f"{key} {field}"] = flat(r[key][field])
    return out


def power_of(what):
    return dict(SCALED_KEYS).get(what, 0)


def times(v, c, k):
    """v c^k, inf or 0 where that leaves the doubles."""
    for _ in range(k):
        v *= c
    return v


def residual_divisor(r, reml):
    return r["nobs"] - (len(r["beta"]) if reml else 0)


# The response times c, decimal and binary, out to where its variances leave the doubles: the
# fit is the plain fit times the scale (coefficients, random effects, fitted values and SEs times
# c, variances and covariances times c^2, df, p and table rows unchanged, log-likelihood minus m
# log c), or, exactly where the residual variance or a random-effect variance times c^2 is not a
# normal double, fails with a cause that says so. The fits once failed from 1e154 and below
# 1e-154 (a response's squares past the doubles), and before that gave df of NaN from 1e80.
# Every fit of a power of two far from unit scale is, in addition, the same fit exactly: the
# kernel sees the same numbers, and the mapping back is exact.
SCAN_DECIMAL = list(range(-320, 301, 10)) + [-157, -155, -153, 153, 155, 157, 305]
SCAN_BINARY = list(range(-540, 541, 20)) + [-511, -509, -507, 509, 511, 513]
SCAN_CASES = ["reml", "ml", "weighted", "offset", "slope", "crossed", "sparse", 31, 32, 33]


@pytest.mark.parametrize("case", SCAN_CASES)
def test_lmm_response_scale_scan(case):
    reml = scan_case(case)[4]
    base = scaled_fit(case, 1.0)
    assert base["converged"] and not causes(base)
    want = scale_figures(base)
    exact = None
    for c in [10.0 ** k for k in SCAN_DECIMAL] + [2.0 ** k for k in SCAN_BINARY]:
        r = scaled_fit(case, c)
        figures = [base["dispersion"] * c * c] + [v * c * c for v in flat(base["varcorr"])]
        representable = NORMAL <= figures[0] < math.inf and all(map(math.isfinite, figures))
        if not representable:
            assert r["converged"] is False and r["boundary"] == "no_optimum", (case, c)
            assert len(causes(r)) == 1 and "range of doubles" in causes(r)[0], (case, c, r["notes"])
            continue
        assert r["converged"] and not causes(r), (case, c, r["notes"])
        got = scale_figures(r)
        for what, values in want.items():
            k = power_of(what)
            for a, b in zip(got[what], values):
                # The search for theta stops within its tolerance of the optimum, at a point
                # that moves with the roundings of the data it sees (up to 6e-5 relative in a
                # variance between two scales; a covariance among the subnormals keeps fewer
                # bits besides).
                expected = times(b, c, k)
                assert a == pytest.approx(expected, rel=2e-4, abs=0.0), (case, c, what)
        shift = residual_divisor(base, reml) * math.log(c)
        assert r["loglik"] == pytest.approx(base["loglik"] - shift, rel=1e-12, abs=1e-9), (case, c)
        assert r["deviance"] == pytest.approx(base["deviance"] + 2 * shift, rel=1e-12, abs=1e-9)
        # Exactly where the products the df, p and table rows are formed of (of the order of the
        # coefficients' variances) stay normal doubles too.
        far = abs(math.log2(c)) > 120 and math.log2(c).is_integer()
        if not far or not all(2.0 ** -960 <= v * v <= 2.0 ** 960 for v in r["se"]):
            continue
        if exact is None:
            exact = (c, got)
            continue
        c0, ref = exact
        for what, values in ref.items():
            for a, b in zip(got[what], values):
                expected = times(b, c / c0, power_of(what))
                if NORMAL <= abs(expected) < math.inf:
                    assert a == expected, (case, c, what)


# The scaled fits against lme4, which works on the response as given: at 1e-150, 1 and 1e150 its
# sums of squares are still doubles.
@pytest.mark.parametrize("case", ["reml", "ml", "weighted", "offset"])
@pytest.mark.parametrize("k", [-150, 0, 150])
def test_lmm_response_scale_matches_lme4(case, k):
    _, ref = load_reference_results("lmm_response_scale", "scale")
    tag = f"{case}_{'m' if k < 0 else ''}{abs(k)}"
    c = 10.0 ** k
    r = scaled_fit(case, c)
    assert r["converged"]
    assert r["loglik"] == pytest.approx(ref[f"loglik_{tag}"][0], abs=1e-6)
    # lme4's optimum moves by some 1e-8 between its own scales.
    assert r["dispersion"] == pytest.approx(ref[f"sigma2_{tag}"][0], rel=1e-6)
    assert r["varcorr"][0][0] == pytest.approx(ref[f"varcorr_{tag}"][0], rel=1e-6)
    assert r["beta"] == pytest.approx(ref[f"beta_{tag}"], rel=1e-7)
    # The Satterthwaite df and p of each coefficient do not depend on the scale: lmerTest's at 1
    # (its numerical Hessian gives NaN at 1e-150 and 1e150). Each step of its Hessian moves its
    # df by some 1e-6.
    assert r["coef_df"] == pytest.approx(ref[f"df_{case}"], rel=2e-5)
    assert r["coef_p"] == pytest.approx(ref[f"p_{case}"], rel=2e-4)
