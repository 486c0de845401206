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
import json
import os
import subprocess
import sys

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

def main(argv):
    pys, rounds, core, rows, only, clock, calls = [], 5, "7", [100, 1000, 10000, 100000], "", "wall", 7
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        elif a == "--core":
            core = next(it)
        elif a == "--rows":
            rows = [int(v) for v in next(it).split(",")]
        elif a == "--only":
            only = next(it)
        elif a == "--clock":
            clock = next(it)
        elif a == "--calls":
            calls = int(next(it))
        else:
            pys.append(os.path.abspath(a) if os.sep in a else a)  # the children run in /tmp
    results = {(py, n): [] for py in pys for n in rows}
    for _ in range(rounds):
        for n in rows:
            for py in pys:
                out = subprocess.run(["taskset", "-c", core, py, "-c", CHILD, str(n), only, clock,
                                      str(calls)],
                                     capture_output=True, text=True, check=True, cwd="/tmp")
                results[(py, n)].append(json.loads(out.stdout))
    keys = list(results[(pys[0], rows[0])][0])
    print(f"rounds {rounds}, core {core}, clock {clock}; per build: least / median over the rounds of each "
          f"process's best of {calls} calls (ms); ratios against each earlier build (least, median)")
    for key in keys:
        print(key)
        for n in rows:
            stats = []
            for py in pys:
                v = sorted(r[key] for r in results[(py, n)])
                stats.append((v[0], v[len(v) // 2]))
            line = f"  n={n:>6}: " + "  ".join(f"[{i}] {lo:8.2f} / {med:8.2f}"
                                               for i, (lo, med) in enumerate(stats))
            ratios = [f"[{j}]/[{i}] {stats[j][0] / stats[i][0]:.3f}, {stats[j][1] / stats[i][1]:.3f}"
                      for j in range(1, len(pys)) for i in range(j)]
            print(line + "   " + "  ".join(ratios))
    for i, py in enumerate(pys):
        print(f"  [{i}] {py}")


if __name__ == "__main__":
    main(sys.argv)
