"""Type II rows as the comparison of two models: the terms that do not contain a term, against
those terms and it, on the rank the term adds. Least-squares F rows against two least-squares
fits with the full model's error, GLM likelihood-ratio rows against two GLM refits
(statsmodels), GLM Wald rows against the Wald test of the full fit's linear predictor in its own
weights, and mixed-model rows that stay put when a covariate interacting with a factor moves."""

import csv
import itertools
import math
import pathlib

import numpy as np
import pytest
import statsmodels.api as sm

from veltra import _native


def fit(formula, num, fac, family="gaussian", link="identity", mixed=False, **extra):
    return _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, None, None,
                       mixed, True if mixed else None, **extra)


def table(r, key):
    t = r[key]
    assert t["error"] is None, (key, t["error"])
    return t


# ---------------------------------------------------------------------------------------------
# Treatment-coded designs of full factorial formulas, built here for the two-fit comparisons.

def factorial_terms(names):
    return [c for k in range(1, len(names) + 1) for c in itertools.combinations(names, k)]


def term_columns(codes, levels, term):
    """Columns of one term: products of the non-reference indicators of its factors."""
    cols = [np.ones(len(next(iter(codes.values()))))]
    for name in term:
        ind = [(np.asarray(codes[name]) == lv).astype(float) for lv in range(1, levels[name])]
        cols = [a * b for a in cols for b in ind]
    return np.column_stack(cols)


def two_models(codes, levels, terms, t):
    """Columns of the terms not containing term t (with the intercept), and of those with t."""
    n = len(next(iter(codes.values())))
    m = [np.ones((n, 1))] + [term_columns(codes, levels, u) for u in terms
                             if u != terms[t] and not set(terms[t]) <= set(u)]
    small = np.column_stack(m)
    return small, np.column_stack([small, term_columns(codes, levels, terms[t])])


def independent(x):
    """The columns of x that add rank to the ones before them (as R's lm keeps them)."""
    keep = []
    for j in range(x.shape[1]):
        if np.linalg.matrix_rank(x[:, keep + [j]], tol=1e-7 * max(1.0, np.abs(x).max())) > len(keep):
            keep.append(j)
    return x[:, keep]


def rss(x, y):
    x = independent(x)
    beta = np.linalg.lstsq(x, y, rcond=None)[0]
    return float(((y - x @ beta) ** 2).sum()), x.shape[1]


def projected_sq(x, w, u):
    """||P u||^2 with P the projection on the columns of sqrt(w) x."""
    q, _ = np.linalg.qr(independent(np.sqrt(w)[:, None] * x))
    return float(((q.T @ u) ** 2).sum())


def empty_cell_design(seed):
    """2-3 factors of 2-3 levels with 15-40% of the cells empty (every level still used), one to
    three rows per filled cell."""
    rng = np.random.default_rng(seed)
    while True:
        nf = int(rng.integers(2, 4))
        names = ["A", "B", "C"][:nf]
        levels = {nm: int(rng.integers(2, 4)) for nm in names}
        cells = list(itertools.product(*[range(levels[nm]) for nm in names]))
        drop = rng.uniform(0.15, 0.40)
        kept = [c for c in cells if rng.uniform() >= drop]
        share = 1.0 - len(kept) / len(cells)
        used = all({c[i] for c in kept} == set(range(levels[nm])) for i, nm in enumerate(names))
        if 0.15 <= share <= 0.40 and used:
            break
    rows = [c for c in kept for _ in range(int(rng.integers(1, 4)))]
    if len(rows) - len(kept) < 3:  # the full model needs a residual df
        rows += kept[:3]
    codes = {nm: [r[i] for r in rows] for i, nm in enumerate(names)}
    fac = {nm: ([f"{nm.lower()}{k}" for k in range(levels[nm])], codes[nm]) for nm in names}
    return rng, names, levels, codes, fac, len(rows)


# ---------------------------------------------------------------------------------------------
# Reproducers.

CELLS = [(0, 0, 1), (0, 1, 0), (0, 2, 0), (1, 0, 1), (1, 1, 0), (1, 1, 1), (1, 2, 0)]
ROWS = [c for c in CELLS for _ in range(2)]
Y = [8., 9., 1., 2., 3., 0., 1., 9., 6., 0., 6., 9., 0., 8.]
FAC = {"A": (["a1", "a2"], [r[0] for r in ROWS]), "B": (["b1", "b2", "b3"], [r[1] for r in ROWS]),
       "C": (["c1", "c2"], [r[2] for r in ROWS])}


