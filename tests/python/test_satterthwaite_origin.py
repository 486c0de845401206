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


# The response times 10^k, past where its squares or the residual variance stay normal doubles:
# every fit is the plain fit times the scale (coefficients and their SEs times s, variances times
# s^2, df and p unchanged), or fails with a cause that says the scale put it past the doubles. A
# response near 1e-160 once converged at a variance 20% off, with no note (the reproducer's data,
# "scale", and three seeded sets); near 1e154 the fit failed with "log-likelihood is NaN".
SCAN_EXPONENTS = list(range(-166, -143, 2)) + [-161, -159, -157, -153] + list(range(144, 157, 2))


@pytest.mark.parametrize("case", ["scale", 31, 32, 33])
def test_lmm_response_scale_scan(case):
    if case == "scale":
        y, x, fac = scale_case()
    else:
        y, x, fac = lmm_scan_data(case)
    def at(s):
        return fit("y ~ x + (1 | g)", {"y": [v * s for v in y], "x": x}, fac)
    base = at(1.0)
    assert base["converged"]
    spread = max(y) - min(y)
    for k in SCAN_EXPONENTS:
        s = 10.0 ** k
        r = at(s)
        # The figures the fit reports are normal doubles here: it must give them.
        representable = (math.isfinite(spread * s * spread * s) and spread * s * spread * s > 2.3e-308
                         and 2.3e-308 < base["dispersion"] * s * s < 1.7e308)
        if r["converged"] is not True:
            assert not representable, (case, k, causes(r))
            assert r["boundary"] == "no_optimum" and len(causes(r)) == 1, (case, k, r["notes"])
            assert "outside the normal range of doubles" in causes(r)[0], (case, k)
            continue
        assert representable, (case, k)
        assert [b / s for b in r["beta"]] == pytest.approx(base["beta"], rel=1e-5), (case, k)
        assert [v / s for v in r["se"]] == pytest.approx(base["se"], rel=1e-5), (case, k)
        assert r["dispersion"] / s / s == pytest.approx(base["dispersion"], rel=1e-5), (case, k)
        assert r["varcorr"][0][0] / s / s == pytest.approx(base["varcorr"][0][0], rel=1e-5), (case, k)
        assert r["coef_df"] == pytest.approx(base["coef_df"], rel=2e-5), (case, k)
        # The optimum moves by up to 1e-6 between scales; a small p follows it further.
        assert r["coef_p"] == pytest.approx(base["coef_p"], rel=1e-4), (case, k)
