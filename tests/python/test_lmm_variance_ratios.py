"""LMMs whose group standard deviations lie 1 to 900 times above the residual's (one grouping with
and without a slope, nested, crossed, nested beside a crossed factor; REML and ML; without and
with weights): the fit reaches the optimum lme4 finds, reports the log-likelihood of the
criterion at its own estimates, and the Satterthwaite df lmerTest gives there.

References: tests/reference/lmm_variance_ratios.R (lme4, bobyqa to rhoend 1e-12 from several
starts; lmerTest) on the data of lmm_variance_ratios_data.py. The criterion at the reported
variances is evaluated here by a Householder QR of the penalised least-squares system, whose
residual carries no cancellation of the response's sum of squares.
"""
import csv
import math
import os
import random

import numpy as np
import pytest

from veltra import _native

HERE = os.path.join(os.path.dirname(__file__), "..", "reference", "lmm_variance_ratios")


def _read(name):
    with open(os.path.join(HERE, name)) as f:
        return list(csv.DictReader(f))


DESIGNS = _read("designs.csv")
RESULTS = {r["design"]: r for r in _read("results.csv")}
DATA = {}
for _row in _read("data.csv"):
    DATA.setdefault(_row["data"], []).append(_row)


def columns(data_name):
    rows = DATA[data_name]
    out = {k: np.array([float(r[k]) for r in rows]) for k in ("y", "x", "w")}
    for k in ("g", "h", "k"):
        out[k] = np.array([int(r[k]) for r in rows])
    return out


def fit_design(des):
    d = columns(des["data"])
    fac = {}
    for k in ("g", "h", "k"):
        levels = int(d[k].max()) + 1
        fac[k] = ([f"{k}{i}" for i in range(levels)], d[k].tolist())
    weights = d["w"].tolist() if des["weighted"] == "1" else None
    r = _native.fit(des["formula"], {"y": d["y"].tolist(), "x": d["x"].tolist()}, fac, "gaussian",
                    "identity", "hessian", 1, None, weights, None, None, True, des["reml"] == "1")
    return d, r


def blocks(formula, d):
    """(level codes, has a slope) of each random-effect block, in the fit's varcorr order."""
    nested = d["g"] * (int(d["h"].max()) + 1) + d["h"]
    return {"y ~ x + (1 | g)": [(d["g"], False)],
            "y ~ x + (1 + x | g)": [(d["g"], True)],
            "y ~ x + (1 | g/h)": [(d["g"], False), (nested, False)],
            "y ~ x + (1 | g) + (1 | h)": [(d["g"], False), (d["h"], False)],
            "y ~ x + (1 | g/h) + (1 | k)": [(d["g"], False), (nested, False), (d["k"], False)],
            }[formula]


def criterion(formula, d, varcorr, sigma2, reml, weighted):
    """The REML or ML log-likelihood at the given covariances and residual variance, with the
    fixed effects profiled (lme4's logLik convention, prior weights included)."""
    n = len(d["y"])
    w = d["w"] if weighted else np.ones(n)
    root = np.sqrt(w)
    X = np.column_stack([np.ones(n), d["x"]])
    cols = []
    for (codes, slope), packed in zip(blocks(formula, d), varcorr):
        k = 2 if slope else 1
        cov = np.zeros((k, k))
        at = 0
        for c in range(k):
            for r in range(c, k):
                cov[r, c] = cov[c, r] = packed[at]
                at += 1
        vals, vecs = np.linalg.eigh(cov / sigma2)
        lam = vecs * np.sqrt(np.clip(vals, 0.0, None))  # lam lam' = cov / sigma2
        zrow = np.column_stack([np.ones(n), d["x"]])[:, :k] @ lam
        for level in range(int(codes.max()) + 1):
            on = codes == level
            for j in range(k):
                cols.append(np.where(on, zrow[:, j], 0.0))
    ZL = np.column_stack(cols)
    q, p = ZL.shape[1], X.shape[1]
    A = np.block([[root[:, None] * ZL, root[:, None] * X], [np.eye(q), np.zeros((q, p))]])
    y = d["y"] - np.average(d["y"], weights=w)  # the intercept absorbs the shift exactly
    b = np.concatenate([root * y, np.zeros(q)])
    Q, R = np.linalg.qr(A, mode="complete")
    pwrss = float(np.sum((Q.T @ b)[q + p:] ** 2))
    logdiag = np.log(np.abs(np.diag(R)))
    nu = n - p if reml else n
    dev = nu * math.log(2 * math.pi * sigma2) + 2 * logdiag[:q].sum() + pwrss / sigma2
    if reml:
        dev += 2 * logdiag[q:].sum()
    return -0.5 * dev + 0.5 * float(np.log(w).sum()), pwrss / nu


