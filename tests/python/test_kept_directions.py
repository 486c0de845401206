"""A row tests every direction of its coefficients that the fit keeps, however large their
variance: one rank decision, the fit's (a column is kept when what the columns before it leave of
it is at least 1e-7 of its norm). Least-squares rows are the two-model comparison, computed here
from two least-squares fits (numpy QR, or exact rational arithmetic for the ill-conditioned
family); GLM Wald rows, the Wald F of a comparison and mixed-model F rows are the Wald statistic
in the fit's kept directions, formed here from the fit's own coefficients and covariance."""

import fractions
import math

import numpy as np
import pytest

from veltra import _native
from test_type2_models import fit, table


def kept_columns(x, tol=1e-7):
    """The columns that add rank to the kept ones before them, by the fit's rule."""
    basis, keep = [], []
    for j in range(x.shape[1]):
        c = x[:, j].astype(float).copy()
        norm = np.linalg.norm(c)
        for _ in range(2):
            for b in basis:
                c -= (b @ c) * b
        left = np.linalg.norm(c)
        if norm > 0 and left >= tol * norm:
            basis.append(c / left)
            keep.append(j)
    return keep


def rss(x, y):
    q, _ = np.linalg.qr(x[:, kept_columns(x)])
    res = y - q @ (q.T @ y)
    return float(res @ res), q.shape[1]


# ---------------------------------------------------------------------------------------------
# Near-aliased designs: x3 = x1 + 5 [A = a1] plus noise of a given size relative to the column,
# so the columns of A are nearly collinear with x1 and x3 (the structure).

TERM_COLUMNS = {
    "A": lambda d: [d["A"] == 1, d["A"] == 2],
    "x1": lambda d: [d["x1"]],
    "x2": lambda d: [d["x2"]],
    "x3": lambda d: [d["x3"]],
    "A:x2": lambda d: [(d["A"] == 1) * d["x2"], (d["A"] == 2) * d["x2"]],
}


def near_aliased(seed, noise, n=60):
    rng = np.random.default_rng(seed)
    a = np.arange(n) % 3
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    base = x1 + 5.0 * (a == 1)
    x3 = base + noise * np.linalg.norm(base) / np.sqrt(n) * rng.normal(size=n)
    y = 0.3 * x2 + 0.4 * (a == 1) + rng.normal(size=n)
    d = {"A": a, "x1": x1, "x2": x2, "x3": x3, "y": y}
    num = {"y": y.tolist(), "x1": x1.tolist(), "x2": x2.tolist(), "x3": x3.tolist()}
    fac = {"A": (["a0", "a1", "a2"], a.tolist())}
    return d, num, fac, rng


def columns(d, labels):
    n = len(d["y"])
    return np.column_stack([np.ones(n)] + [np.asarray(c, float) for t in labels for c in TERM_COLUMNS[t](d)])


def contains(u, t):
    return u != t and set(t.split(":")) <= set(u.split(":"))


def two_model_f(d, labels, t, type3):
    """F of the term t: the model without it (type II: and without the terms containing it)
    against that model with it, over the full model's residual mean square."""
    y = d["y"]
    x = columns(d, labels)
    keep = kept_columns(x)
    rss_full, k = rss(x, y)
    if type3:
        # The full fit's kept columns without the term's: a hypothesis on the fit's estimates.
        start = 1 + sum(len(TERM_COLUMNS[u](d)) for u in labels[:labels.index(t)])
        own = range(start, start + len(TERM_COLUMNS[t](d)))
        rss_s, rank_s = rss(x[:, [j for j in keep if j not in own]], y)
        rss_l, rank_l = rss_full, k
    else:
        others = [u for u in labels if u != t and not contains(u, t)]
        rss_s, rank_s = rss(columns(d, others), y)
        rss_l, rank_l = rss(columns(d, others + [t]), y)
    df = rank_l - rank_s
    if df == 0:
        return math.nan, 0
    return ((rss_s - rss_l) / df) / (rss_full / (len(y) - k)), df


def wald_in_kept_directions(r, l_rows):
    """d' (L V L')^-1 d over the kept coefficients, from the fit's own estimates."""
    keep = [j for j, a in enumerate(r["aliased"]) if not a]
    b = np.asarray(r["beta"])[keep]
    v = np.asarray(r["vcov"])[np.ix_(keep, keep)]
    l = np.asarray(l_rows, float)[:, keep]
    c = l @ v @ l.T
    d = l @ b
    return float(d @ np.linalg.solve(c, d)), np.linalg.cond(c)


