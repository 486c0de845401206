"""The cold fits of the tiny-group family (glmm_tiny_groups_data.py) by another build, each with
the log-likelihood of an independent evaluation at its point
(glmm_far_offset.fit_value: numpy, the modes by Newton's method from 0, then the Laplace
approximation or the 5-node adaptive rule). Run with the build of 9bf1731 (the last before the
round that moved the rising-variance restarts), whose cold points the tests hold every converged
fit to where the independent evaluation agrees.

Writes glmm_tiny_groups/old_points.csv: design, beta0, beta1, sd_g, sd_h (NaN with one
grouping), loglik, converged (0/1), boundary, at_point. Run from the repository root:
.venv/bin/python tests/reference/glmm_tiny_groups_points.py OLD_PYTHON [OUT] [--family F]
(OLD_PYTHON an interpreter with 9bf1731's veltra, which fits the designs in a process of its
own; F the folder of another family, glmm_tiny_groups_fresh, whose old_points.csv is written).

With --peer instead of OLD_PYTHON (after glmm_tiny_groups.R --default-only, whose peer.csv holds
the point of the peer's fit): the independent evaluation at that point, which checks the peer's
log-likelihood where the peer's objective at the old point cannot (a standard deviation of 0
there). Writes F/peer_points.csv: design, at_peer (NaN where the peer has no point).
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
from tiny_groups import FAMILY, design_args, designs_of  # noqa: E402

FITS = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from tiny_groups import designs_of, tiny_group_fit
family = sys.argv[2]
out = {}
for k in sorted(designs_of(family)):
    r = tiny_group_fit(k, family=family)
    out[k] = dict(beta=r["beta"], var=[v[0] for v in r["varcorr"]], loglik=r["loglik"],
                  converged=bool(r["converged"]), boundary=r["boundary"])
print(json.dumps(out))
"""


def reference_case(design, family):
    _, num, fac, offset, link, nagq = design_args(design, family=family)
    g = fac["g"][1]
    h = fac["h"][1] if "h" in fac else [0] * len(g)
    off = offset or [0.0] * len(g)
    rows = [dict(offset=o, x=[1.0, xv], s=int(y), m=1, g=gi, h=hi)
            for o, xv, y, gi, hi in zip(off, num["x"], num["y"], g, h)]
    levels = (len(fac["g"][0]), len(fac["h"][0]) if "h" in fac else 0)
    return dict(link=link, nagq=nagq, rows=rows, levels=levels)


def independent(design, beta, sds, family):
    case = reference_case(design, family)
    q = sum(case["levels"])
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        point = list(beta) + [math.log(s) if s > 0 else -math.inf for s in sds]
        return float(fit_value(case, point, np.zeros(q))[0])


def text(v):
    return "NaN" if v != v else repr(float(v))


def peer_points(family):
    designs = designs_of(family)
    with open(os.path.join(HERE, family, "peer.csv")) as f:
        peer = {int(r["design"]): r for r in csv.DictReader(f)}
    number = lambda v: math.nan if v in ("NA", "NaN", "") else float(v)
    with open(os.path.join(HERE, family, "peer_points.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "at_peer"])
        for k in sorted(designs):
            r = peer[k]
            beta = [number(r["beta0"]), number(r["beta1"])]
            sds = [number(r["sd_g"])] + ([number(r["sd_h"])]
                                         if designs[k][0]["kind"] == "crossed" else [])
            usable = all(map(math.isfinite, beta + sds))
            w.writerow([k, text(independent(k, beta, sds, family) if usable else math.nan)])


def main():
    args = sys.argv[1:]
    family = FAMILY
    if "--family" in args:
        i = args.index("--family")
        family = args[i + 1]
        del args[i:i + 2]
    if args == ["--peer"]:
        peer_points(family)
        return
    old_python = args[0]
    out = args[1] if len(args) > 1 else os.path.join(HERE, family, "old_points.csv")
    designs = designs_of(family)
    fits = json.loads(subprocess.run([old_python, "-c", FITS, os.path.join(HERE, "..", "python"),
                                      family], check=True, capture_output=True, text=True).stdout)
    with open(out, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "beta0", "beta1", "sd_g", "sd_h", "loglik", "converged", "boundary",
                    "at_point"])
        for k in sorted(designs):
            r = fits[str(k)]
            sds = [max(v, 0.0) ** 0.5 if v == v else math.nan for v in r["var"]]
            usable = len(sds) == (2 if designs[k][0]["kind"] == "crossed" else 1) and \
                all(map(math.isfinite, r["beta"] + sds))
            at = independent(k, r["beta"], sds, family) if usable else math.nan
            sds += [math.nan, math.nan]
            w.writerow([k, text(r["beta"][0]), text(r["beta"][1]), text(sds[0]), text(sds[1]),
                        text(r["loglik"]),
                        int(r["converged"]), r["boundary"], text(at)])


if __name__ == "__main__":
    main()
