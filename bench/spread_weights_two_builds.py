"""What fits with far-apart weights cost on several builds, interleaved on one core, and the
ordinary fits beside them (to see that those did not get slower):

  ls_one_weight_1e-20      least squares `y ~ x + z + f1`, one weight of 1e-20 among weights of 1
                           (more than 2^52 apart: the rows go through the banded rotations)
  ls_one_weight_1e20       the same with one weight of 1e20
  poisson_one_weight_1e12  a Poisson GLM with one weight of 1e12
  probit_cbind             a binomial probit fit of a cbind response, `cbind(s, fl) ~ x * f1 + z`
                           (its converged fit has a row of no successes with a mean near 0, which
                           asks the separation test)
  ls_plain, ls_weighted    least squares without weights, and with weights in [0.5, 2]
  poisson_plain            the Poisson GLM without weights
  logit_binary             a logistic GLM of a 0/1 response, `b ~ x * f1 + z`

Each round runs every build once, in its own process pinned to one core, for every row count
(100, 1,000, 10,000, 100,000 unless --rows says otherwise); a process times the best of 7 calls
of each fit (ms), or of --calls calls (a core that switches between two speeds needs about 15 for
each process to see the fast one). The table gives, per fit and row count, each build's least and median over the
rounds and, for every build after the first, its ratio to each earlier build (least / least,
median / median). `--clock cpu` times the calling thread's processor time instead of the wall
clock: on a core that another process shares (a loaded machine) it leaves out the time the fit
waited for the core. Say in the report how loaded the machine was, and which vector routes ran (the
machine's own unless the builds were made otherwise).

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, for example ~/.cache/veltra-two-builds/<commit>/venv/bin/python):
    .venv/bin/python bench/spread_weights_two_builds.py PY_A PY_B [PY_C ...] [--rounds R]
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
rng = np.random.default_rng(90)
x = rng.normal(size=n); z = rng.normal(size=n); f1 = rng.integers(0, 4, n)
y = 1 + 0.5 * x - 0.2 * z + 0.3 * f1 + rng.normal(size=n)
fac = {"f1": (["a", "b", "c", "d"], f1.tolist())}
num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
w_tiny = np.ones(n); w_tiny[17] = 1e-20
w_big = np.ones(n); w_big[17] = 1e20
cnt = rng.poisson(np.exp(0.3 + 0.4 * x)).astype(float); cnt[17] = max(cnt[17], 1.0)
w_glm = np.ones(n); w_glm[17] = 1e12
trials = rng.integers(1, 30, n)
from math import erf, sqrt
eta = -0.5 + 0.8 * x + 0.2 * z + 0.1 * f1 - 0.3 * x * (f1 == 2)
prob = 0.5 * (1 + np.vectorize(erf)(eta / sqrt(2)))
s = rng.binomial(trials, prob).astype(float); fl = trials - s
cb = {"s": s.tolist(), "fl": fl.tolist(), "x": x.tolist(), "z": z.tolist()}
w_mild = rng.uniform(0.5, 2.0, n)
b = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
cnt_num = {"y": cnt.tolist(), "x": x.tolist(), "z": z.tolist()}
bin_num = {"b": b.tolist(), "x": x.tolist(), "z": z.tolist()}

clock = time.thread_time if sys.argv[3] == "cpu" else time.perf_counter

def best(f):
    f()
    times = []
    for _ in range(int(sys.argv[4])):
        t = clock(); f(); times.append(clock() - t)
    return 1e3 * min(times)

def fit(formula, data, family, link, w):
    return lambda: _native.fit(formula, data, fac, family, link, "hessian", 1, None, w, None, None,
                               False, None)

cases = {
    "ls_one_weight_1e-20": fit("y ~ x + z + f1", num, "gaussian", "identity", w_tiny.tolist()),
    "ls_one_weight_1e20": fit("y ~ x + z + f1", num, "gaussian", "identity", w_big.tolist()),
    "poisson_one_weight_1e12": fit("y ~ x + z + f1", cnt_num, "poisson", "log", w_glm.tolist()),
    "probit_cbind": fit("cbind(s, fl) ~ x * f1 + z", cb, "binomial", "probit", None),
    "ls_plain": fit("y ~ x + z + f1", num, "gaussian", "identity", None),
    "ls_weighted": fit("y ~ x + z + f1", num, "gaussian", "identity", w_mild.tolist()),
    "poisson_plain": fit("y ~ x + z + f1", cnt_num, "poisson", "log", None),
    "logit_binary": fit("b ~ x * f1 + z", bin_num, "binomial", "logit", None),
}
print(json.dumps({k: best(f) for k, f in cases.items() if only is None or k in only}))
"""


def main(argv, child=None):
    """Time `child` (this file's CHILD by default) on each build given in argv, interleaved."""
    child = child or CHILD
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
                out = subprocess.run(["taskset", "-c", core, py, "-c", child, str(n), only, clock,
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
