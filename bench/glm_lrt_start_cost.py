"""What the likelihood-ratio tables of a large binomial GLM cost (50,000 rows,
y ~ x * f1 + f2 + z, f1 with 4 levels and f2 with 3), for two builds side by side: each round runs
every build once, in its own process pinned to one core, and times the call with likelihood-ratio
tables and the call with Wald tables; their difference is the tables' cost (the sub-model refits
and their starts).

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`, for example another worktree's .venv/bin/python):
    .venv/bin/python bench/glm_lrt_start_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with other builds, one core, 8-10 interleaved rounds; medians and
ranges, ms): tables 195 (173-226) and 206 (197-223) with the start from a QR of each whole
sub-design at an earlier build, 178 (152-213) and 181 (163-195) with the start solved on the
fit's triangle; every row the same to 1e-9.
"""
import json
import os
import subprocess
import sys

import numpy as np

CHILD = r"""
import json, time
import numpy as np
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

out = {}
for test in ("LRT", "Wald"):
    call(test)
    times = []
    for _ in range(5):
        t0 = time.perf_counter(); r = call(test); times.append(time.perf_counter() - t0)
    out[test] = float(np.median(times))
    if test == "LRT":
        out["rows"] = r["term_table_type3"]["statistic"] + r["term_table_type2"]["statistic"]
print(json.dumps(out))
"""


def main():
    pythons = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    core = sys.argv[4] if len(sys.argv) > 4 else "5"
    results = {p: [] for p in pythons}
    for _ in range(rounds):
        for p in pythons:
            env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
            text = subprocess.run(["taskset", "-c", core, p, "-c", CHILD], env=env, check=True,
                                  capture_output=True, text=True).stdout
            results[p].append(json.loads(text))
    for p in pythons:
        runs = results[p]
        lrt = [r["LRT"] for r in runs]
        wald = [r["Wald"] for r in runs]
        tables = [a - b for a, b in zip(lrt, wald)]
        print(f"{p}: LRT call {1e3 * np.median(lrt):.1f} ms ({1e3 * min(lrt):.1f}-{1e3 * max(lrt):.1f}), "
              f"Wald call {1e3 * np.median(wald):.1f} ms, tables {1e3 * np.median(tables):.1f} ms "
              f"({1e3 * min(tables):.1f}-{1e3 * max(tables):.1f})")
        print("   rows", ["%.9f" % v for v in runs[-1]["rows"]])


if __name__ == "__main__":
    main()
