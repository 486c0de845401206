"""GLMs whose prior weights put a few rows 1e4 to 1e300 times above the rest, every family and
link: one heavy row, two that fix two directions, three of one level that repeat one another's
directions, five that fix every direction. Each fit is R's glm at its optimum (epsilon 1e-15,
tests/reference/glm_heavy_rows.R) wherever R converges; where R does not, the fit either equals
R's at the highest ratio where R converged on that design (the fit settles on the fit through
the heavy rows as the ratio grows) or fails with a cause."""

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


def causes(r):
    return [n["detail"] for n in r["notes"] if n["kind"] == "failure_cause"]


def close(a, b, rel):
    a, b = np.asarray(a), np.asarray(b)
    return bool(np.all(np.abs(a - b) <= rel * np.maximum(np.abs(b), 1e-3)))


# R's coefficients where R converged; relative 1e-6 (R's QR and the engine's rotations round
# differently, and R stops at a relative deviance change of 1e-15, not at the scores' balance).
# The negative binomial is compared where glm.nb's shape stays below 1000: the engine's shape
# search ends at 10000, glm.nb's does not.
@pytest.mark.parametrize("family, link", FAMILY_LINKS)
def test_glm_heavy_rows_are_r_glm(family, link):
    rows = [r for r in RESULTS if (r["family"], r["link"]) == (family, link)]
    by_case = defaultdict(list)
    for r in rows:
        by_case[(int(r["design"]), r["config"])].append(r)
    compared = 0
    for (design, config), case in sorted(by_case.items()):
        case.sort(key=lambda r: float(r["ratio"]))
        last_r, last_ratio = None, 0.0
        for r in case:
            ratio = float(r["ratio"])
            beta_r = [float(r[f"b{j}"]) for j in range(4)]
            r_ok = r["converged"] == "1" and (family != "negativebinomial" or float(r["theta"]) < 1e3)
            fit = engine_fit(design, config, ratio, family)
            where = (design, config, ratio, causes(fit))
            if r_ok:
                assert fit["converged"] is True, where
                assert close(fit["beta"], beta_r, 1e-6), (where, fit["beta"], beta_r)
                compared += 1
                last_r, last_ratio = beta_r, ratio
            elif fit["converged"]:
                # Beyond R's reach: the limit, which R's last converged fit is within 1/ratio of.
                if last_ratio >= 1e8:
                    assert close(fit["beta"], last_r, 1e-4), (where, fit["beta"], last_r)
                assert all(math.isfinite(v) for v in fit["beta"] + fit["se"]), where
            else:
                assert causes(fit), where
    assert compared > 0
