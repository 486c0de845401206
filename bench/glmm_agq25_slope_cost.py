"""The binomial y ~ x + (1 + x | g) fit at 25 quadrature nodes of tests/reference/glmm_agq25_slope
(60 rows, 30 groups of 2, weights, two rows at offsets -30 and +10) for two or more builds,
interleaved: each round runs every build once, in its own process pinned to one core. A process
fits the design from the default start and warm-started at the quadrature optimum of
glmm_agq25_slope/optimum.csv, and prints each fit's seconds, evaluations, seconds per
evaluation, log-likelihood and outcome. Then each build's medians over the rounds.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`): .venv/bin/python bench/glmm_agq25_slope_cost.py PYTHON... [--rounds R] [--core K]
[--cold-only]

Measured 2026-12-16 (core 7, the machine loaded by other builds: each fit process got about half
the core, so single times vary by 2x; three interleaved rounds, medians), the build before / the
build whose two- and three-effect node sums form each exact row's mode terms once per evaluation,
skip the underflowing exponentials and stop a point's exact rows once the rest cannot lift it
above the underflow (every value the same bits: 6,375 and 5,070 evaluations, log-likelihoods
-44.020629 and -43.666799 on both):
  default start   199 / 59 s   (31.2 / 9.2 ms an evaluation; rounds 199/82, 275/59, 134/56 s)
  warm start      157 / 90 s   (30.9 / 17.8 ms an evaluation; rounds 220/194, 157/90, 105/60 s)
The warm start's evaluations are nearly all those of the restart 25 times further out (theta
held to its bounds), where every row is exact at every grid point; perf there: the unit deviance
of the logit's tail (log1pexp twice a call, its fused multiply-adds calls into the C library
on a build for the baseline processor) about 60% of the samples, the node sums' own loop 15%,
the library exponential of the inverse link 8%.
"""
import csv
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "reference", "glmm_agq25_slope")

CHILD = r"""
import csv, json, math, sys, time
from veltra import _native
data, cold_only = sys.argv[1], sys.argv[2] == "1"
rows = list(csv.DictReader(open(data + "/data.csv")))
opt = next(csv.DictReader(open(data + "/optimum.csv")))
num = {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]}
levels = sorted({int(r["g"]) for r in rows})
fac = {"g": ([f"g{j}" for j in levels], [int(r["g"]) for r in rows])}
w = [float(r["w"]) for r in rows]
off = [float(r["off"]) for r in rows]
v0, c01, v1 = float(opt["var0"]), float(opt["cov01"]), float(opt["var1"])
l11 = math.sqrt(v0); l21 = c01 / l11; l22 = math.sqrt(v1 - l21 * l21)
starts = {"cold": None, "warm": ([float(opt["b0"]), float(opt["b1"])], [l11, l21, l22], None)}
out = {}
for name, warm in starts.items():
    if cold_only and name == "warm":
        continue
    t0 = time.perf_counter()
    r = _native.fit("y ~ x + (1 + x|g)", num, fac, "binomial", "logit", "hessian", 25, None, w, off,
                    warm, False, None)
    t = time.perf_counter() - t0
    out[name] = {"s": t, "evals": r["n_eval"], "us_per_eval": 1e6 * t / max(r["n_eval"], 1),
                 "loglik": r["loglik"], "converged": r["converged"],
                 "notes": [n["kind"] for n in r["notes"]]}
print(json.dumps(out))
"""


def main(argv):
    pythons, rounds, core, cold_only = [], 3, 7, False
    it = iter(argv)
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        elif a == "--core":
            core = int(next(it))
        elif a == "--cold-only":
            cold_only = True
        else:
            pythons.append(a)
    results = {p: [] for p in pythons}
    for k in range(rounds):
        for p in pythons:
            res = subprocess.run(["taskset", "-c", str(core), p, "-c", CHILD, DATA,
                                  "1" if cold_only else "0"],
                                 capture_output=True, text=True, check=True)
            one = json.loads(res.stdout)
            results[p].append(one)
            print(k, p, json.dumps(one), flush=True)
    for p in pythons:
        for name in results[p][0]:
            runs = [r[name] for r in results[p]]
            print(f"{p} {name}: median {statistics.median(r['s'] for r in runs):.3f} s, "
                  f"{statistics.median(r['us_per_eval'] for r in runs):.0f} us/evaluation, "
                  f"{runs[0]['evals']} evaluations, loglik {runs[0]['loglik']:.6f}, "
                  f"converged {runs[0]['converged']}")


if __name__ == "__main__":
    main(sys.argv[1:])
