"""What the likelihood-ratio tables' sub-model refits cost on a crossed Poisson GLMM with two or
three rows per level (s1: 1,200 rows, 600 and 450 levels, y ~ x + z + (1|a) + (1|b)), for two
builds of the module side by side: each round runs every build once, in its own process pinned
to one core, and times the default call (likelihood-ratio tables: two refits) and the call with
Wald tables (no refit); their difference is the refits' cost.

Usage (from the repository root; each BUILD is a folder holding a `veltra` package, for example
a copy of build/py's installed module, or an interpreter whose environment has a built `veltra`;
the harness is bench/tables_cost.py, which prints ms):
    .venv/bin/python bench/lrt_refit_cost.py BUILD_A BUILD_B [rounds] [core]

Measured (Intel Xeon with AVX-512 on its own vector routes, 8 cores shared with other jobs, core 3,
7 rounds; medians, seconds), refits that compare the parent's covariance start with the default one
against refits that take it as next to their optimum:
    start compared     default call 1.282 (1.264-1.299)  Wald call 0.455  refits 0.822
    start taken        default call 0.540 (0.527-0.585)  Wald call 0.452  refits 0.090
  the same rows to 7e-11 (189.438718 and 75.833887 in both tables). The comparison made two
  inner solves from zero modes under the exact profile, which on this crossed layout cost about
  as much as the whole optimisation; from the start taken, a sub-model on this 450-column tail
  goes straight to the derivative-free joint stage (about 45 evaluations of 1.6 ms) instead of
  the gradient search (about 10 gradients of 14 ms, each inverting the tail).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables_cost import compare_builds  # noqa: E402

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from tables_cost import time_tables
from veltra import _native

def design(seed, n, la, lb, sa, sb):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, la, n); b = rng.integers(0, lb, n)
    x = rng.normal(size=n); z = rng.normal(size=n)
    eta = 0.5 + 0.3 * x - 0.2 * z + rng.normal(0, sa, la)[a] + rng.normal(0, sb, lb)[b]
    return a, b, x, z, rng.poisson(np.exp(eta))

a, b, x, z, y = design(1, 1200, 600, 450, 0.4, 0.3)
num = {"y": y.astype(float).tolist(), "x": x.tolist(), "z": z.tolist()}
fac = {"a": ([f"a{i}" for i in range(600)], a.tolist()), "b": ([f"b{i}" for i in range(450)], b.tolist())}

def call(test):
    return _native.fit("y ~ x + z + (1|a) + (1|b)", num, fac, "poisson", "log", "hessian", 1,
                       None, None, None, None, False, None, anova_test=test)

time_tables(call, "auto", 3, ("term_table_type3_lrt", "term_table_type2_lrt"))
"""


if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
