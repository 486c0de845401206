"""Per-term tables that must not move when a covariate changes origin or units, and type III
tables of designs built from cells, against R (tests/reference/term_tables.R): car::Anova type II
(on lmer fits: tests/reference/type2_mixed.R) and III, lmerTest's type III contrasts."""

import math

import numpy as np
import pytest

from veltra import _native
from conftest import load_reference, load_reference_results

LMM = "y ~ A * B + x + (1 | g)"


def rel(a, b):
    return abs(a - b) / abs(b)


def factor(name, codes, levels):
    return (list(levels), [int(c) for c in codes])


def fit(formula, num, fac, family="gaussian", reml=None, **extra):
    link = "identity" if family == "gaussian" else "log"
    return _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, None, None,
                       reml is not None, reml, **extra)


def lmm_factors(cols):
    groups = int(max(cols["g"])) + 1
    return {"A": factor("A", cols["A"], ["a0", "a1", "a2"]),
            "B": factor("B", cols["B"], ["b0", "b1"]),
            "g": factor("g", cols["g"], [f"g{i}" for i in range(groups)])}


def rows(r, key):
    table = r[key]
    assert table["error"] is None, (key, table["error"])
    return table["statistic"]


# Reproducers of tables that moved with a covariate's origin or units or drifted between routes,
# one row each: (what, computed value, reference value, tolerance).
def factorial9_from_cells():
    cols, ref = load_reference("term_tables", "factorial9")
    names = [f"f{i}" for i in range(9)]
    fac = {nm: (["L0", "L1"], [int(v) for v in cols[nm]]) for nm in names}
    r = fit("y ~ " + "*".join(names), {"y": cols["y"]}, fac)
    # The cells' road (3^9 x 2^9 entries of L): f2's row rounds 2^-8 at the 7th digit as R
    # rounds the exact value; lmerTest's own arithmetic leaves it below the half (4.666705).
    return rows(r, "term_table_type3")[2], ref["halves3_F"][2]


def car_type2_f(name):
    """Type II F of y ~ A * B + x + (1 | g) in the fit's information: car::Anova(type = 2) on the
    lmer fit over df (tests/reference/type2_mixed.R). lmerTest's anova(type = 2), which builds
    A's and B's rows from the unweighted X'X, differs from it on these unbalanced designs."""
    return load_reference_results("type2_mixed", name)[1]["F"]


def lmm_type2(shift, scale):
    def run():
        cols, ref = load_reference("term_tables", "lmm_shift")
        num = {"y": cols["y"], "x": [(v + shift) * scale for v in cols["x"]]}
        return rows(fit(LMM, num, lmm_factors(cols), reml=True), "term_table_type2"), car_type2_f("lmm_shift")
    return run


def poisson_type3(s1, s2, key, ref_key, drop):
    def run():
        cols, ref = load_reference("term_tables", "poisson_scale")
        num = {"y": cols["y"], "x1": [v * s1 for v in cols["x1"]], "x2": [v * s2 for v in cols["x2"]]}
        r = fit("y ~ x1 * f + x2 * f", num, {"f": factor("f", cols["f"], ["a", "b"])},
                family="poisson", anova_test="LRT")
        return rows(r, key)[0], ref[ref_key][drop]
    return run


# Two design columns with one name: a numeric f1 beside the dummy f1 of a factor f with levels
# "0", "1", "2". The type III rows are the drop-one-term comparisons with the full model's error.
NAMED_Y = [3.1, 4.0, 2.2, 5.3, 4.4, 1.9, 6.0, 3.7, 2.8, 5.1, 4.9, 2.5]
NAMED_W = [0.2, 1.1, -0.7, 1.9, 0.4, -1.2, 2.3, 0.1, -0.3, 1.4, 0.9, -0.8]
NAMED_F = [0, 1, 2, 0, 1, 2, 0, 1, 2, 1, 0, 2]


def drop_term_f(y, columns, groups):
    """F of each group of columns against the model without it, with the full model's error."""
    y = np.asarray(y)
    x = np.column_stack(columns)

    def rss(cols):
        beta = np.linalg.lstsq(x[:, cols], y, rcond=None)[0]
        return float(np.sum((y - x[:, cols] @ beta) ** 2))

    full = rss(list(range(x.shape[1])))
    resid_df = len(y) - x.shape[1]
    out = []
    for group in groups:
        rest = [j for j in range(x.shape[1]) if j not in group]
        out.append((rss(rest) - full) / len(group) / (full / resid_df))
    return out