def by_kind(kind):
    return [des for des in DESIGNS if des["design"].startswith(kind + "_")]


KINDS = ["single", "slope", "nested", "crossed", "three"]


def df_tolerance(design):
    """1e-3 relative; 2e-3 where a crossed factor's theta lies near 600 (ratio 900): lmerTest's
    own df there spread over 1e-3 between fits that agree to 1e-9 in log-likelihood (6.7461,
    6.7494 and 6.7498 on three_900_u_reml)."""
    crossed = design.startswith(("crossed_", "three_"))
    return 2e-3 if crossed and "_900_" in design else 1e-3


@pytest.mark.parametrize("kind", KINDS)
def test_fits_reach_the_optimum_with_their_own_loglik_and_lmertest_df(kind):
    """Each fit converges within 1e-6 of lme4's best log-likelihood; its log-likelihood is the
    criterion at its reported variances and dispersion to 1e-8 relative (and the dispersion the
    profiled one there); its Satterthwaite df lie within 1e-3 (relative) of lmerTest's
    (df_tolerance)."""
    bad = []
    for des in by_kind(kind):
        ref = RESULTS[des["design"]]
        d, r = fit_design(des)
        name = des["design"]
        if not r["converged"]:
            bad.append(f"{name}: not converged")
            continue
        if abs(r["loglik"] - float(ref["loglik"])) > 1e-6:
            bad.append(f"{name}: loglik {r['loglik']:.10f}, lme4 {float(ref['loglik']):.10f}")
        exact, sigma2 = criterion(des["formula"], d, r["varcorr"], r["dispersion"],
                                  des["reml"] == "1", des["weighted"] == "1")
        if abs(r["loglik"] - exact) > 1e-8 * abs(exact):
            bad.append(f"{name}: loglik {r['loglik']:.12f}, criterion there {exact:.12f}")
        if abs(r["dispersion"] - sigma2) > 1e-8 * sigma2:
            bad.append(f"{name}: dispersion {r['dispersion']:.12g}, profiled {sigma2:.12g}")
        for got, want in zip(r["coef_df"], (float(ref["df_intercept"]), float(ref["df_x"]))):
            if not abs(got - want) <= df_tolerance(name) * want:
                bad.append(f"{name}: df {got:.6f}, lmerTest {want:.6f}")
    assert not bad, "\n".join(bad)


def balanced_nested(ratio, seed=1):
    """8 groups x 3 cells x 2 rows, residual sd 0.01, group sd 0.01 ratio, cell sd half that."""
    rng = random.Random(seed)
    y, x, g, h = [], [], [], []
    for i in range(8):
        a = rng.gauss(0, 0.01 * ratio)
        for j in range(3):
            c = rng.gauss(0, 0.005 * ratio)
            for _ in range(2):
                xi = rng.gauss(0, 1)
                y.append(2 + 0.3 * xi + a + c + rng.gauss(0, 0.01))
                x.append(xi)
                g.append(i)
                h.append(j)
    return y, x, g, h


@pytest.mark.parametrize("ratio", [30, 100, 300, 900])
def test_balanced_nested_intercept_df_is_groups_minus_one(ratio):
    """In a balanced nested design whose group variance dwarfs the others, the intercept's
    variance rests on the group mean square alone: its df is groups - 1 = 7."""
    y, x, g, h = balanced_nested(ratio)
    r = _native.fit("y ~ x + (1 | g/h)", {"y": y, "x": x},
                    {"g": ([f"g{i}" for i in range(8)], g), "h": (["a", "b", "c"], h)},
                    "gaussian", "identity", "hessian", 1, None, None, None, None, True, True)
    assert r["converged"]
    assert r["coef_df"][0] == pytest.approx(7.0, abs=1e-4)