def unit_rows(r, term_cols):
    p = len(r["names"])
    rows = []
    for j in term_cols:
        if not r["aliased"][j]:
            e = np.zeros(p)
            e[j] = 1.0
            rows.append(e)
    return rows


def columns_of(r, term):
    """The design columns of a term, by the names the fit gives them."""
    if term == "A":
        return [r["names"].index("Aa1"), r["names"].index("Aa2")]
    return [r["names"].index(term)]


# ---------------------------------------------------------------------------------------------
# The reproducers: each row failed before rows tested every kept direction (the cut on the
# eigenvalues of L V L' at 2^-26 of the largest dropped the near-aliased ones).

def ls_row_of_a(type_key):
    d, num, fac, _ = near_aliased(1, 1e-5)
    r = fit("y ~ A + x1 + x2 + x3", num, fac)
    assert not any(r["aliased"])
    t = table(r, type_key)
    want, df = two_model_f(d, ["A", "x1", "x2", "x3"], "A", type_key.endswith("3"))
    assert df == 2 and want == pytest.approx(2.595535, abs=5e-7)
    return t["num_df"][0], t["statistic"][0], df, want


def ill_conditioned_x1():
    rng = np.random.default_rng(5)
    n = 40
    x1 = 500.0 * rng.normal(size=n)
    x2 = -1000.0 + 1e-3 * rng.normal(size=n)
    y = 2e-3 * x1 + 1e5 * (x2 + 1000.0) + rng.normal(size=n)
    r = fit("y ~ x1 + x2 + x1:x2", {"y": y.tolist(), "x1": x1.tolist(), "x2": x2.tolist()}, {})
    t = table(r, "term_table_type2")
    want = exact_two_model_f(y, [np.ones(n), x2], [x1], [np.ones(n), x1, x2, x1 * x2])
    assert want == pytest.approx(25.9802687, rel=1e-8)
    return t["num_df"][0], t["statistic"][0], 1, want


def gamma_compare():
    d, num, fac, rng = near_aliased(3, 1e-5)
    mu = np.exp(0.5 + 0.3 * d["x2"] + 0.2 * (d["A"] == 1))
    num["y"] = rng.gamma(4.0, mu / 4.0).tolist()
    c = _native.compare("y ~ x1 + x2 + x3", "y ~ A + x1 + x2 + x3", num, fac, "gamma", "log", 1,
                        None, None, None, None)
    r = c["fit1"]
    w, _ = wald_in_kept_directions(r, unit_rows(r, columns_of(r, "A")))
    return c["df"], c["statistic"], 2, w / 2


def poisson_wald_row():
    d, num, fac, rng = near_aliased(4, 1e-5)
    num["y"] = rng.poisson(np.exp(0.5 + 0.3 * d["x2"] + 0.3 * (d["A"] == 1))).astype(float).tolist()
    r = fit("y ~ A + x1 + x2 + x3", num, fac, "poisson", "log", anova_test="LRT")
    w, _ = wald_in_kept_directions(r, unit_rows(r, columns_of(r, "A")))
    assert table(r, "term_table_type2_lrt")["num_df"][0] == 2
    t = table(r, "term_table_type2")
    return t["num_df"][0], t["statistic"][0], 2, w


def lmm_row():
    d, num, fac, rng = near_aliased(6, 1e-5, n=90)
    g = np.arange(90) % 9
    num["y"] = (np.asarray(num["y"]) + rng.normal(0, 0.7, 9)[g]).tolist()
    fac["g"] = ([f"g{k}" for k in range(9)], g.tolist())
    r = fit("y ~ A + x1 + x2 + x3 + (1 | g)", num, fac, mixed=True)
    w, _ = wald_in_kept_directions(r, unit_rows(r, columns_of(r, "A")))
    t = table(r, "term_table_type3")
    return t["num_df"][0], t["statistic"][0], 2, w / 2


REPRODUCERS = {
    "least squares type II": lambda: ls_row_of_a("term_table_type2"),
    "least squares type III": lambda: ls_row_of_a("term_table_type3"),
    "ill-conditioned type II": ill_conditioned_x1,
    "gamma compare wald F": gamma_compare,
    "poisson wald row": poisson_wald_row,
    "lmm F row": lmm_row,
}


