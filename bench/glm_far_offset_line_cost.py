"""What the negative binomial's far-offset fits cost, for two builds side by side: the 48
negative binomial designs of the far-offset scan (tests/reference/glm_far_offset_scan_data.py:
two seeded data sets of 30 rows, `y ~ x`, `y ~ x + x2`, `y ~ g`, `y ~ x + g`, one count offset
to -1000 .. +300), grouped by whether each build converges. Each round runs every build once, in
its own process pinned to one core; a process takes the best of 7 calls of each fit in thread
CPU time, and the report takes each design's best over the rounds.

Usage (from the repository root):
    .venv/bin/python bench/glm_far_offset_line_cost.py PYTHON_OLD PYTHON_NEW [rounds] [core]

Measured (Intel Xeon with AVX-512, 8 cores shared with other builds and this tree's tests on the
other seven, core 7, 9 rounds), 25bccfd against this tree, sums in ms: the 40 designs converging
on both 33.33 and 39.17 (per design 0.94-1.72; the same iterations on both builds, and an
earlier 5-round run gave 53.16 and 44.73, so the load decides the ratio); the 2 converging now
(`y ~ x + x2` and `y ~ x + g` at -700) 7.29 failing and 9.44 converged; the 6 failing on both
31.45 and 54.57 (`y ~ g` at -1000 0.91 and 0.92; the other five pay the line rerun's second
pass, 5-7 ms each before, 10.5-11 ms now).
"""
import json
import os
import subprocess
import sys

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference")

CHILD = r"""
import json, sys, time
sys.path.insert(0, %r)
import glm_far_offset_scan_data as data
from veltra import _native

out = {}
for key, family, link, design, seed, o in data.cases():
    if family != "negativebinomial":
        continue
    y, X, off, num, fac = data.case_data(family, link, design, seed, o)
    off = list(off)
    fit = lambda: _native.fit(design, num, fac, family, link, "hessian", 1, None, None, off,
                              None, False, None)
    times = []
    for _ in range(7):
        t = time.thread_time(); r = fit(); times.append(time.thread_time() - t)
    out[key] = [1e3 * min(times), bool(r["converged"])]
print(json.dumps(out))
""" % os.path.abspath(REFERENCE)


def main(argv):
    old, new = argv[1], argv[2]
    rounds = int(argv[3]) if len(argv) > 3 else 3
    core = argv[4] if len(argv) > 4 else "7"
    best = {old: {}, new: {}}
    for _ in range(rounds):
        for py in (old, new):
            run = subprocess.run(["taskset", "-c", core, py, "-c", CHILD], capture_output=True,
                                 text=True, check=True, cwd="/tmp")
            for key, (ms, conv) in json.loads(run.stdout).items():
                prev = best[py].get(key)
                best[py][key] = [min(ms, prev[0]) if prev else ms, conv]
    groups = {}
    for key in best[old]:
        tag = (best[old][key][1], best[new][key][1])
        groups.setdefault(tag, []).append(key)
    names = {(True, True): "converging on both", (False, True): "converging now",
             (True, False): "converging only on the old", (False, False): "failing on both"}
    for tag, keys in sorted(groups.items(), reverse=True):
        a = sum(best[old][k][0] for k in keys)
        b = sum(best[new][k][0] for k in keys)
        ratios = sorted(best[new][k][0] / best[old][k][0] for k in keys)
        print(f"{names[tag]}: {len(keys)} designs, old {a:.2f} ms, new {b:.2f} ms, "
              f"per design new/old {ratios[0]:.2f}-{ratios[-1]:.2f}")
        if tag != (True, True):
            for k in keys:
                print(f"  {k}: old {best[old][k][0]:.2f} ms, new {best[new][k][0]:.2f} ms")


if __name__ == "__main__":
    main(sys.argv)
