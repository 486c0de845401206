"""GLMs whose prior weights put a few rows 1e4 to 1e300 times above the rest, every family and
link: one heavy row, two that fix two directions, three of one level that repeat one another's
directions, five that fix every direction. Each fit is R's glm at its optimum (epsilon 1e-15,
then single steps until the coefficients stand still; tests/reference/glm_heavy_rows.R) wherever
R converges up to 1e8; beyond, and where R does not converge, the fit is finite or fails with a
cause."""

import csv
import math
import os
from collections import defaultdict

import numpy as np
import pytest

from veltra import _native

REF = os.path.join(os.path.dirname(__file__), "..", "reference", "glm_heavy_rows")
CONFIGS = ("one", "indep2", "dep3", "full5")


def read_csv(name):
    with open(os.path.join(REF, name)) as f:
        return list(csv.DictReader(f))


def designs():
    out = defaultdict(lambda: {"x": [], "f": [], "y": [], **{k: [] for k in CONFIGS}})
    for row in read_csv("data.csv"):
        d = out[int(row["design"])]
        d["x"].append(float(row["x"]))
        d["f"].append("abc".index(row["f"]))
        d["y"].append(float(row["y"]))
        for k in CONFIGS:
            d[k].append(row[k] == "1")
    return out


DESIGNS = designs()
RESULTS = read_csv("results.csv")
FAMILY_LINKS = sorted({(r["family"], r["link"]) for r in RESULTS})


def engine_fit(design, config, ratio, family):
    d = DESIGNS[design]
    trials = 6.0 if family == "binomial" else 1.0
    w = [trials * (ratio if h else 1.0) for h in d[config]]
    return _native.fit("y ~ x + f", {"y": d["y"], "x": d["x"]}, {"f": (["a", "b", "c"], d["f"])},
                       family, LINK_OF[design], "hessian", 1, None, w, None, None, False, None)


LINK_OF = {int(r["design"]): r["link"] for r in RESULTS}


def num(text):
    """A number of R's output; NA (an aliased coefficient) is NaN."""
    return math.nan if text == "NA" else float(text)


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def close(a, b, rel):
    a, b = np.asarray(a), np.asarray(b)
    return bool(np.all(np.abs(a - b) <= rel * np.maximum(np.abs(b), 1e-3)))


# Binomial cloglog, five heavy rows: R's glm holds the cloglog mean within [2^-52, 1 - 2^-52], so
# light rows at eta 3.5..4.6 (1 - mu = e^-33..e^-95) enter its likelihood with ln(1 - mu) = -36,
# and R stops at the optimum of that clamped likelihood (9441 below the model's at 1e6, 614 at
# 1e8). The engine's fit is held to the model's optimum at 50 digits instead
# (tests/reference/glm_heavy_rows_cloglog_exact.py).
R_CLAMPED = {(8, "full5", 1e6), (8, "full5", 1e8)}
CLOGLOG_EXACT = {float(r["ratio"]): r for r in read_csv("cloglog_exact.csv")}


# R's coefficients where R converged; relative 1e-6 (R's QR and the engine's rotations round
# differently, and R stops at a relative deviance change of 1e-15, not at the scores' balance).
# The negative binomial is compared where glm.nb's shape stays below 1000 (the engine's shape
# search ends at 10000, glm.nb's does not), to 1e-5: both shape searches stop at 1e-6 of it.
@pytest.mark.parametrize("family, link", FAMILY_LINKS)
def test_glm_heavy_rows_are_r_glm(family, link):
    rows = [r for r in RESULTS if (r["family"], r["link"]) == (family, link)]
    by_case = defaultdict(list)
    for r in rows:
        by_case[(int(r["design"]), r["config"])].append(r)
    compared = 0
    for (design, config), case in sorted(by_case.items()):
        case.sort(key=lambda r: float(r["ratio"]))
        for r in case:
            ratio = float(r["ratio"])
            beta_r = [num(r[f"b{j}"]) for j in range(4)]
            r_ok = (r["converged"] == "1" and all(math.isfinite(v) for v in beta_r)
                    and (family != "negativebinomial" or num(r["theta"]) < 1e3))
            fit = engine_fit(design, config, ratio, family)
            where = (design, config, ratio, causes(fit))
            if r_ok and ratio <= 1e8:
                assert fit["converged"] is True, where
                if (design, config, ratio) in R_CLAMPED:
                    exact = CLOGLOG_EXACT[ratio]
                    assert close(fit["beta"], [float(exact[f"b{j}"]) for j in range(4)], 1e-9), where
                    compared += 1
                    continue
                tol = 1e-5 if family == "negativebinomial" else 1e-6
                assert close(fit["beta"], beta_r, tol), (where, fit["beta"], beta_r)
                compared += 1
            elif fit["converged"]:
                # Beyond 1e8 R's QR, which takes the rows as they come, keeps the directions the
                # heavy rows leave open to eps times the ratio only (1e-5 off at 1e16), and R's
                # fit at 1e8 is 1/ratio times the heavy rows' conditioning from the limit (up to
                # 3e-4 here): the fits there are held to their limit by the scan of
                # test_fit_extremes.py; here they must be finite.
                assert all(math.isfinite(v) for v in fit["beta"] + fit["se"]), where
            else:
                assert causes(fit), where
    # glm.nb's shape runs off past 1e12 on these designs (the counts show no overdispersion),
    # where the engine's search ends at 10000: no negative-binomial fit is compared.
    assert compared > 0 or family == "negativebinomial"