def same_name_type3(numeric_name):
    def run():
        r = fit(f"y ~ {numeric_name} + f", {"y": NAMED_Y, numeric_name: NAMED_W},
                {"f": factor("f", NAMED_F, ["0", "1", "2"])})
        codes = np.asarray(NAMED_F)
        cols = [np.ones(12), np.asarray(NAMED_W), (codes == 1) * 1.0, (codes == 2) * 1.0]
        return rows(r, "term_table_type3"), drop_term_f(NAMED_Y, cols, [[1], [2, 3]])
    return run


# Likelihood-ratio rows of GLMMs whose sub-model refits started from the parent's coefficients:
# the refit of y ~ 1 + (1 | g) from the parent's intercept (-750 at x + 1000) failed. lme4 gives
# the row (tests/reference/lrt_origin.R), which cannot depend on where x's zero is.
def poisson_origin_rows():
    cols, ref = load_reference("lrt_origin", "poisson")
    fac = {"g": ([f"g{k}" for k in range(6)], [int(v) for v in cols["g"]])}
    got = []
    for shift in (0.0, 1000.0):
        r = fit("y ~ x + (1 | g)", {"y": cols["y"], "x": [v + shift for v in cols["x"]]}, fac,
                family="poisson", anova_test="LRT")
        got += [rows(r, "term_table_type2_lrt")[0], rows(r, "term_table_type3_lrt")[0]]
    return got, ref["poisson_x_lr"] * 4


REPRODUCERS = [
    ("type III, numeric w beside factor f", same_name_type3("w"), 1e-9),
    ("type III, numeric f1 beside factor f (two columns named f1)", same_name_type3("f1"), 1e-9),
    ("type III of 2^9 from cells, f2", factorial9_from_cells, 1e-9),
    ("type II, x as given", lmm_type2(0.0, 1.0), 1e-6),
    ("type II, x + 1000", lmm_type2(1000.0, 1.0), 1e-6),
    ("type II, x * 1e-4", lmm_type2(0.0, 1e-4), 1e-6),
    ("type III Wald x1 at (1, 1)", poisson_type3(1.0, 1.0, "term_table_type3", "type3_wald", 1), 1e-6),
    ("type III Wald x1 at (1e-5, 1e5)", poisson_type3(1e-5, 1e5, "term_table_type3", "type3_wald", 1), 1e-6),
    ("type III Wald x1 at (1e-7, 1e7)", poisson_type3(1e-7, 1e7, "term_table_type3", "type3_wald", 1), 1e-6),
    ("type III LR x1 at (1e-5, 1e5)", poisson_type3(1e-5, 1e5, "term_table_type3_lrt", "type3_lr", 0), 1e-6),
    ("type III LR x1 at (1e-7, 1e7)", poisson_type3(1e-7, 1e7, "term_table_type3_lrt", "type3_lr", 0), 1e-6),
    ("Poisson GLMM LR row of x at x + 0 and x + 1000", poisson_origin_rows, 1e-6),
]


@pytest.mark.parametrize("what,run,tol", REPRODUCERS, ids=[r[0] for r in REPRODUCERS])
def test_reproducers(what, run, tol):
    got, want = run()
    got = got if isinstance(got, list) else [got]
    want = want if isinstance(want, list) else [want]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert rel(g, w) <= tol, (what, got, want)


@pytest.mark.parametrize("name", ["factorial8", "factorial9"])
def test_type_three_of_full_factorials_matches_r(name):
    # 2^8 is built from L itself, 2^9 from the cells; both agree with lmerTest's construction
    # rounded as R rounds the values it approximates, and with car's exact hypotheses to the
    # 7-digit rounding of the rows.
    cols, ref = load_reference("term_tables", name)
    names = [k for k in cols if k != "y"]
    fac = {nm: (["L0", "L1"], [int(v) for v in cols[nm]]) for nm in names}
    stat = rows(fit("y ~ " + "*".join(names), {"y": cols["y"]}, fac), "term_table_type3")
    assert len(stat) == len(ref["halves3_F"]) == 2 ** len(names) - 1
    for i, (got, halves, car) in enumerate(zip(stat, ref["halves3_F"], ref["car3_F"])):
        assert rel(got, halves) <= 1e-9, (i, got, halves)
        assert rel(got, car) <= 2e-5, (i, got, car)


