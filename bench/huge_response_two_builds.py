"""What the seeded GLM scans with huge responses and far offsets cost on several builds,
interleaved on one core: every fit of tests/reference/glm_huge_response.py (responses of 1e100 ..
1e308) and of tests/reference/glm_far_offset_scan_data.py (one row offset -1000 .. +300), each
timed as the best of --calls calls (ms, the calling thread's processor time by default: on a
loaded machine it leaves out the time the fit waited for the core).

The table sums, per scan, the fits that converge on every build (their path should not have
moved, nor their time), lists the fits whose verdict differs between builds, and sums the fits
that fail on every build. Each round runs every build once, in its own process pinned to --core.

Usage (from the repository root; each BUILD a Python interpreter whose environment has a built
`veltra`, e.g. ~/.cache/veltra-two-builds/<commit>/venv/bin/python, or PYTHON::DIR to put DIR,
which holds a `veltra` package, first on that interpreter's path):
    .venv/bin/python bench/huge_response_two_builds.py BUILD_A BUILD_B [...] [--rounds R]
        [--core C] [--calls K] [--clock cpu|wall]
"""
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import glm_huge_response as huge
import glm_far_offset_scan_data as far
from veltra import _native

clock = time.thread_time if sys.argv[2] == "cpu" else time.perf_counter
calls = int(sys.argv[3])

def best(f):
    r = f()
    times = []
    for _ in range(calls):
        t = clock(); f(); times.append(clock() - t)
    return 1e3 * min(times), bool(r["converged"])

out = {}
for key, family, link, design, k, v in huge.cases():
    y, X, num, fac = huge.case_data(family, link, design, k, v)
    out["huge:" + key] = best(lambda: _native.fit(design, num, fac, family, link, "hessian", 1,
                                                  None, None, None, None, False, None))
for key, family, link, design, seed, o in far.cases():
    y, X, off, num, fac = far.case_data(family, link, design, seed, o)
    out["far:" + key] = best(lambda: _native.fit(design, num, fac, family, link, "hessian", 1,
                                                 None, None, list(off), None, False, None))
print(json.dumps(out))
"""


def main(argv):
    builds, rounds, core, calls, clock = [], 3, "7", 5, "cpu"
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        elif a == "--core":
            core = next(it)
        elif a == "--calls":
            calls = int(next(it))
        elif a == "--clock":
            clock = next(it)
        else:
            builds.append(a)
    reference = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "tests",
                                             "reference"))
    runs = {b: [] for b in builds}
    for _ in range(rounds):
        for b in builds:
            py, _, path = b.partition("::")
            py = os.path.abspath(py) if os.sep in py else py  # the children run in /tmp
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = os.path.abspath(path)
            out = subprocess.run(["taskset", "-c", core, py, "-c", CHILD, reference, clock,
                                  str(calls)], capture_output=True, text=True, check=True,
                                 cwd="/tmp", env=env)
            runs[b].append(json.loads(out.stdout))
    keys = list(runs[builds[0]][0])
    least = {b: {k: min(r[k][0] for r in runs[b]) for k in keys} for b in builds}
    conv = {b: {k: runs[b][0][k][1] for k in keys} for b in builds}
    print(f"rounds {rounds}, core {core}, clock {clock}, best of {calls} calls a process, least "
          f"over the rounds (ms)")
    for scan in ("huge", "far"):
        mine = [k for k in keys if k.startswith(scan + ":")]
        both = [k for k in mine if all(conv[b][k] for b in builds)]
        none = [k for k in mine if not any(conv[b][k] for b in builds)]
        differ = [k for k in mine if k not in both and k not in none]
        for label, group in (("converge on every build", both), ("fail on every build", none)):
            sums = [sum(least[b][k] for k in group) for b in builds]
            ratios = "  ".join(f"[{j}]/[0] {sums[j] / sums[0]:.3f}" for j in range(1, len(builds))
                               if sums[0] > 0)
            print(f"{scan}: {len(group)} fits that {label}: " +
                  "  ".join(f"[{i}] {s:.2f}" for i, s in enumerate(sums)) + "   " + ratios)
        for k in differ:
            print(f"  {k}: " + "  ".join(f"[{i}] {'converged' if conv[b][k] else 'failed'} "
                                         f"{least[b][k]:.3f}" for i, b in enumerate(builds)))
    for i, b in enumerate(builds):
        print(f"  [{i}] {b}")


if __name__ == "__main__":
    main(sys.argv)
