"""What compare_fits costs on two stored fits, for two builds side by side: pairs whose larger
fit has 21, 81 and 241 columns (a factor of 19, 79 or 239 levels, x, and the added z), as
least-squares fits (the F from the two residual sums of squares) and as Gamma GLMs (the Wald F,
which reads the larger fit's covariance), on 1,000 rows. compare_fits reads both stored fits
(conversion, checks of the fields against each other, the names read as columns of the
formula's terms) and compares them; no fit is made. Each round runs every build once, in its
own process pinned to one core; a process times the best of 30 calls of each pair.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/compare_fits_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (core 1 of 8, 13 interleaved rounds; medians, ms; the
engine's vector route AVX-512), the build before the stored fits' checks and column reading
against this one: least squares 0.044 / 0.035 (21 columns), 0.164 / 0.121 (81), 1.216 / 0.751
(241); Gamma 0.052 / 0.043, 0.198 / 0.148, 1.467 / 1.099. Reading the two fits' lists (the
responses and the covariances) is most of the call; the Gamma call adds the Cholesky factor of
the larger fit's covariance that the Wald F's check reads (on the processor's widest route). At
21 columns the rest is fixed: one parse of each formula, the names read as columns (one pass
over them per term, through views into them), the sweeps of the covariances for their range and
symmetry, and the result's dict, whose keys, as the stored fits', are made once.

Measured again after the names came to be read at any width (readings kept as key indices, the
two fits' readings settled on integers) and the Wald F at any units, 9bf1731 against this build
(core 5, 7 interleaved rounds on a machine loaded by other builds; medians, ms): least squares
0.184 / 0.092 (21 columns), 0.719 / 0.404 (81), 12.7 / 2.67 (241); Gamma 0.243 / 0.148,
1.63 / 0.617, 24.5 / 9.79.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

# What every child shares: the imports and a fit stored as compare_fits reads it.
STORED = r"""
import json, time
import numpy as np
from veltra import _native

def stored(fit, formula, family, link):
    return {"formula": formula, "family": family, "link": link, "loglik": fit["loglik"],
            "df": fit["df"], "nobs": fit["nobs"], "reml": fit["reml"],
            "objective": fit["objective"], "objective_nodes": fit["objective_nodes"],
            "converged": fit["converged"], "varcorr": fit["varcorr"],
            "re_groups": fit["re_groups"], "y": fit["y"], "weights": fit["weights"],
            "offset": fit["offset"], "dispersion_held": None, "design_summary": None,
            "rss": fit["rss"], "coef_names": fit["names"], "coef": fit["beta"],
            "vcov": fit["vcov"], "aliased": fit["aliased"]}
"""

CHILD = STORED + r"""
def best(f):
    times = []
    for _ in range(30):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

out = {}
n = 1000
for width in (21, 81, 241):
    rng = np.random.default_rng(width)
    levels = width - 2
    g = np.arange(n) % levels
    x = rng.normal(size=n); z = rng.normal(size=n)
    eta = 0.5 + 0.3 * x + 0.1 * z + rng.normal(0, 0.3, levels)[g]
    pairs = {"ls": ("gaussian", "identity", eta + rng.normal(size=n)),
             "gamma": ("gamma", "log", rng.gamma(4.0, np.exp(eta) / 4.0))}
    for kind, (family, link, y) in pairs.items():
        num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
        fac = {"f": ([f"l{k}" for k in range(levels)], g.tolist())}
        f0, f1 = "y ~ f + x", "y ~ f + x + z"
        c = _native.compare(f0, f1, num, fac, family, link, 1, None, None, None, None)
        m0, m1 = stored(c["fit0"], f0, family, link), stored(c["fit1"], f1, family, link)
        assert len(m1["coef_names"]) == width
        out[f"{kind}_{width}"] = best(lambda: _native.compare_fits(m0, m1, None, None))
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
