"""The engine's fits of the glmm_separated designs, written for glmm_separated.R to evaluate
glmmTMB's Laplace objective at (the engine's point is the input; the value there is glmmTMB's).

Writes glmm_separated/engine_points.csv: design, the fixed effects (intercept, slope), the
standard deviations of g and h (h's NaN with one grouping) and the engine's log-likelihood.
Run from the repository root with the module built: .venv/bin/python
tests/reference/glmm_separated_points.py, then Rscript tests/reference/glmm_separated.R.
With the argument `look`, the designs of look_rows.csv into look_engine_points.csv (for
glmm_separated_look.R).
"""
import csv
import os
import sys

from veltra import _native

out_dir = os.path.join("tests", "reference", "glmm_separated")
prefix = "look_" if sys.argv[1:] == ["look"] else ""
with open(os.path.join(out_dir, prefix + "rows.csv")) as f:
    rows = list(csv.DictReader(f))
with open(os.path.join(out_dir, prefix + "engine_points.csv"), "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["design", "beta0", "beta1", "sd_g", "sd_h", "loglik"])
    for k in sorted({int(r["design"]) for r in rows}):
        d = [r for r in rows if int(r["design"]) == k]
        g = [int(r["g"]) for r in d]
        num = {"y": [float(r["y"]) for r in d], "x": [float(r["x"]) for r in d]}
        fac = {"g": ([f"g{j}" for j in range(max(g) + 1)], g)}
        form = "y ~ x + (1 | g)"
        if d[0]["kind"] == "crossed":
            h = [int(r["h"]) for r in d]
            fac["h"] = ([f"h{j}" for j in range(max(h) + 1)], h)
            form += " + (1 | h)"
        r = _native.fit(form, num, fac, "binomial", d[0]["link"], "hessian", 1, None, None, None,
                        None, False, None)
        sds = [v[0] ** 0.5 for v in r["varcorr"]] + [float("nan")]
        text = lambda v: "NaN" if v != v else repr(v)
        w.writerow([k, repr(r["beta"][0]), repr(r["beta"][1]), text(sds[0]), text(sds[1]),
                    repr(r["loglik"])])