def ls_rows():
    t = table(fit("y ~ A*B*C", {"y": Y}, FAC), "term_table_type2")
    return dict(zip(t["label"], zip(t["statistic"], t["num_df"])))


def poisson_lr_rows():
    t = table(fit("y ~ A*B*C", {"y": Y}, FAC, "poisson", "log", anova_test="LRT"), "term_table_type2_lrt")
    return dict(zip(t["label"], zip(t["statistic"], t["num_df"])))


def interacting_covariate(shift):
    rng = np.random.default_rng(11)
    n = 120
    g = rng.integers(0, 12, n)
    f = rng.integers(0, 3, n)
    x = rng.normal(50, 10, n)
    y = (1 + 0.05 * x + 0.4 * (f == 1) - 0.3 * (f == 2) + 0.02 * x * (f == 2) + rng.normal(0, 1, 12)[g]
         + rng.normal(size=n))
    y = np.round(y, 4)
    x = np.round(x, 3)
    fac = {"f": (["a", "b", "c"], f.tolist()), "g": ([f"g{i}" for i in range(12)], g.tolist())}
    r = fit("y ~ x * f + (1 | g)", {"y": y.tolist(), "x": (x + shift).tolist()}, fac, mixed=True)
    t = table(r, "term_table_type2")
    return dict(zip(t["label"], zip(t["statistic"], t["num_df"], t["den_df"])))


# (what, computed (statistic, df), reference (statistic, df), relative tolerance). The references
# of the empty-cell design: car::Anova(type = 2) on R's lm (sums of squares 6.75 and 0.5 over the
# full model's 92 on 7 df), and the deviance differences of the two glm refits (epsilon 1e-12);
# the mixed model's reference is its own row with x as given, and car::Anova(type = 2) of the
# lmer fit (chi-square 9.100526 on 2 df at every origin, where lmerTest's anova(type = 2) gives
# F 1.0501, 4.9967 and 1.6384 at x + 0, x - 50 and x + 100).
REPRODUCERS = [
    ("least squares, B", lambda: ls_rows()["B"], (6.75 / 2 / (92 / 7), 2), 1e-9),
    ("least squares, A:B", lambda: ls_rows()["A:B"], (0.5 / (92 / 7), 1), 1e-9),
    ("Poisson LR, B", lambda: poisson_lr_rows()["B"], (1.2071103514, 2), 1e-7),
    ("Poisson LR, A:B", lambda: poisson_lr_rows()["A:B"], (0.0863594502, 1), 1e-6),
    ("mixed, f against car", lambda: interacting_covariate(0.0)["f"][:2], (4.5502629235, 2), 1e-6),
    ("mixed, f at x - 50", lambda: interacting_covariate(-50.0)["f"], interacting_covariate(0.0)["f"], 1e-6),
    ("mixed, f at x + 100", lambda: interacting_covariate(100.0)["f"], interacting_covariate(0.0)["f"], 1e-6),
]


@pytest.mark.parametrize("what,run,want,tol", REPRODUCERS, ids=[r[0] for r in REPRODUCERS])
def test_reproducers(what, run, want, tol):
    got = run()
    assert got[1] == want[1], (what, got, want)
    for g, w in zip(got, want):
        assert abs(g - w) <= tol * abs(w), (what, got, want)


# ---------------------------------------------------------------------------------------------
# Seeded empty-cell designs against the two-fit comparison.

SEEDS = range(24)


@pytest.mark.parametrize("seed", SEEDS)
def test_empty_cells_least_squares_and_gaussian_wald(seed):
    rng, names, levels, codes, fac, n = empty_cell_design(seed)
    y = rng.normal(size=n) + 0.7 * np.asarray(codes[names[0]]) - 0.4 * np.asarray(codes[names[1]])
    formula = "y ~ " + "*".join(names)
    terms = factorial_terms(names)
    ls = table(fit(formula, {"y": y.tolist()}, fac), "term_table_type2")
    assert ls["label"] == [":".join(t) for t in terms]
    full = np.column_stack([np.ones((n, 1))] + [term_columns(codes, levels, t) for t in terms])
    rss_full, rank_full = rss(full, y)
    sigma2 = rss_full / (n - rank_full)
    for t, term in enumerate(terms):
        small, large = two_models(codes, levels, terms, t)
        rss_s, rank_s = rss(small, y)
        rss_l, rank_l = rss(large, y)
        df = rank_l - rank_s
        stat, num_df = ls["statistic"][t], ls["num_df"][t]
        if df == 0:
            assert math.isnan(stat), (seed, term, stat)
            continue
        want = (rss_s - rss_l) / df / sigma2
        assert num_df == df, (seed, term, num_df, df)
        assert stat == pytest.approx(want, rel=1e-7, abs=1e-9), (seed, term)