TABLE_KEYS = ("term_table_type3", "term_table_type2", "term_table_type3_lrt", "term_table_type2_lrt")


def close(a, b, tol=1e-6):
    return (math.isnan(a) and math.isnan(b)) or a == b or abs(a - b) <= tol * max(abs(a), abs(b))


def assert_same_fit(r, base, beta_factor, what):
    """Everything but the coefficients' units is the base fit's: flags, notes, log-likelihood,
    variances and every table's p-values, degrees of freedom and notes; coefficient j (and its
    standard error) is the base's times beta_factor[j], or any value where that is None (an
    intercept absorbs a covariate's origin)."""
    for key in ("converged", "boundary", "notes", "singular", "aliased", "nobs"):
        assert r[key] == base[key], (what, key, r[key], base[key])
    assert close(r["loglik"], base["loglik"]), (what, r["loglik"], base["loglik"])
    for have, first in zip(r.get("tau2") or [], base.get("tau2") or []):
        assert close(have, first), (what, "tau2", r["tau2"], base["tau2"])
    for j, factor in enumerate(beta_factor):
        if factor is None:
            continue
        for key in ("beta", "se"):
            assert close(r[key][j], base[key][j] * factor), (what, key, j, r[key], base[key])
    for key in TABLE_KEYS:
        table, first = r[key], base[key]
        if table is None or first is None:  # a table the fit does not build
            assert table is first, (what, key)
            continue
        assert table["error"] == first["error"] and table["notes"] == first["notes"], (what, key)
        assert table["row_notes"] == first["row_notes"], (what, key)
        for field in ("p_value", "num_df", "den_df"):
            for have, want in zip(table[field] or [], first[field] or []):
                assert close(have, want), (what, key, field, table[field], first[field])


SHIFTS = [0.0, 1e2, 1e4, 1e6]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_tables_do_not_move_with_a_covariates_origin(seed):
    cols, ref = load_reference("term_tables", f"shift_{seed}")
    fac = lmm_factors(cols)
    sd = float(np.std(cols["x"]))
    base = {}
    for shift in SHIFTS:
        x = [v + shift * sd for v in cols["x"]]
        lmm = fit(LMM, {"y": cols["y"], "x": x}, fac, reml=True)
        glm = fit("c ~ A * B + x", {"c": cols["c"], "x": x}, fac, family="poisson", anova_test="LRT")
        got = {
            "lmm2": rows(lmm, "term_table_type2"),
            "glm2_wald": rows(glm, "term_table_type2"),
            "glm2_lr": rows(glm, "term_table_type2_lrt"),
        }
        # Type II: car on the lmer fit (mixed model) and on glm, at every origin.
        for have, want in zip(got["lmm2"], car_type2_f(f"shift_{seed}")):
            assert rel(have, want) <= 1e-6, (shift, got["lmm2"], car_type2_f(f"shift_{seed}"))
        # GLM rows against car to the two fits' stopping rules; against each other to 1e-6 below.
        for key, ref_key in (("glm2_wald", "type2_wald"), ("glm2_lr", "type2_lr")):
            for have, want in zip(got[key], ref[ref_key]):
                assert rel(have, want) <= 1e-5, (shift, key, got[key], ref[ref_key])
        # Type III with x outside every interaction: the same hypotheses at every origin.
        got["lmm3"] = rows(lmm, "term_table_type3")
        got["glm3_wald"] = rows(glm, "term_table_type3")
        got["glm3_lr"] = rows(glm, "term_table_type3_lrt")
        for have, want in zip(got["lmm3"], ref["type3_F"]):
            assert rel(have, want) <= 1e-6, (shift, got["lmm3"], ref["type3_F"])
        for have, want in zip(got["glm3_wald"], ref["type3_wald"][1:]):
            assert rel(have, want) <= 1e-5, (shift, got["glm3_wald"], ref["type3_wald"])
        for have, want in zip(got["glm3_lr"], ref["type3_lr"]):
            assert rel(have, want) <= 1e-5, (shift, got["glm3_lr"], ref["type3_lr"])
        if not base:
            base = got
            base_fits = (lmm, glm)
        for key, values in got.items():
            for have, first in zip(values, base[key]):
                assert rel(have, first) <= 1e-6, (shift, key, values, base[key])
        # The intercept absorbs the origin; every other coefficient is the same.
        for r, first in zip((lmm, glm), base_fits):
            assert_same_fit(r, first, [None] + [1.0] * (len(first["beta"]) - 1), shift)


