"""What the checks for GLMMs at the ends of the doubles cost on ordinary fits, for two builds side
by side: a cloglog GLMM (the family pass's rows below the clamp), cloglog, Poisson and
negative-binomial (with an offset) GLMMs by 5-node quadrature, Poisson and cloglog GLMMs with a
random slope by 3-node quadrature (the node sums of two effects), a Poisson GLMM by 5-node
quadrature under prior weights, a Gamma GLMM on the inverse link (its standard errors and
variances read at the response's scale) and a negative-binomial GLMM with an offset, each of 2,000
rows in 40 groups. Each round runs every build once, in its own process pinned to one core; a
process times the best of 5 calls of each fit.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`, for example another worktree's .venv/bin/python):
    .venv/bin/python bench/glmm_extremes_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with other builds, core 5, 10 interleaved rounds, the two-lane route of
an AVX-512 processor; medians and ranges, ms), 528d214 against this build: cloglog 41.97
(37.34-42.91) and 41.20 (37.12-83.30), Poisson with 5 nodes under weights 36.95 (34.61-42.14)
and 35.64 (33.37-41.06), Gamma inverse 74.74 (66.78-82.85) and 74.25 (65.70-80.82), negative
binomial with an offset 90.34 (78.19-94.83) and 85.04 (78.50-92.15).

The quadrature rows, 528d214 against the build that added them (core 4, 8 rounds, ms): cloglog
66.77 and 65.93, Poisson 17.78 and 18.46, negative binomial with an offset 63.02 and 61.65,
Poisson with a slope 60.81 and 60.37, cloglog with a slope 209.65 and 221.10; against its parent
(12 rounds under a load near 7) 75.54 / 73.25, 19.83 / 19.33, 69.94 / 69.68, 69.19 / 70.20,
257.94 / 255.15. Every fit here has the same evaluation count and the same estimates, standard
errors and log-likelihood to the last bit in all three builds.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, time
import numpy as np
from veltra import _native

rng = np.random.default_rng(72)
m, groups = 2000, 40
g = rng.integers(0, groups, m)
x = rng.normal(size=m)
u = rng.normal(0, 0.6, groups)[g]
eta = 0.3 + 0.5 * x + u
fac = {"g": ([f"g{k}" for k in range(groups)], g.tolist())}
binary = (rng.uniform(size=m) < 1 - np.exp(-np.exp(eta - 0.5))).astype(float).tolist()
counts = rng.poisson(np.exp(eta)).astype(float).tolist()
nb = rng.negative_binomial(2.0, 2.0 / (2.0 + np.exp(eta))).astype(float).tolist()
gamma = rng.gamma(4.0, 1.0 / (4.0 * (1.5 + 0.3 * x + 0.2 * u))).tolist()
w = rng.uniform(0.5, 2.0, m).tolist()
off = (0.2 * rng.normal(size=m)).tolist()

def best(f):
    times = []
    for _ in range(5):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times)

def glmm(y, family, link, nagq=1, weights=None, offset=None):
    return lambda: _native.fit("y ~ x + (1 | g)", {"y": y, "x": x.tolist()}, fac, family, link,
                               "hessian", nagq, None, weights, offset, None, False, None)

def slopes(y, family, link, nagq):
    return lambda: _native.fit("y ~ x + (1 + x | g)", {"y": y, "x": x.tolist()}, fac, family,
                               link, "hessian", nagq, None, None, None, None, False, None)

out = {
    "cloglog": best(glmm(binary, "binomial", "cloglog")),
    "cloglog_agq5": best(glmm(binary, "binomial", "cloglog", 5)),
    "poisson_agq5": best(glmm(counts, "poisson", "log", 5)),
    "nb_agq5_offset": best(glmm(nb, "negativebinomial", "log", 5, None, off)),
    "poisson_slopes_agq3": best(slopes(counts, "poisson", "log", 3)),
    "cloglog_slopes_agq3": best(slopes(binary, "binomial", "cloglog", 3)),
    "poisson_agq5_weighted": best(glmm(counts, "poisson", "log", 5, w)),
    "gamma_inverse": best(glmm(gamma, "gamma", "inverse")),
    "nb_offset": best(glmm(nb, "negativebinomial", "log", 1, None, off)),
}
print(json.dumps(out))
"""


if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