@pytest.mark.parametrize("seed", SEEDS)
def test_empty_cells_poisson_lr_and_wald(seed):
    rng, names, levels, codes, fac, n = empty_cell_design(seed)
    eta = 1.6 + 0.3 * np.asarray(codes[names[0]]) - 0.25 * np.asarray(codes[names[1]])
    y = rng.poisson(np.exp(eta)).astype(float)
    formula = "y ~ " + "*".join(names)
    terms = factorial_terms(names)
    r = fit(formula, {"y": y.tolist()}, fac, "poisson", "log", anova_test="LRT")
    lr, wald = table(r, "term_table_type2_lrt"), table(r, "term_table_type2")
    full = np.column_stack([np.ones((n, 1))] + [term_columns(codes, levels, t) for t in terms])

    def deviance(x):
        return sm.GLM(y, independent(x), family=sm.families.Poisson()).fit(tol=1e-13, maxiter=200).deviance

    ref = sm.GLM(y, independent(full), family=sm.families.Poisson()).fit(tol=1e-13, maxiter=200)
    mu = ref.fittedvalues
    u = np.sqrt(mu) * np.log(mu)  # the full fit's linear predictor in its weights' metric
    for t, term in enumerate(terms):
        small, large = two_models(codes, levels, terms, t)
        df = independent(large).shape[1] - independent(small).shape[1]
        if df == 0:
            assert math.isnan(lr["statistic"][t]) and math.isnan(wald["statistic"][t]), (seed, term)
            continue
        assert lr["num_df"][t] == df and wald["num_df"][t] == df, (seed, term, lr["num_df"][t], df)
        want_lr = deviance(small) - deviance(large)
        assert lr["statistic"][t] == pytest.approx(want_lr, rel=1e-6, abs=1e-7), (seed, term)
        want_wald = projected_sq(large, mu, u) - projected_sq(small, mu, u)
        # The fit's covariance (its "hessian" route) agrees with (X'WX)^-1 to about 1e-7.
        assert wald["statistic"][t] == pytest.approx(want_wald, rel=2e-5, abs=1e-7), (seed, term)


# ---------------------------------------------------------------------------------------------
# Designs whose empty cells alias columns of a term itself (a whole cell of a two-factor margin is
# empty), against R: anova(small, large, full) of lm and the deviance difference of two glm
# refits, each model over all the design columns of its terms (tests/reference/
# type2_aliased_terms.R). Design 0 is a 4 x 2 x 4 layout whose A:C adds rank 6 with 7 of its 9
# columns kept: its row was F 1.55817 on 3 df, the added columns being taken from A:C's kept
# columns only.

REFERENCE_DIR = pathlib.Path(__file__).resolve().parents[1] / "reference"


def aliased_term_designs(folder):
    designs = {}
    with open(REFERENCE_DIR / folder / "designs.csv") as f:
        for row in csv.DictReader(f):
            d = designs.setdefault((folder, int(row["design"])),
                                   {"A": [], "B": [], "C": [], "y": [], "count": []})
            for key in ("A", "B", "C"):
                d[key].append(int(row[key]))
            d["y"].append(float(row["y"]))
            d["count"].append(float(row["count"]))
    rows = {}
    with open(REFERENCE_DIR / folder / "results.txt") as f:
        for line in f:
            w = line.split()
            rows.setdefault((folder, int(w[0])), []).append(
                (w[1], int(w[2]), float(w[3]), float(w[4]), int(w[5]), float(w[6]), float(w[7])))
    return designs, rows


# The designs of tests/reference/type2_aliased_terms.R, and the sparse 4 x 2 x 4 layouts of 25 to
# 44 rows of tests/reference/type2_sparse_layouts.R, drawn without looking for the fault: in a
# few of them a term's own aliased columns add rank to the model without the terms containing it.
ALIASED_DESIGNS, ALIASED_ROWS = {}, {}
for _folder in ("type2_aliased_terms", "type2_sparse_layouts"):
    _designs, _rows = aliased_term_designs(_folder)
    ALIASED_DESIGNS.update(_designs)
    ALIASED_ROWS.update(_rows)


