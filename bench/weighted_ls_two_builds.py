"""What weighted least squares costs on several builds, interleaved on one core: the fit
`y ~ x1 * f1 + x2 + f2` (f1 with 4 levels, f2 with 6) with

  plain            no weights
  uniform          weights uniform on 0.5..2
  spread_4         weights 10^U(-4, 4)
  spread_20        weights 10^U(-20, 0): more than 2^52 apart, yet the rows near the top fix every
                   direction and the sums' rounding of the lightest rows changes no digit
  one_1e-20        weights of 1 but one of 1e-20 (more than 2^52 apart likewise)
  one_level_1e30   weights of 1 but five rows of one level of f2 at 1e30: the heavy rows leave
                   directions open, the rotations' road

Each round runs every build once, in its own process pinned to one core, for every row count
(100, 1,000, 10,000, 100,000 unless --rows says otherwise); a process times the best of 7 calls
of each fit (ms), or of --calls calls. The table gives, per fit and row count, each build's least
and median over the rounds and, for every build after the first, its ratio to each earlier build
(least / least, median / median). `--clock cpu` times the calling thread's processor time. Say in
the report how loaded the machine was and which vector route ran (AVX-512 or AVX2).

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, for example ~/.cache/veltra-two-builds/<commit>/venv/bin/python):
    .venv/bin/python bench/weighted_ls_two_builds.py PY_A PY_B [PY_C ...] [--rounds R]
        [--core C] [--rows N,N,...] [--only CASE,CASE,...] [--clock wall|cpu] [--calls K]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spread_weights_two_builds import main  # noqa: E402  (the interleaving harness)

CHILD = r"""
import json, sys, time
import numpy as np
from veltra import _native

n = int(sys.argv[1])
only = set(sys.argv[2].split(",")) if sys.argv[2] else None
rng = np.random.default_rng(91)
x1 = rng.normal(size=n); x2 = rng.normal(size=n)
f1 = rng.integers(0, 4, n); f2 = rng.integers(0, 6, n)
y = 1 + 0.5 * x1 - 0.2 * x2 + 0.3 * f1 - 0.1 * f2 + 0.2 * x1 * (f1 == 1) + rng.normal(size=n)
fac = {"f1": (["a", "b", "c", "d"], f1.tolist()), "f2": ([f"l{i}" for i in range(6)], f2.tolist())}
num = {"y": y.tolist(), "x1": x1.tolist(), "x2": x2.tolist()}
w_uniform = rng.uniform(0.5, 2.0, n)
w_spread4 = 10 ** rng.uniform(-4, 4, n)
w_spread20 = 10 ** rng.uniform(-20, 0, n)
w_one = np.ones(n); w_one[17] = 1e-20
w_level = np.ones(n); w_level[np.flatnonzero(f2 == 3)[:5]] = 1e30

clock = time.thread_time if sys.argv[3] == "cpu" else time.perf_counter

def best(f):
    f()
    times = []
    for _ in range(int(sys.argv[4])):
        t = clock(); f(); times.append(clock() - t)
    return 1e3 * min(times)

def fit(w):
    w = None if w is None else w.tolist()
    return lambda: _native.fit("y ~ x1 * f1 + x2 + f2", num, fac, "gaussian", "identity", "hessian",
                               1, None, w, None, None, False, None)

cases = {
    "plain": fit(None),
    "uniform": fit(w_uniform),
    "spread_4": fit(w_spread4),
    "spread_20": fit(w_spread20),
    "one_1e-20": fit(w_one),
    "one_level_1e30": fit(w_level),
}
print(json.dumps({k: best(f) for k, f in cases.items() if only is None or k in only}))
"""

if __name__ == "__main__":
    main(sys.argv, CHILD)
