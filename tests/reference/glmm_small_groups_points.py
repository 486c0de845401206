"""The engine's fits of the glmm_small_groups designs: from the default start, and restarted from
its own point with every standard deviation 5 and 25 times larger (floored at 0.1 first), for
glmm_small_groups.R (which starts glmmTMB, or lme4 for quadrature, from multiples of these
standard deviations and evaluates its objective at the engine's point) and the tests.

Writes glmm_small_groups/engine_points.csv: design, then per fit (cold, r5, r25) the fixed
effects, the standard deviations of g and h (h's NaN with one grouping), the log-likelihood,
converged (0/1) and the boundary code. Run from the repository root with the module built:
.venv/bin/python tests/reference/glmm_small_groups_points.py
"""
import csv
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from small_groups import DESIGNS, small_group_fit, restart_sds  # noqa: E402

out_dir = os.path.join("tests", "reference", "glmm_small_groups")
text = lambda v: "NaN" if v != v else repr(float(v))
with open(os.path.join(out_dir, "engine_points.csv"), "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    head = ["design"]
    for tag in ("cold", "r5", "r25"):
        head += [f"{tag}_{c}" for c in ("beta0", "beta1", "sd_g", "sd_h", "loglik", "converged",
                                        "boundary")]
    w.writerow(head)
    for k in sorted(DESIGNS):
        cold = small_group_fit(k)
        fits = [cold] + [small_group_fit(k, (cold["beta"], restart_sds(cold, m), None))
                         for m in (5.0, 25.0)]
        row = [k]
        for r in fits:
            sds = [max(v[0], 0.0) ** 0.5 for v in r["varcorr"]] + [math.nan, math.nan]
            row += [text(r["beta"][0]), text(r["beta"][1]), text(sds[0]), text(sds[1]),
                    text(r["loglik"]), int(bool(r["converged"])), r["boundary"]]
        w.writerow(row)
