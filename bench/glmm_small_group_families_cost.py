"""What the seeded small-group and separated-groups families cost on two builds (the designs of
tests/python/test_glmm_small_groups.py and test_glmm_separated_groups.py, each fitted from the
default start): each round runs every build once, in its own process pinned to one core; a
process times the best of 3 calls of each design. Prints the totals, the designs whose median
time differs most between the builds, and each build's evaluations where they differ.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/glmm_small_group_families_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (core 6, three interleaved rounds, medians, ms), e84534d against the build with the
look's points that move one grouping alone and the restart at a fifth of the standard
deviations: 391 designs 21,320 / 22,502 in all. The 303 designs whose evaluations are unchanged
4,378 / 4,269. The 13 crossed designs with a row at the link's clamp that only gain the look's
four points (4 more evaluations each) 590 / 569 in all, the smallest of them slower: 2.1 / 2.6
(147), 3.2 / 4.6 (77), 4.2 / 5.4 (68). The fits that reach a higher point: 148 15.2 / 58.6,
149 20.9 / 58.8, 228 12.2 / 33.8 (61 -> 264, 124 -> 335 and 197 -> 322 evaluations); separated
43 3,433 -> 3,501 evaluations. The rest of the difference is the restart at a fifth on fits whose
restarts had already reached a higher point (sg18 444 / 940, sg161 94 / 173, separated 27 231 /
367). Against 528d214 (the same way): 1,721 / 20,801 ms in all, 25 designs with the same
evaluations 15.1 / 15.3 ms; 528d214 has no screen, look or restarts, and settles lower on the
designs where they reach a higher point.

Measured again with the inward restart's covariance runs cut short after 200 times (searched
coordinates + 1) evaluations (bb86659 / this build; core 5, three interleaved rounds, medians,
ms; the machine under load from other builds, so same-evaluation designs scatter up to 1.7 times
either way): 24,854 / 23,793 in all; only three fits change their evaluations, every other field
identical to the bit: sg18 4,204 -> 2,804, separated 27 2,482 -> 2,128 (and far-offset 315 at
+300, 8,445 -> 7,045). One by one (best of 5, three rounds): sg18 1,113 / 652, separated 27 401 /
268, far-offset 315 2,758 / 1,776; sg161 (its inward run converges at the round's point in 322
evaluations, under the cut) 160 / 136 with the same evaluations.
"""
import json
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from small_groups import DESIGNS, small_group_fit
from test_glmm_separated_groups import RESULTS, design_fit

def best(f):
    times, r = [], None
    for _ in range(3):
        t = time.perf_counter(); r = f(); times.append(time.perf_counter() - t)
    return 1e3 * min(times), r["n_eval"]

out = {}
for d in sorted(DESIGNS):
    out[f"small {d}"] = best(lambda: small_group_fit(d))
for d in sorted(RESULTS):
    out[f"separated {d}"] = best(lambda: design_fit(d))
print(json.dumps(out))
"""

if __name__ == "__main__":
    a, b = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    core = sys.argv[4] if len(sys.argv) > 4 else "6"
    runs = {a: [], b: []}
    for _ in range(rounds):
        for py in (a, b):
            out = subprocess.run(["taskset", "-c", core, py, "-c", CHILD, os.path.abspath(TESTS)],
                                 capture_output=True, text=True, check=True, cwd="/tmp")
            runs[py].append(json.loads(out.stdout))
    keys = list(runs[a][0])
    med = {py: {k: statistics.median(r[k][0] for r in runs[py]) for k in keys} for py in (a, b)}
    evals = {py: {k: runs[py][0][k][1] for k in keys} for py in (a, b)}
    print(f"in all: {sum(med[a].values()):.1f} / {sum(med[b].values()):.1f} ms")
    same = [k for k in keys if evals[a][k] == evals[b][k]]
    print(f"{len(same)} designs with the same evaluations: "
          f"{sum(med[a][k] for k in same):.1f} / {sum(med[b][k] for k in same):.1f} ms")
    for k in sorted(keys, key=lambda k: med[b][k] / med[a][k], reverse=True)[:15]:
        print(f"  {k}: {med[a][k]:.2f} / {med[b][k]:.2f} ms, "
              f"evaluations {evals[a][k]} / {evals[b][k]}")
