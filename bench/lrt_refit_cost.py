"""What the likelihood-ratio tables' sub-model refits cost on a crossed Poisson GLMM with two or
three rows per level (s1: 1,200 rows, 600 and 450 levels, y ~ x + z + (1|a) + (1|b)), for two
builds of the module side by side: each round runs every build once, in its own process pinned
to one core, and times the default call (likelihood-ratio tables: two refits) and the call with
Wald tables (no refit); their difference is the refits' cost.

Usage (from the repository root; each DIR holds a `veltra` package, for example a copy of
build/py's installed module):
    .venv/bin/python bench/lrt_refit_cost.py DIR_A DIR_B [rounds] [core]

Measured (Intel Xeon with AVX-512, 8 cores shared with other jobs' builds, core 5, 7 rounds;
medians, seconds), refits computing the rx covariance against refits computing no standard
errors at all:
    rx covariance     default call 1.577 (1.516-2.516)  Wald call 0.717  refits 0.822
    no covariance     default call 1.602 (1.571-1.678)  Wald call 0.741  refits 0.856
  the same rows (189.438718 and 75.833887 in both tables); the rx step is lost in the noise.
  What the refits cost is their start: the parent's covariance parameters as the start make the
  driver compare that start with the default one by two inner solves from zero modes under the
  exact profile, which on this crossed layout cost about as much as the whole optimisation. A
  sub-model fitted directly (wald_se="rx", one core): from the default covariance start 0.19-0.22
  s, from the parent's 0.42-0.44 s; on s2 of the same bench family 0.23-0.31 s against 0.74-0.82 s.
"""
import json
import os
import subprocess
import sys

import numpy as np

CHILD = r"""
import json, sys, time
import numpy as np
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

out = {}
for test in ("auto", "Wald"):
    call(test)
    times = []
    for _ in range(3):
        t0 = time.perf_counter(); r = call(test); times.append(time.perf_counter() - t0)
    out[test] = float(np.median(times))
    if test == "auto":
        out["rows"] = r["term_table_type3_lrt"]["statistic"] + r["term_table_type2_lrt"]["statistic"]
print(json.dumps(out))
"""


def main():
    dirs = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    core = sys.argv[4] if len(sys.argv) > 4 else "5"
    results = {d: [] for d in dirs}
    for _ in range(rounds):
        for d in dirs:
            env = dict(os.environ, PYTHONPATH=d, OMP_NUM_THREADS="1")
            text = subprocess.run(["taskset", "-c", core, sys.executable, "-c", CHILD], env=env,
                                  check=True, capture_output=True, text=True).stdout
            results[d].append(json.loads(text))
    for d in dirs:
        runs = results[d]
        full = [r["auto"] for r in runs]
        wald = [r["Wald"] for r in runs]
        refits = [f - w for f, w in zip(full, wald)]
        print(f"{d}: default call {np.median(full):.3f} s ({min(full):.3f}-{max(full):.3f}), "
              f"Wald call {np.median(wald):.3f} s, refits {np.median(refits):.3f} s")
        print("   rows", ["%.6f" % v for v in runs[-1]["rows"]])


if __name__ == "__main__":
    main()