@pytest.mark.parametrize("case", sorted(REPRODUCERS))
def test_rows_test_every_kept_direction(case):
    num_df, stat, want_df, want = REPRODUCERS[case]()
    assert num_df == want_df, (case, num_df, stat)
    assert stat == pytest.approx(want, rel=1e-7), case


# ---------------------------------------------------------------------------------------------
# Seeded families of near-aliased designs, noise 1e-9 to 1e-3 of the column. Below 1e-7 the fit
# aliases x3 (and the two-model comparisons drop it likewise); above, every column is kept and
# the rows test both directions of A however ill-conditioned they are.

NOISES = [1e-9, 1e-8, 1e-6, 1e-5, 1e-4, 1e-3]
LS_FORMULAS = [("y ~ A + x1 + x2 + x3", ["A", "x1", "x2", "x3"], True),
               ("y ~ A * x2 + x1 + x3", ["A", "x2", "x1", "x3", "A:x2"], False)]


@pytest.mark.parametrize("noise", NOISES)
@pytest.mark.parametrize("seed", range(6))
def test_near_aliased_least_squares_rows_are_two_model_comparisons(seed, noise):
    for formula, labels, with_type3 in LS_FORMULAS:
        d, num, fac, _ = near_aliased(100 + seed, noise)
        r = fit(formula, num, fac)
        keys = ["term_table_type2"] + (["term_table_type3"] if with_type3 else [])
        for key in keys:
            t = table(r, key)
            for i, term in enumerate(t["label"]):
                want, df = two_model_f(d, labels, term, key.endswith("3"))
                if df == 0:  # the terms it is adjusted for span it
                    assert math.isnan(t["statistic"][i]), (seed, noise, formula, key, term)
                    continue
                assert t["num_df"][i] == df, (seed, noise, formula, key, term)
                # The comparison itself is only as accurate as the direction of x3 that the
                # noise leaves (numpy's QR and the engine's triangle each to some 1e-15 / noise).
                assert t["statistic"][i] == pytest.approx(want, rel=max(1e-9, 1e-14 / noise)), \
                    (seed, noise, formula, key, term)
                assert t["sum_sq"][i] == pytest.approx(
                    want * df * r["rss"] / (len(d["y"]) - sum(not a for a in r["aliased"])),
                    rel=max(1e-9, 1e-14 / noise))


@pytest.mark.parametrize("noise", [1e-6, 1e-4])
@pytest.mark.parametrize("seed", range(3))
def test_near_aliased_weighted_least_squares_rows(seed, noise):
    """With prior weights and an offset: the same comparisons on sqrt(w) times the columns and
    the response less the offset."""
    d, num, fac, rng = near_aliased(150 + seed, noise)
    n = len(d["y"])
    w = rng.uniform(0.2, 5.0, n)
    off = 0.1 * d["x2"]
    r = _native.fit("y ~ A + x1 + x2 + x3", num, fac, "gaussian", "identity", "hessian", 1, None,
                    w.tolist(), off.tolist(), None, False, None)
    root = np.sqrt(w)
    dw = dict(d, y=root * (d["y"] - off))
    for key in ("term_table_type2", "term_table_type3"):
        t = table(r, key)
        for i, term in enumerate(t["label"]):
            y = dw["y"]
            x = root[:, None] * columns(d, ["A", "x1", "x2", "x3"])
            rss_full, k = rss(x, y)
            start = 1 + sum(len(TERM_COLUMNS[u](d)) for u in ["A", "x1", "x2", "x3"][:i])
            own = range(start, start + len(TERM_COLUMNS[term](d)))
            rss_s, rank_s = rss(x[:, [j for j in range(x.shape[1]) if j not in own]], y)
            df = k - rank_s
            want = (rss_s - rss_full) / df / (rss_full / (n - k))
            assert t["num_df"][i] == df, (seed, noise, key, term)
            assert t["statistic"][i] == pytest.approx(want, rel=max(1e-9, 1e-14 / noise)), \
                (seed, noise, key, term)


GLM_FAMILIES = [("poisson", "log"), ("gamma", "log"), ("binomial", "logit")]