SCALES = [(1.0, 1.0), (1e-7, 1e7), (1e7, 1e-7), (1e-4, 1e-7), (1e5, 1e7)]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_tables_do_not_move_with_the_units_of_two_covariates(seed):
    cols, ref = load_reference("term_tables", f"scale_{seed}")
    fac = {"f": factor("f", cols["f"], ["p", "q", "r"])}
    base = {}
    for s1, s2 in SCALES:
        num = {"y": cols["y"], "x1": [v * s1 for v in cols["x1"]], "x2": [v * s2 for v in cols["x2"]],
               "z": cols["z"]}
        r = fit("y ~ x1 * f + x2 * f + z", num, fac, family="poisson", anova_test="LRT")
        for key, ref_key, skip in (("term_table_type3", "type3_wald", 1),
                                   ("term_table_type3_lrt", "type3_lr", 0),
                                   ("term_table_type2", "type2_wald", 0),
                                   ("term_table_type2_lrt", "type2_lr", 0)):
            got = rows(r, key)
            want = ref[ref_key][skip:]
            assert len(got) == len(want)
            # car to the two fits' stopping rules; the scales against each other to 1e-6.
            for have, w in zip(got, want):
                assert rel(have, w) <= 1e-5, ((s1, s2), key, got, want)
            first = base.setdefault(key, got)
            for have, w in zip(got, first):
                assert rel(have, w) <= 1e-6, ((s1, s2), key, got, first)
        # Coefficients of x1 (and x1:f) carry 1 / s1, those of x2 1 / s2, the rest none.
        if "fit" not in base:
            base["fit"] = r
        units = [1.0 / s1 if "x1" in name else 1.0 / s2 if "x2" in name else 1.0
                 for name in r["names"]]
        assert_same_fit(r, base["fit"], units, (s1, s2))


# Designs whose every column is renamed, to names that make design columns share a name: the
# numeric column renamed to the dummy name of a level of the renamed factor ("b2" beside the
# factor b with levels 1, 2, 3), so names like b2 and b2:b3 occur twice. Each design's fit and
# tables are the same numbers under both namings.
RENAMED_DESIGNS = [
    ("least squares", "{y} ~ {x} * {f} + {z}", "gaussian", {},
     {"y": "y", "x": "x", "z": "z", "f": "f", "g": "g"},
     {"y": "b1", "x": "b2", "z": "b3", "f": "b", "g": "q"}),
    ("Poisson GLM, likelihood-ratio tables", "{y} ~ {x} + {f} * {z}", "poisson",
     {"anova_test": "LRT"},
     {"y": "y", "x": "x", "z": "z", "f": "f", "g": "g"},
     {"y": "count", "x": "f2", "z": "f3", "f": "f", "g": "q"}),
    ("LMM", "{y} ~ {x} * {f} + {z} + (1 | {g})", "gaussian", {},
     {"y": "y", "x": "x", "z": "z", "f": "f", "g": "g"},
     {"y": "g", "x": "h3", "z": "h2", "f": "h", "g": "y"}),
    ("Poisson GLMM, likelihood-ratio tables", "{y} ~ {x} + {f} + (1 | {g})", "poisson", {},
     {"y": "y", "x": "x", "z": "z", "f": "f", "g": "g"},
     {"y": "x", "x": "f2", "z": "zz", "f": "f", "g": "f3"}),
]


def same(a, b):
    """Equal lists, NaN equal to NaN."""
    if a is None or b is None:
        return a is b
    return len(a) == len(b) and all(
        u == v or (isinstance(u, float) and isinstance(v, float) and math.isnan(u) and math.isnan(v))
        for u, v in zip(a, b))


@pytest.mark.parametrize("what,formula,family,extra,first,second", RENAMED_DESIGNS,
                         ids=[d[0] for d in RENAMED_DESIGNS])
