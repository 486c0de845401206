"""Higher points of the small-group family (glmm_small_groups_data.py) found by starting the
engine away from its own fit. The restarts of glmm_small_groups_points.py and glmmTMB's starts in
glmm_small_groups.R scale the standard deviations only; where the fixed effects and the groups
together separate the rows (every row on its response's side of some linear predictor), higher
optima can lie where the fixed effects grow with the standard deviations.

For every design whose fit from the default start converged, the engine is started from:
- its own fixed effects times 1, 3, 10 and 30 and its standard deviations (at least 0.1) times
  1, 5, 25 and 100, held under 990 (the pair 1, 1 left out);
- where the rows are separated so (scipy's linprog: a linear predictor of the fixed effects and
  the levels with every row's margin at least 1 and the levels' effects smallest in sum), that
  predictor's fixed effects times 2, 5, 10, 20 and 50 and the root mean square of its levels'
  effects times the same, held under 990.
A start's fit counts when it converged and the independent evaluation of
glmm_far_offset.fit_value at its point (numpy: the modes by Newton's method from 0, the Laplace
approximation or the 5-node adaptive rule) agrees with the engine's log-likelihood within 1e-6.
The highest such fit more than 1e-4 above the fit from the default start is written;
glmm_small_groups_higher.R then evaluates glmmTMB at the Laplace designs' points.

Writes glmm_small_groups/higher_points.csv: design, start_beta0, start_beta1, start_sd_g,
start_sd_h, beta0, beta1, sd_g, sd_h, loglik (the engine's), at_point (the independent
evaluation); sd_h empty for one grouping. Run from the repository root with the module built:
.venv/bin/python tests/reference/glmm_small_groups_search.py (a few minutes on 8 cores).
"""
import csv
import math
import multiprocessing
import os
import sys
import warnings

import numpy as np
from scipy.optimize import linprog

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)
from glmm_far_offset import fit_value  # noqa: E402
from small_groups import DESIGNS, binary_design, restart_sds, small_group_fit  # noqa: E402

CAP = 990.0


def reference_case(design):
    rows = DESIGNS[design]
    _, num, fac = binary_design(rows)
    off = [0.0 if math.isnan(float(r["offset"])) else float(r["offset"]) for r in rows]
    g = fac["g"][1]
    h = fac["h"][1] if "h" in fac else [0] * len(g)
    cases = [dict(offset=o, x=[1.0, xv], s=int(y), m=1, g=gi, h=hi)
             for o, xv, y, gi, hi in zip(off, num["x"], num["y"], g, h)]
    levels = (len(fac["g"][0]), len(fac["h"][0]) if "h" in fac else 0)
    return dict(link=rows[0]["link"], nagq=int(rows[0]["nagq"]), rows=cases, levels=levels)


def separating_start(case):
    """(fixed effects, standard deviations) of the separating predictor, or None."""
    G, H = case["levels"]
    n, q = len(case["rows"]), G + H
    A = np.zeros((n, 2 + q))
    for i, r in enumerate(case["rows"]):
        A[i, :2] = r["x"]
        A[i, 2 + r["g"]] = 1.0
        if H:
            A[i, 2 + G + r["h"]] = 1.0
    sign = np.array([2.0 * r["s"] - 1.0 for r in case["rows"]])
    # Levels' effects as differences of two nonnegative parts, their sum the cost.
    cost = np.concatenate([np.zeros(2), np.ones(2 * q)])
    lhs = -(sign[:, None] * np.column_stack([A[:, :2], A[:, 2:], -A[:, 2:]]))
    res = linprog(cost, A_ub=lhs, b_ub=-np.ones(n),
                  bounds=[(None, None)] * 2 + [(0.0, None)] * (2 * q), method="highs")
    if res.status != 0:
        return None
    u = res.x[2:2 + q] - res.x[2 + q:]
    sds = [math.sqrt(np.mean(u[:G] ** 2)) or 1.0]
    if H:
        sds.append(math.sqrt(np.mean(u[G:] ** 2)) or 1.0)
    return list(res.x[:2]), sds


def starts_of(fit, case):
    sds = restart_sds(fit, 1.0)
    out = [([a * b for b in fit["beta"]], [min(f * s, CAP) for s in sds])
           for a in (1.0, 3.0, 10.0, 30.0) for f in (1.0, 5.0, 25.0, 100.0) if (a, f) != (1.0, 1.0)]
    sep = separating_start(case)
    if sep:
        out += [([c * b for b in sep[0]], [min(c * s, CAP) for s in sep[1]])
                for c in (2.0, 5.0, 10.0, 20.0, 50.0)]
    return out


def search(design):
    warnings.filterwarnings("ignore")
    cold = small_group_fit(design)
    if not cold["converged"]:
        return None
    case = reference_case(design)
    q = sum(case["levels"])
    best = None
    for beta, sds in starts_of(cold, case):
        r = small_group_fit(design, (beta, sds, None))
        if not (r["converged"] and math.isfinite(r["loglik"])):
            continue
        floor = (best or {"loglik": cold["loglik"] + 1e-4})["loglik"]
        if r["loglik"] <= floor:
            continue
        at = [math.sqrt(max(v[0], 0.0)) for v in r["varcorr"]]
        # A standard deviation at 0 evaluated at 1e-8, where the value is the same to 1e-12.
        point = list(r["beta"]) + [math.log(max(s, 1e-8)) for s in at]
        value = fit_value(case, point, np.zeros(q))[0]
        if abs(value - r["loglik"]) <= 1e-6:
            best = dict(design=design, start=(beta, sds), beta=r["beta"], sds=at,
                        loglik=r["loglik"], at_point=value)
    return best


def main():
    with multiprocessing.Pool() as pool:
        found = [b for b in pool.map(search, sorted(DESIGNS), chunksize=4) if b]
    path = os.path.join(HERE, "glmm_small_groups", "higher_points.csv")
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["design", "start_beta0", "start_beta1", "start_sd_g", "start_sd_h", "beta0",
                    "beta1", "sd_g", "sd_h", "loglik", "at_point"])
        for b in found:
            (sb, ss), sds = b["start"], b["sds"]
            sd_h = [repr(float(v[1])) if len(v) > 1 else "" for v in (ss, sds)]
            w.writerow([b["design"], repr(float(sb[0])), repr(float(sb[1])), repr(float(ss[0])),
                        sd_h[0], repr(float(b["beta"][0])), repr(float(b["beta"][1])),
                        repr(float(sds[0])), sd_h[1], repr(float(b["loglik"])),
                        repr(float(b["at_point"]))])
    print(len(found), "designs with a higher point:", [b["design"] for b in found])


if __name__ == "__main__":
    main()
