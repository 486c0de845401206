"""Fits the tiny-group family (tests/reference/glmm_tiny_groups_data.py) with the interpreter's
`veltra` build and writes per design: the cold fit (log-likelihood, converged, boundary, fixed
effects, standard deviations, evaluations, seconds: the least of `calls` calls) and, with
--restarts, the fits started from its point with the standard deviations 5 and 25 times larger.

Usage (from the repository root): PYTHON bench/glmm_tiny_groups_family.py OUT.json [calls]
[--restarts] [--first K] [--family F]; pin it with taskset -c CORE for timings (F: the folder of
another family, glmm_tiny_groups_fresh).
"""
import json
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from tiny_groups import FAMILY, designs_of, tiny_group_fit  # noqa: E402


def sds(r):
    return [max(v[0], 0.0) ** 0.5 if v[0] == v[0] else math.nan for v in r["varcorr"]]


def summary(r):
    return dict(loglik=r["loglik"], converged=bool(r["converged"]), boundary=r["boundary"],
                beta=list(r["beta"]), sds=sds(r), n_eval=r["n_eval"])


family = FAMILY
if "--family" in sys.argv:
    i = sys.argv.index("--family")
    family = sys.argv[i + 1]
    del sys.argv[i:i + 2]
args = [a for a in sys.argv[1:] if not a.startswith("--")]
out_path = args[0]
calls = int(args[1]) if len(args) > 1 else 1
first = None
if "--first" in sys.argv:
    first = int(sys.argv[sys.argv.index("--first") + 1])
    args = [a for a in args if a != str(first)]
out = {}
for k in sorted(designs_of(family))[:first]:
    best = math.inf
    for _ in range(calls):
        t = time.perf_counter()
        r = tiny_group_fit(k, family=family)
        best = min(best, time.perf_counter() - t)
    row = summary(r)
    row["seconds"] = best
    if "--restarts" in sys.argv and r["converged"]:
        row["restarts"] = []
        for m in (5.0, 25.0):
            w = tiny_group_fit(k, (r["beta"], [m * max(s, 0.1) if s == s else m for s in sds(r)],
                                   None), family=family)
            row["restarts"].append(summary(w))
    out[k] = row
with open(out_path, "w") as f:
    json.dump(out, f)
