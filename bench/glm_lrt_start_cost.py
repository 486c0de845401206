"""What the likelihood-ratio tables of a large binomial GLM cost (50,000 rows,
y ~ x * f1 + f2 + z, f1 with 4 levels and f2 with 3), for two builds side by side: each round runs
every build once, in its own process pinned to one core, and times the call with likelihood-ratio
tables and the call with Wald tables; their difference is the tables' cost (the sub-model refits
and their starts).

Usage (from the repository root; each BUILD is an interpreter whose environment has a built
`veltra`, for example another worktree's .venv/bin/python, or a folder holding a `veltra`
package; the harness is bench/tables_cost.py):
    .venv/bin/python bench/glm_lrt_start_cost.py BUILD_A BUILD_B [rounds] [core]

Measured (8 cores shared with other builds, one core, 8-10 interleaved rounds; medians and
ranges, ms): tables 195 (173-226) and 206 (197-223) with the start from a QR of each whole
sub-design at an earlier build, 178 (152-213) and 181 (163-195) with the start solved on the
fit's triangle; every row the same to 1e-9.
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

rng = np.random.default_rng(7)
n = 50000
x = rng.normal(size=n); z = rng.normal(size=n)
f1 = rng.integers(0, 4, n); f2 = rng.integers(0, 3, n)
eta = -0.3 + 0.5 * x + np.array([0, 0.4, -0.3, 0.2])[f1] + np.array([0, -0.2, 0.3])[f2] \
      + 0.3 * x * (f1 == 2) - 0.25 * z
y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
fac = {"f1": (["a", "b", "c", "d"], f1.tolist()), "f2": (["u", "v", "w"], f2.tolist())}

def call(test):
    return _native.fit("y ~ x * f1 + f2 + z", num, fac, "binomial", "logit", "hessian", 1,
                       None, None, None, None, False, None, anova_test=test)

time_tables(call, "LRT", 5, ("term_table_type3", "term_table_type2"))
"""


if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