def test_renaming_every_column_changes_no_number(what, formula, family, extra, first, second):
    rng = np.random.default_rng(17)
    n = 60
    codes = rng.integers(0, 3, n)
    groups = rng.integers(0, 8, n)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    eta = 0.3 + 0.4 * x - 0.3 * (codes == 1) + 0.2 * (codes == 2) * x + 0.3 * rng.normal(size=8)[groups]
    y = rng.poisson(np.exp(eta)).astype(float) if family == "poisson" else eta + rng.normal(size=n)
    results = []
    for names in (first, second):
        num = {names["y"]: y.tolist(), names["x"]: x.tolist(), names["z"]: z.tolist()}
        fac = {names["f"]: (["1", "2", "3"], codes.tolist()),
               names["g"]: ([f"g{i}" for i in range(8)], groups.tolist())}
        results.append(fit(formula.format(**names), num, fac, family=family, **extra))
    a, b = results
    assert len(set(b["names"])) < len(b["names"]), b["names"]  # names do repeat
    assert same(a["beta"], b["beta"]) and a["loglik"] == b["loglik"], what
    tables = 0
    for key in TABLE_KEYS:
        if a[key] is None:
            assert b[key] is None, (what, key)
            continue
        tables += 1
        assert a[key]["error"] is None, (what, key, a[key]["error"])
        for field in ("statistic", "p_value", "num_df", "den_df", "row_notes"):
            assert same(a[key][field], b[key][field]), (what, key, field, a[key][field], b[key][field])
    assert tables >= 2, what



GLMM_LINKS = {"poisson": "log", "binomial": "logit", "negativebinomial": "log"}


def glmm_family_data(seed, family):
    rng = np.random.default_rng(seed)
    n, groups = 90, 9
    g = rng.integers(0, groups, n)
    f = rng.integers(0, 3, n)
    x = rng.normal(size=n)
    eta = 0.2 + 0.6 * x - 0.4 * (f == 1) + 0.3 * (f == 2) + rng.normal(0, 0.6, groups)[g]
    if family == "binomial":
        y = rng.binomial(1, 1.0 / (1.0 + np.exp(-eta)))
    elif family == "poisson":
        y = rng.poisson(np.exp(eta))
    else:
        y = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta)))
    fac = {"f": (["a", "b", "c"], f.tolist()), "g": ([f"g{i}" for i in range(groups)], g.tolist())}
    return y.astype(float).tolist(), x, fac


@pytest.mark.parametrize("family", list(GLMM_LINKS))
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_glmm_likelihood_ratio_rows_do_not_move_with_a_covariates_origin(family, seed):
    y, x, fac = glmm_family_data(seed, family)
    sd = float(np.std(x))
    base = None
    for shift in (0.0, 1e2, 1e4):
        r = _native.fit("y ~ x + f + (1 | g)", {"y": y, "x": (x + shift * sd).tolist()}, fac, family,
                        GLMM_LINKS[family], "hessian", 1, None, None, None, None, False, None,
                        anova_test="LRT")
        assert r["converged"], (family, seed, shift)
        got = rows(r, "term_table_type3_lrt") + rows(r, "term_table_type2_lrt")
        assert all(math.isfinite(v) for v in got), (family, seed, shift, got)
        if base is None:
            base = got
        for have, first in zip(got, base):
            assert abs(have - first) <= 1e-5 * max(1.0, abs(first)), (family, seed, shift, got, base)


# A least-squares covariate far from its origin and in other units: the slope, its standard error
# and the rows' F are those of the covariate as measured, to the rounding of the shifted values
# (each spread is 1e-5 of its origin or more: closer, the column is aliased with the intercept, as
# in R).
@pytest.mark.parametrize("shift,units", [(1e8, 1e3), (-1e3, 1e-2), (5e4, 1.0)])
def test_least_squares_covariate_far_from_its_origin(shift, units):
    rng = np.random.default_rng(3)
    n = 60
    x, z = rng.normal(size=n), rng.normal(size=n)
    y = (1 + 0.5 * x - 0.3 * z + rng.normal(size=n)).tolist()
    base = fit("y ~ x + z", {"y": y, "x": x.tolist(), "z": z.tolist()}, {})
    moved = fit("y ~ x + z", {"y": y, "x": (x * units + shift).tolist(), "z": z.tolist()}, {})
    assert moved["beta"][1] * units == pytest.approx(base["beta"][1], rel=1e-10)
    assert moved["se"][1] * units == pytest.approx(base["se"][1], rel=1e-10)
    assert moved["term_table_type3"]["statistic"] == pytest.approx(
        base["term_table_type3"]["statistic"], rel=1e-9)
