"""What compare_fits costs on stored least-squares pairs, and what a many-term fit with its type
II and type III tables costs, for two builds side by side (for example 47ca911's and this one).

compare_fits: y ~ x against y ~ x + c (2 and 3 columns), and y ~ f + x + c against
y ~ f * x + c with f of 2, 10, 50, 120 and 199 levels (5 to 399 columns), 2,000 rows drawn with
default_rng(3); a process times the median of 41 calls of each pair. Many-term tables:
y ~ a0 * a1 * ... * a7, eight two-level factors (each a fair coin), y Gaussian, 500 rows drawn
with random.Random(8) (256 columns); the best of 3 fit() calls. Each round runs every build once,
in its own process pinned to one core, builds interleaved.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`, given by an absolute path):
    .venv/bin/python bench/stored_pairs_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with other builds and test runs, core 7, 7 interleaved rounds; medians,
ms), 47ca911 against the build whose names are read without the departure search unless no
reading is found and whose two fits' factor levels are checked as one sorted list per fit:
    compare_fits  3 columns 0.038 / 0.039 (1.03x)    5 columns 0.039 / 0.041 (1.05x)
                 21 columns 0.049 / 0.053 (1.08x)  101 columns 0.164 / 0.174 (1.06x)
                241 columns 0.625 / 0.626 (1.00x)  399 columns 1.613 / 1.561 (0.97x)
    many-term tables (f8) 699 / 695 (0.99x)
  Main before (61da808) took 1.27-1.45x 47ca911's at 21 and 241 columns. What is left at 21 to
  101 columns is the check of the two fits' factor levels against each other (a few
  microseconds), which 47ca911 did not make. Again with the names compared in place, on a
  machine loaded about twice as much (9 rounds): 0.035 / 0.040, 0.042 / 0.044, 0.053 / 0.056,
  0.176 / 0.181, 0.662 / 0.676, 1.896 / 1.941; many-term tables 1578 / 1863. The many-term fit
  takes 1.46 s (47ca911), 1.75 s (61da808) and 1.72 s (this build) under that load, best of 3,
  four interleaved rounds, against 0.70 s for all three on the quieter machine above: 81% of it
  is the Gram-Schmidt projection of the type III hypotheses (formula/hypotheses/type3.cpp,
  unchanged since 47ca911), a pass over memory that other processes' load slows unevenly.
Then (core 6, 9 rounds), 47ca911 / the build before / the build whose fits with the same level
lists skip the per-level check and whose type III loops start on 32-byte boundaries:
    compare_fits  3 columns 0.0326 / 0.0348 / 0.0327    5 columns 0.0385 / 0.0400 / 0.0380
                 21 columns 0.0478 / 0.0509 / 0.0474  101 columns 0.1617 / 0.1627 / 0.1532
                241 columns 0.6185 / 0.5753 / 0.5486  399 columns 1.5451 / 1.4073 / 1.3417
    many-term tables (f8) 662 / 792 / 669
  The many-term fit's 1.20x was not load: the projection's c -= s b loop (identical machine
  code) had come to straddle a 32-byte fetch block, as more code came before it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, random, statistics, time
import numpy as np
from veltra import _native

def stored(fit, formula):
    return {"formula": formula, "family": "gaussian", "link": "identity", "loglik": fit["loglik"],
            "df": fit["df"], "nobs": fit["nobs"], "reml": fit["reml"],
            "objective": fit["objective"], "objective_nodes": fit["objective_nodes"],
            "converged": fit["converged"], "varcorr": fit["varcorr"],
            "re_groups": fit["re_groups"], "y": fit["y"], "weights": fit["weights"],
            "offset": fit["offset"], "dispersion_held": None, "design_summary": None,
            "rss": fit["rss"], "coef_names": fit["names"], "coef": fit["beta"],
            "vcov": fit["vcov"], "aliased": fit["aliased"]}

def fit(formula, num, fac):
    return _native.fit(formula, num, fac, "gaussian", "identity", "hessian", 1, None, None, None,
                       None, False, None)

out = {}
n = 2000
rng = np.random.default_rng(3)
x = rng.normal(size=n); c = rng.normal(size=n)
for levels in (0, 2, 10, 50, 120, 199):
    if levels == 0:
        f0, f1, fac = "y ~ x", "y ~ x + c", {}
        y = 1 + 0.5 * x + 0.2 * c + rng.normal(size=n)
    else:
        g = np.arange(n) % levels
        f0, f1 = "y ~ f + x + c", "y ~ f * x + c"
        fac = {"f": ([f"l{k}" for k in range(levels)], g.tolist())}
        y = 1 + 0.5 * x + 0.2 * c + rng.normal(0, 0.5, levels)[g] + rng.normal(size=n)
    num = {"y": y.tolist(), "x": x.tolist(), "c": c.tolist()}
    m0, m1 = stored(fit(f0, num, fac), f0), stored(fit(f1, num, fac), f1)
    times = []
    for _ in range(41):
        t = time.perf_counter(); _native.compare_fits(m0, m1, None, None)
        times.append(time.perf_counter() - t)
    out[f"compare_fits_{len(m1['coef_names'])}_columns"] = 1e3 * statistics.median(times)
r = random.Random(8)
N = 500
cols = {f"a{j}": [r.randint(0, 1) for _ in range(N)] for j in range(8)}
y = [r.gauss(0, 1) for _ in range(N)]
fac = {k: (["0", "1"], v) for k, v in cols.items()}
formula = "y ~ " + " * ".join(cols)
times = []
for _ in range(3):
    t = time.perf_counter(); fit(formula, {"y": y}, fac); times.append(time.perf_counter() - t)
out["many_term_tables_f8"] = 1e3 * min(times)
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
