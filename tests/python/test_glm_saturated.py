"""Saturated GLMs (as many estimable coefficients as rows) through fit(): binomial and Poisson
fits pass through every row as R's glm does (tests/reference/glm_saturated.R, the optimum at
mu = y); the families that estimate a dispersion say that no residual is left to estimate it."""

import csv
import math
import os

import numpy as np
import pytest

from veltra import _native
from conftest import REFERENCE_DIR, fit_args


def _load():
    folder = os.path.join(REFERENCE_DIR, "glm_saturated")
    with open(os.path.join(folder, "data.csv")) as f:
        rows = list(csv.DictReader(f))
    data = {}
    for r in rows:
        data.setdefault(r["case"], []).append(r)
    ref = {}
    with open(os.path.join(folder, "results.txt")) as f:
        for line in f:
            words = line.split()
            ref[words[0]] = [float(w) for w in words[1:]]
    return data, ref


DATA, REF = _load()
CASES = {
    # case: (family, link, right-hand side)
    "logit_2x6": ("binomial", "logit", "a * b"),
    "probit_2x6": ("binomial", "probit", "a * b"),
    "logit_2": ("binomial", "logit", "a"),
    "probit_2x2": ("binomial", "probit", "a * b"),
    "poisson_3x3": ("poisson", "log", "a * b"),
    "poisson_2": ("poisson", "log", "a"),
    "poisson_3x4": ("poisson", "log", "a * b"),
    "poisson_x3": ("poisson", "log", "a + x"),
}


def columns(case):
    rows = DATA[case]
    num = {k: [float(r[k]) for r in rows] for k in ("s", "f", "x")}
    fac = {}
    for name in ("a", "b"):
        codes = [int(float(r[name])) for r in rows]
        fac[name] = ([str(v) for v in range(max(codes) + 1)], codes)
    return num, fac


def fit(case, family=None, link=None, rhs=None, **extra):
    fam, lnk, right = CASES[case]
    family, link, rhs = family or fam, link or lnk, rhs or right
    num, fac = columns(case)
    lhs = "cbind(s, f)" if family == "binomial" else "s"
    return _native.fit(**fit_args(formula=f"{lhs} ~ {rhs}", numeric_columns=num,
                                  factor_columns=fac, family=family, link=link, **extra))


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


@pytest.mark.parametrize("case", sorted(CASES))
def test_saturated_fit_matches_r(case):
    r = fit(case)
    n = len(DATA[case])
    assert r["converged"], r["notes"]
    assert len(r["beta"]) == n and r["notes"] == []
    # The optimum is mu = y; the iteration reaches it to the rounding of the means.
    np.testing.assert_allclose(r["beta"], REF[case + "_beta"], rtol=1e-9, atol=1e-10)
    # The standard errors come from the working weights of the last solve, a step before the
    # reported coefficients: the deviance settles with that step at some 1e-8 of the means.
    np.testing.assert_allclose(r["se"], REF[case + "_se"], rtol=1e-7)
    assert r["loglik"] == pytest.approx(REF[case + "_loglik"][0], rel=0, abs=1e-9)
    num, _ = columns(case)
    want = [s / (s + f) for s, f in zip(num["s"], num["f"])] if CASES[case][0] == "binomial" \
        else num["s"]
    np.testing.assert_allclose(r["fitted"], want, rtol=1e-10)
    # Dispersion fixed: no parameter beyond the coefficients, no residual df, chi-square tests.
    assert r["dispersion"] == 1.0
    assert r["df"] == n
    assert r["df_method"] == "none"
    for key, tag in (("term_table_type2", "wald2"), ("term_table_type3", "wald3")):
        table = r[key]
        assert table["error"] is None
        assert (table["test"], table["reason"]) == ("chisq", "no_random_effects")
        if case + f"_{tag}_chisq" not in REF:
            continue
        assert table["label"] == ["a", "b", "a:b"]
        # The covariance is the standard errors' (1e-8 off, above); a type III main effect's
        # contrast of coefficients 50 times its size magnifies that to some 3e-6.
        np.testing.assert_allclose(table["statistic"], REF[case + f"_{tag}_chisq"], rtol=1e-5)
        assert table["num_df"] == REF[case + f"_{tag}_df"]
        np.testing.assert_allclose(table["p_value"], REF[case + f"_{tag}_p"], rtol=1e-5)


# The likelihood-ratio test of a model against the table's saturated one (R's anova; its
# statistic is the smaller model's deviance).
@pytest.mark.parametrize("case", sorted(c for c in CASES if c + "_lr" in REF))
def test_likelihood_ratio_against_the_saturated_model_matches_r(case):
    family, link, rhs = CASES[case]
    num, fac = columns(case)
    lhs = "cbind(s, f)" if family == "binomial" else "s"
    r = _native.compare(f"{lhs} ~ a + b", f"{lhs} ~ {rhs}", num, fac, family, link, 1, None,
                        None, None, None)
    statistic, df, p = REF[case + "_lr"]
    assert (r["test"], r["df"], r["notes"]) == ("lr", df, [])
    assert r["statistic"] == pytest.approx(statistic, rel=1e-9)
    assert r["p_value"] == pytest.approx(p, rel=1e-7)


def test_saturated_after_an_aliased_column_is_fitted():
    # Ten columns on nine rows, one of them a copy of a's second level: nine estimable, the
    # saturated fit of the table.
    num, fac = columns("poisson_3x3")
    num["x"] = [float(c == 1) for c in fac["a"][1]]
    r = _native.fit(**fit_args(formula="s ~ a * b + x", numeric_columns=num,
                               factor_columns=fac, family="poisson", link="log"))
    assert r["converged"]
    copy = r["names"].index("x")
    assert r["aliased"] == [j == copy for j in range(10)]
    kept = [b for j, b in enumerate(r["beta"]) if j != copy]
    np.testing.assert_allclose(kept, REF["poisson_3x3_beta"], rtol=1e-9, atol=1e-10)
    assert r["loglik"] == pytest.approx(REF["poisson_3x3_loglik"][0], rel=0, abs=1e-9)


# The families whose dispersion (or negative-binomial shape) is estimated from the residuals
# keep the refusal, with the cause least squares gives (the fit used to say that its start had
# a linear predictor past the clamps).
@pytest.mark.parametrize("family,link", [("gamma", "log"), ("gamma", "inverse"),
                                         ("inversegaussian", "log"),
                                         ("negativebinomial", "log"), ("gaussian", "log")])
def test_families_with_an_estimated_dispersion_refuse(family, link):
    r = fit("poisson_3x3", family=family, link=link)
    assert r["converged"] is False
    assert causes(r) == ["no residual degrees of freedom are left: 9 rows for 9 estimable "
                         "coefficients"]
    assert all(math.isnan(v) for v in r["beta"] + r["se"])
    assert math.isnan(r["loglik"])