def glm_response(family, d, rng):
    eta = 0.3 + 0.3 * d["x2"] + 0.3 * (d["A"] == 1)
    if family == "poisson":
        return rng.poisson(np.exp(eta)).astype(float)
    if family == "gamma":
        return rng.gamma(4.0, np.exp(eta) / 4.0)
    return rng.binomial(1, 1.0 / (1.0 + np.exp(-eta))).astype(float)


@pytest.mark.parametrize("noise", NOISES)
@pytest.mark.parametrize("seed", range(4))
def test_near_aliased_glm_wald_rows_test_the_kept_directions(seed, noise):
    for family, link in GLM_FAMILIES:
        d, num, fac, rng = near_aliased(200 + seed, noise)
        num["y"] = glm_response(family, d, rng).tolist()
        r = fit("y ~ A + x1 + x2 + x3", num, fac, family, link)
        assert r["converged"], (seed, noise, family)
        # With x3 aliased (noise below 1e-7) the type II row of A is the comparison of the
        # model of x1, x2 and x3 with A added, where A adds one column: only type III is the
        # hypothesis on A's kept coefficients then.
        keys = ["term_table_type3"] + ([] if any(r["aliased"]) else ["term_table_type2"])
        for key in keys:
            t = table(r, key)
            for i, term in enumerate(t["label"]):
                rows = unit_rows(r, columns_of(r, term))
                if not rows:
                    assert math.isnan(t["statistic"][i])
                    continue
                w, cond = wald_in_kept_directions(r, rows)
                # Gamma fits estimate their dispersion: their rows are the F, W over its df.
                want = w / len(rows) if t["kind"][i] == "F" else w
                assert t["num_df"][i] == len(rows), (seed, noise, family, key, term)
                assert t["statistic"][i] == pytest.approx(want, rel=max(1e-9, 1e-14 * cond)), \
                    (seed, noise, family, key, term)


# (Below 1e-7 the larger fit aliases x3, which the smaller keeps: no Wald F, a likelihood ratio.)
@pytest.mark.parametrize("noise", [1e-6, 1e-5, 1e-4, 1e-3])
@pytest.mark.parametrize("seed", range(4))
def test_near_aliased_gamma_comparison_tests_the_kept_directions(seed, noise):
    d, num, fac, rng = near_aliased(300 + seed, noise)
    num["y"] = glm_response("gamma", d, rng).tolist()
    c = _native.compare("y ~ x1 + x2 + x3", "y ~ A + x1 + x2 + x3", num, fac, "gamma", "log", 1,
                        None, None, None, None)
    r = c["fit1"]
    rows = unit_rows(r, columns_of(r, "A"))
    w, cond = wald_in_kept_directions(r, rows)
    assert c["test"] == "f" and c["df"] == len(rows), (seed, noise, c["df"])
    assert c["statistic"] == pytest.approx(w / len(rows), rel=max(1e-9, 1e-14 * cond))


@pytest.mark.parametrize("noise", [1e-8, 1e-6, 1e-5, 1e-4])
@pytest.mark.parametrize("seed", range(3))
def test_near_aliased_lmm_rows_test_the_kept_directions(seed, noise):
    d, num, fac, rng = near_aliased(400 + seed, noise, n=90)
    g = np.arange(90) % 9
    num["y"] = (np.asarray(num["y"]) + rng.normal(0, 0.7, 9)[g]).tolist()
    fac["g"] = ([f"g{k}" for k in range(9)], g.tolist())
    r = fit("y ~ A + x1 + x2 + x3 + (1 | g)", num, fac, mixed=True)
    for key in ["term_table_type3"] + ([] if any(r["aliased"]) else ["term_table_type2"]):
        t = table(r, key)
        for i, term in enumerate(t["label"]):
            rows = unit_rows(r, columns_of(r, term))
            if not rows:
                continue
            w, cond = wald_in_kept_directions(r, rows)
            assert t["num_df"][i] == len(rows), (seed, noise, key, term)
            assert t["statistic"][i] == pytest.approx(w / len(rows), rel=max(1e-9, 1e-14 * cond))
            assert t["den_df"][i] > 0 and math.isfinite(t["den_df"][i])


# ---------------------------------------------------------------------------------------------
# Ill-conditioned full-rank designs (y ~ x1 * x2 with x2 far from 0 against its spread): the
# type II rows against the two-model comparison in exact rational arithmetic, to 1e-9 wherever
# the fit's own coefficients are that accurate, at condition numbers from 1e3 to 1e9.

