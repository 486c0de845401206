"""Fit the weighted-LMM and small-group lines of the two-builds comparison with the running
interpreter's veltra and write each fit (and the design rows, for R and mpmath) as JSON.
Usage: FAMILIES_DIR=DIR python weights_lmm_lines_fit.py OUT.json, DIR the folder of the comparison's
families.py (the seeded designs the two builds were compared on)."""
import json, math, os, sys
sys.path.insert(0, os.environ["FAMILIES_DIR"])
import families
from veltra import _native

LINES = [f"weights_lmm1_gaussian_identity_{s}" for s in (2, 3, 6, 7, 10)] + \
        [f"weights_lmmslope_gaussian_identity_{s}" for s in (0, 2, 4, 5, 6, 8, 9, 10)]
SG = ["sg_cloglog_43"]
KEEP = ["beta", "se", "loglik", "varcorr", "tau2", "dispersion", "converged", "coef_df", "deviance", "n_eval",
        "boundary", "names", "ranef"]


def clean(o):
    if isinstance(o, float):
        return o if math.isfinite(o) else str(o)
    if isinstance(o, dict):
        return {k: clean(v) for k, v in o.items()}
    if isinstance(o, (list, tuple)):
        return [clean(v) for v in o]
    return o


ds = dict(families.weight_designs()); ds.update(families.small_group_designs())
out = {}
for did in LINES + SG:
    d = ds[did]
    r = _native.fit(d["formula"], d["num"], d["fac"], d["family"], d["link"], "hessian", d["nagq"], None,
                    d["weights"], d["offset"], None, d["satt"], d["reml"])
    out[did] = clean({"fit": {k: r.get(k) for k in KEEP}, "design": d})
json.dump(out, open(sys.argv[1], "w"))
