"""What the random-intercept GLMMs under heavy prior weights cost, for two builds side by side:
the Poisson, negative-binomial and probit designs of tests/reference/glmm_heavy_far_offset under
weights of 1e4..1e12 with the offsets shifted by 0, -700 and -1000, and the probit far row
(weights 1e4, one row at offset -700, -850, -1000). Each round runs every build once, in its own
process pinned to one core; a process takes each fit's best thread-CPU time of `repeats` calls.
The table gives each fit's least time over the rounds and the sums per weight.

A build is a folder holding a `veltra` package (for example a copy of the installed module),
put first on PYTHONPATH for the child.

Usage: python bench/glmm_heavy_weights_cost.py OLD_DIR NEW_DIR [rounds] [repeats] [core]
"""
import csv
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "..", "tests", "reference", "glmm_heavy_far_offset")

CHILD = r'''
import csv, json, os, sys, time
from veltra import _native
REF, repeats = sys.argv[1], int(sys.argv[2])
def design(name):
    rows = list(csv.DictReader(open(os.path.join(REF, name + ".csv"))))
    return {k: [float(r[k]) for r in rows] for k in ("g", "x", "y", "off")}
def fit(fam, link, w, off, d):
    g = [int(v) for v in d["g"]]
    return _native.fit("y ~ x + (1 | g)", {"y": d["y"], "x": d["x"]},
                       {"g": ([f"g{k}" for k in range(max(g) + 1)], g)}, fam, link, "hessian", 1,
                       None, [w] * len(g), off, None, False, None)
def best(fam, link, w, off, d):
    t = float("inf")
    for _ in range(repeats):
        t0 = time.thread_time(); fit(fam, link, w, off, d); t = min(t, time.thread_time() - t0)
    return t
out = {}
for name, fam, link, dn in (("poisson", "poisson", "log", "shift"),
                            ("negativebinomial", "negativebinomial", "log", "nb_row"),
                            ("probit", "binomial", "probit", "probit_shift")):
    d = design(dn)
    for w in (1e4, 1e8, 1e10, 1e12):
        for s in (0.0, -700.0, -1000.0):
            out[f"{name} {w:g} {s:g}"] = best(fam, link, w, [v + s for v in d["off"]], d)
d = design("probit_row")
for s in (-700.0, -850.0, -1000.0):
    off = [0.0] * len(d["y"]); off[0] = s
    out[f"probit_row 1e4 {s:g}"] = best("binomial", "probit", 1e4, off, d)
print(json.dumps(out))
'''


def run(build, repeats, core):
    env = dict(os.environ, PYTHONPATH=build)
    cmd = ["taskset", "-c", str(core), sys.executable, "-c", CHILD, REF, str(repeats)]
    return json.loads(subprocess.run(cmd, env=env, capture_output=True, text=True,
                                     check=True).stdout)


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    core = int(sys.argv[5]) if len(sys.argv) > 5 else 7
    times = {old: [], new: []}
    for _ in range(rounds):
        for b in (old, new):
            times[b].append(run(b, repeats, core))
    least = {b: {k: min(r[k] for r in times[b]) for k in times[b][0]} for b in times}
    sums = {}
    print(f"{'fit':34s} {'old ms':>8s} {'new ms':>8s} {'ratio':>6s}")
    for k in least[old]:
        o, n = least[old][k] * 1e3, least[new][k] * 1e3
        print(f"{k:34s} {o:8.2f} {n:8.2f} {n / o:6.2f}")
        if not k.startswith("probit_row"):
            w = k.split()[1]
            so, sn = sums.get(w, (0.0, 0.0))
            sums[w] = (so + o, sn + n)
    for w, (o, n) in sums.items():
        print(f"weights {w:8s} summed {o:8.2f} {n:8.2f} {n / o:6.2f}")


if __name__ == "__main__":
    main()