@pytest.mark.parametrize("design", sorted(ALIASED_DESIGNS), ids=lambda d: f"{d[0]}-{d[1]}")
def test_terms_with_aliased_own_columns_against_r(design):
    d = ALIASED_DESIGNS[design]
    fac = {nm: ([f"{nm.lower()}{k}" for k in range(max(d[nm]) + 1)], d[nm]) for nm in ("A", "B", "C")}
    ls = table(fit("y ~ A*B*C", {"y": d["y"]}, fac), "term_table_type2")
    lr = table(fit("y ~ A*B*C", {"y": d["count"]}, fac, "poisson", "log", anova_test="LRT"),
               "term_table_type2_lrt")
    want = ALIASED_ROWS[design]
    assert ls["label"] == [w[0] for w in want] and lr["label"] == ls["label"]
    for t, (term, df, f_stat, p, lr_df, lr_stat, lr_p) in enumerate(want):
        if df == 0:  # nothing to test
            assert math.isnan(ls["statistic"][t]) and math.isnan(lr["statistic"][t]), (design, term)
            continue
        assert ls["num_df"][t] == df and lr["num_df"][t] == lr_df, (design, term)
        assert ls["statistic"][t] == pytest.approx(f_stat, rel=1e-7), (design, term)
        assert ls["p_value"][t] == pytest.approx(p, rel=1e-6), (design, term)
        assert lr["statistic"][t] == pytest.approx(lr_stat, rel=1e-6, abs=1e-8), (design, term)
        assert lr["p_value"][t] == pytest.approx(lr_p, rel=1e-5, abs=1e-12), (design, term)


# ---------------------------------------------------------------------------------------------
# Mixed models whose covariate interacts with a factor: the type II rows do not move with the
# covariate's origin.

MIXED_FORMULAS = ["y ~ x * f + (1 | g)", "y ~ x * f + z + (1 | g)", "y ~ x * f * h + (1 | g)"]


def mixed_design(seed):
    rng = np.random.default_rng(1000 + seed)
    n = int(rng.integers(90, 200))
    groups = int(rng.integers(8, 16))
    nf = int(rng.integers(2, 5))
    g = rng.integers(0, groups, n)
    f = rng.integers(0, nf, n)
    h = rng.integers(0, 2, n)
    sd = float(rng.uniform(0.5, 20.0))
    x = rng.normal(rng.uniform(-50, 50), sd, n)
    z = rng.normal(size=n)
    slope = rng.normal(0, 0.3, nf)
    y = (0.5 + slope[f] * (x - x.mean()) / sd + 0.3 * f - 0.2 * h + 0.2 * z + rng.normal(0, 0.8, groups)[g]
         + rng.normal(size=n))
    fac = {"f": ([f"f{k}" for k in range(nf)], f.tolist()), "h": (["h0", "h1"], h.tolist()),
           "g": ([f"g{k}" for k in range(groups)], g.tolist())}
    return x, sd, {"y": y.tolist(), "z": z.tolist()}, fac


# Relative tolerances (statistic, denominator df, p-value) per shift of x in its sd. At 1e4 sd the
# rows that adjust for the interaction carry entries 1e4 times the others', and the fit's
# covariance and its Satterthwaite derivatives (each accurate to its own rounding) lose about
# eight digits in the cancellation of L V L' (measured here: statistic 1.4e-6, df 3.7e-4 at
# most); rows built from X'X with f adjusted for x:f moved by a factor of up to 5.
SHIFT_TOLERANCES = [(1e2, (1e-6, 1e-6, 1e-6)), (1e4, (1e-5, 2e-3, 1e-3))]


@pytest.mark.parametrize("seed", range(12))
def test_mixed_type2_rows_do_not_move_with_the_covariate_origin(seed):
    x, sd, num, fac = mixed_design(seed)
    formula = MIXED_FORMULAS[seed % len(MIXED_FORMULAS)]
    base = fit(formula, dict(num, x=x.tolist()), fac, mixed=True)
    first = table(base, "term_table_type2")
    for shift, tols in SHIFT_TOLERANCES:
        r = fit(formula, dict(num, x=(x + shift * sd).tolist()), fac, mixed=True)
        moved = table(r, "term_table_type2")
        assert r["loglik"] == pytest.approx(base["loglik"], rel=1e-8)
        assert moved["label"] == first["label"] and moved["num_df"] == first["num_df"]
        for key, tol in zip(("statistic", "den_df", "p_value"), tols):
            for label, a, b in zip(first["label"], first[key], moved[key]):
                assert b == pytest.approx(a, rel=tol), (seed, formula, shift, key, label)
