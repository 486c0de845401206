"""The cold fits of the tiny-group family (glmm_tiny_groups_data.py) by another build, each with
the log-likelihood of an independent evaluation at its point
(glmm_far_offset.fit_value: numpy, the modes by Newton's method from 0, then the Laplace
approximation or the 5-node adaptive rule). Run with the build of 9bf1731 (the last before the
round that moved the rising-variance restarts), whose cold points the tests hold every converged
fit to where the independent evaluation agrees.

Writes glmm_tiny_groups/old_points.csv: design, beta0, beta1, sd_g, sd_h (NaN with one
grouping), loglik, converged (0/1), boundary, at_point. Run from the repository root:
.venv/bin/python tests/reference/glmm_tiny_groups_points.py OLD_PYTHON [OUT] (OLD_PYTHON an
interpreter with 9bf1731's veltra, which fits the designs in a process of its own).
"""
import csv
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)
from glmm_far_offset import fit_value  # noqa: E402
from tiny_groups import DESIGNS, design_args  # noqa: E402

FITS = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from tiny_groups import DESIGNS, tiny_group_fit
out = {}
for k in sorted(DESIGNS):
    r = tiny_group_fit(k)
    out[k] = dict(beta=r["beta"], var=[v[0] for v in r["varcorr"]], loglik=r["loglik"],
                  converged=bool(r["converged"]), boundary=r["boundary"])
print(json.dumps(out))
"""


def reference_case(design):
    _, num, fac, offset, link, nagq = design_args(design)
    g = fac["g"][1]
    h = fac["h"][1] if "h" in fac else [0] * len(g)
    off = offset or [0.0] * len(g)
    rows = [dict(offset=o, x=[1.0, xv], s=int(y), m=1, g=gi, h=hi)
            for o, xv, y, gi, hi in zip(off, num["x"], num["y"], g, h)]
    levels = (len(fac["g"][0]), len(fac["h"][0]) if "h" in fac else 0)
    return dict(link=link, nagq=nagq, rows=rows, levels=levels)


def independent(design, beta, sds):
    case = reference_case(design)
    q = sum(case["levels"])
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        point = list(beta) + [math.log(s) if s > 0 else -math.inf for s in sds]
        return float(fit_value(case, point, np.zeros(q))[0])


def main():
    old_python = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "glmm_tiny_groups",
                                                             "old_points.csv")
    fits = json.loads(subprocess.run([old_python, "-c", FITS, os.path.join(HERE, "..", "python")],
                                     check=True, capture_output=True, text=True).stdout)
    text = lambda v: "NaN" if v != v else repr(float(v))
    with open(out, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "beta0", "beta1", "sd_g", "sd_h", "loglik", "converged", "boundary",
                    "at_point"])
        for k in sorted(DESIGNS):
            r = fits[str(k)]
            sds = [max(v, 0.0) ** 0.5 if v == v else math.nan for v in r["var"]]
            usable = len(sds) == (2 if DESIGNS[k][0]["kind"] == "crossed" else 1) and \
                all(map(math.isfinite, r["beta"] + sds))
            at = independent(k, r["beta"], sds) if usable else math.nan
            sds += [math.nan, math.nan]
            w.writerow([k, text(r["beta"][0]), text(r["beta"][1]), text(sds[0]), text(sds[1]),
                        text(r["loglik"]),
                        int(r["converged"]), r["boundary"], text(at)])


if __name__ == "__main__":
    main()