def exact_rss(y, cols):
    """The residual sum of squares of y on the columns, exactly (every double is a rational)."""
    f = fractions.Fraction
    x = [[f(float(v)) for v in c] for c in cols]
    yy = [f(float(v)) for v in y]
    k = len(x)
    a = [[sum(p * q for p, q in zip(x[i], x[j])) for j in range(k)] for i in range(k)]
    b = [sum(p * q for p, q in zip(x[i], yy)) for i in range(k)]
    for i in range(k):  # Gauss-Jordan on X'X beta = X'y
        piv = a[i][i]
        for j in range(k):
            if j != i and a[j][i] != 0:
                m = a[j][i] / piv
                a[j] = [u - m * v for u, v in zip(a[j], a[i])]
                b[j] -= m * b[i]
    beta = [b[i] / a[i][i] for i in range(k)]
    fitted = [sum(beta[j] * x[j][i] for j in range(k)) for i in range(len(yy))]
    return sum((u - v) ** 2 for u, v in zip(yy, fitted)), beta


def exact_two_model_f(y, small, added, full):
    rss_s, _ = exact_rss(y, small)
    rss_l, _ = exact_rss(y, small + added)
    rss_f, _ = exact_rss(y, full)
    df = len(added)
    return float(((rss_s - rss_l) / df) / (rss_f / (len(y) - len(full))))


def interaction_design(seed, spread):
    """y ~ x1 + x2 + x1:x2 with x2 at -1000 and a spread of `spread` (the issue's structure)."""
    rng = np.random.default_rng(500 + seed)
    n = 40
    x1 = 500.0 * rng.normal(size=n)
    x2 = -1000.0 + spread * rng.normal(size=n)
    y = 2e-3 * x1 + 0.1 / spread * (x2 + 1000.0) + rng.normal(size=n)
    cols = {"x1": x1, "x2": x2, "x1:x2": x1 * x2}
    containers = {"x1": ["x1:x2"], "x2": ["x1:x2"], "x1:x2": []}
    return "y ~ x1 + x2 + x1:x2", {"y": y.tolist(), "x1": x1.tolist(), "x2": x2.tolist()}, y, cols, containers


def polynomial_design(seed, degree):
    """y ~ p1 + ... + p{degree}, p_j = t^j with t uniform on [1, 2]: every row drops one power."""
    rng = np.random.default_rng(600 + seed)
    n = 40
    t = rng.uniform(1.0, 2.0, n)
    y = np.sin(3.0 * t) + 0.1 * rng.normal(size=n)
    cols = {f"p{j}": t ** j for j in range(1, degree + 1)}
    num = dict({k: v.tolist() for k, v in cols.items()}, y=y.tolist())
    return "y ~ " + " + ".join(cols), num, y, cols, {k: [] for k in cols}


ILL_CONDITIONED = ([("interaction", s) for s in (1e-1, 1e-2, 1e-3, 3e-4)]
                   + [("polynomial", d) for d in range(3, 9)])


@pytest.mark.parametrize("design", ILL_CONDITIONED, ids=lambda d: f"{d[0]}-{d[1]:g}")
@pytest.mark.parametrize("seed", range(3))
def test_ill_conditioned_type2_rows_are_two_model_comparisons(seed, design):
    make = interaction_design if design[0] == "interaction" else polynomial_design
    formula, num, y, cols, containers = make(seed, design[1])
    one = np.ones(len(y))
    full = [one] + list(cols.values())
    unit = np.column_stack(full) / np.linalg.norm(np.column_stack(full), axis=0)
    cond = np.linalg.cond(unit)
    assert 1e3 < cond < 2e9
    r = fit(formula, num, {})
    assert not any(r["aliased"])
    _, beta = exact_rss(y, full)
    beta_err = max(abs(b - float(e)) / abs(float(e)) for b, e in zip(r["beta"], beta))
    t = table(r, "term_table_type2")
    for i, term in enumerate(t["label"]):
        small = [one] + [c for u, c in cols.items() if u != term and u not in containers[term]]
        want = exact_two_model_f(y, small, [cols[term]], full)
        assert t["num_df"][i] == 1
        # To 1e-9 where the fit's coefficients are that accurate (at a condition of 8e8 they
        # are not: their own error bounds the row's).
        assert t["statistic"][i] == pytest.approx(want, rel=max(1e-9, 10 * beta_err)), \
            (seed, design, cond, beta_err, term)
