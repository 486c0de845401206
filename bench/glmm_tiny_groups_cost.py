"""What the tiny-group family (tests/reference/glmm_tiny_groups_data.py) and the crossed
random-slope binary cases cost on several builds: each round runs every build once, in its own
process pinned to one core (bench/glmm_tiny_groups_family.py: the least of `calls` calls of each
design; each case of ../shared/cases/batch10 once more in the same way). Prints per build the
family's total seconds and evaluations (the least total of the rounds), the designs whose time
or evaluations exceed the first build's most, the fits that end lower or higher than the first
build's, and the cases' seconds and evaluations.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, the first the one the others are held to):
    .venv/bin/python bench/glmm_tiny_groups_cost.py PYTHON_A PYTHON_B [...] [--rounds R]
    [--core C] [--calls K] [--cases DIR]
(DIR: the folder of the crossed random-slope cases, by default ../shared/cases/batch10 beside
the repository.)

Measured (one round, one call each, core 6 of 8 under a load of about 29 from other builds, so
times are wide; evaluations are exact), 9bf1731 / 528d214 / 47ca911: the family 40.8 / 6.9 /
47.6 s, 134,294 / 18,160 / 107,330 evaluations; 47ca911 takes more evaluations than 9bf1731 on
390 of the 609 designs (median 1.05x, 90th percentile 1.29x, max 81x: design 60) and is lower
on 12 (95, 211, 471, 589 and 600-604 by 5-node quadrature; 605; 264 and 296 crossed). Crossed
random slopes, binary, 40 rows: 42.9 / 29.0 / 145.6 s, 1,886 / 1,886 / 20,040 evaluations;
cloglog, 20 rows: 22.0 / 15.9 / 51.9 s, 1,182 / 1,182 / 6,280 evaluations; the same
log-likelihoods. On 47ca911 63% of the family's evaluations go to restarts that come back to
the settled point and 5.4% to looks that find nothing (an instrumented build, not kept).

Per layout it prints the totals and the designs above twice the first build's time (or, under 10
ms there, more than 10 ms above it). Fits of one grouping, interleaved rounds pinned to a quiet
core (least of 4 rounds of 3 calls), 9bf1731 / the build before the look ahead of the rounds
after the first / with it: by Laplace 1.90 / 1.38 / 1.10 s, 17,102 / 21,475 / 18,567
evaluations, outside the rule only design 488 (0.8 / 37.8 / 11 ms: 20 / 689 / 121 evaluations,
-4.42 / -3.80 / -3.80); by 5-node quadrature 2.84 / 1.57 / 1.61 s, 61,216 / 37,797 / 37,797
evaluations, none outside (design 94 0.9 / 5.7 / 5.8 ms).
"""
import csv
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CASE_NAMES = ("crossed_slopes_binary_40_rows.py", "crossed_slopes_cloglog_20_rows.py")
CASE_CHILD = r"""
import json, runpy, sys, time, io, contextlib
out = {}
for path in sys.argv[1:]:
    best = None
    for _ in range(1):
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter(); g = runpy.run_path(path); s = time.perf_counter() - t
        best = s if best is None else min(best, s)
    r = g["r"]
    out[path.rsplit("/", 1)[-1]] = dict(seconds=best, n_eval=r["n_eval"], loglik=r["loglik"])
print(json.dumps(out))
"""


def option(name, default):
    if name in sys.argv:
        i = sys.argv.index(name)
        value = sys.argv[i + 1]
        del sys.argv[i:i + 2]
        return value
    return default


# Each design's layout (kind, nodes) from the family's rows.
LAYOUTS = {"one grouping by Laplace": ("single", "1"),
           "one grouping by 5-node quadrature": ("single", "5"), "crossed": ("crossed", "1")}
with open(os.path.join(HERE, "..", "tests", "reference", "glmm_tiny_groups", "rows.csv")) as f:
    layout_of = {int(r["design"]): (r["kind"], r["nagq"]) for r in csv.DictReader(f)}
cases_dir = option("--cases", os.path.join(HERE, "..", "..", "shared", "cases", "batch10"))
CASES = [os.path.join(cases_dir, name) for name in CASE_NAMES]
rounds = int(option("--rounds", "3"))
core = option("--core", "5")
calls = option("--calls", "3")
builds = sys.argv[1:]
family = {b: [] for b in builds}
cases = {b: [] for b in builds}
with tempfile.TemporaryDirectory() as tmp:
    for k in range(rounds):
        for i, py in enumerate(builds):
            out = os.path.join(tmp, f"{i}_{k}.json")
            subprocess.run(["taskset", "-c", core, py,
                            os.path.join(HERE, "glmm_tiny_groups_family.py"), out, calls],
                           check=True)
            with open(out) as f:
                family[py].append(json.load(f))
            text = subprocess.run(["taskset", "-c", core, py, "-c", CASE_CHILD] + CASES, check=True,
                                  capture_output=True, text=True).stdout
            cases[py].append(json.loads(text))


def least(runs, key):
    return {k: min(run[k][key] for run in runs) for k in runs[0]}


first = builds[0]
base_t, base_e = least(family[first], "seconds"), least(family[first], "n_eval")
base_ll = {k: v["loglik"] for k, v in family[first][0].items()}
for py in builds:
    t, e = least(family[py], "seconds"), least(family[py], "n_eval")
    ll = {k: v["loglik"] for k, v in family[py][0].items()}
    conv = {k: v["converged"] for k, v in family[py][0].items()}
    print(f"{py}: family {sum(t.values()):.3f} s, {sum(e.values())} evaluations "
          f"({sum(t.values()) / sum(base_t.values()):.3f}x, "
          f"{sum(e.values()) / sum(base_e.values()):.3f}x the first)")
    if py != first:
        lower = sorted(k for k in ll if conv[k] and ll[k] < base_ll[k] - 1e-4)
        higher = sorted(k for k in ll if ll[k] > base_ll[k] + 1e-4)
        slower = sorted(((t[k] / max(base_t[k], 1e-9), k) for k in t), reverse=True)[:8]
        more = sorted(((e[k] / max(base_e[k], 1), k) for k in e), reverse=True)[:8]
        print(f"  lower than the first: {lower}; higher: {len(higher)}")
        print("  slowest against the first: " + ", ".join(f"{k} {r:.2f}x" for r, k in slower))
        print("  most evaluations against the first: "
              + ", ".join(f"{k} {r:.2f}x" for r, k in more))
        print(f"  designs slower than the first by 10%+: {sum(t[k] > 1.1 * base_t[k] for k in t)}; "
              f"more evaluations: {sum(e[k] > base_e[k] for k in e)}")
        for name, layout in LAYOUTS.items():
            keys = [k for k in t if layout_of.get(int(k)) == layout]
            print(f"  {name}: {sum(t[k] for k in keys):.3f} s, {sum(e[k] for k in keys)} evaluations "
                  f"(first {sum(base_t[k] for k in keys):.3f} s, {sum(base_e[k] for k in keys)})")
        # Above twice the first build's time, or, for designs under 10 ms there, more than 10 ms
        # above it.
        outside = sorted((k for k in t if t[k] > (2.0 * base_t[k] if base_t[k] >= 0.010
                                                  else base_t[k] + 0.010)), key=int)
        print("  outside twice the first's time (+10 ms under 10 ms): "
              + ("; ".join(f"{k} {base_t[k] * 1e3:.1f} ms / {base_e[k]} -> {t[k] * 1e3:.1f} ms / "
                           f"{e[k]}" for k in outside) or "none"))
    for name in cases[py][0]:
        s = min(run[name]["seconds"] for run in cases[py])
        print(f"  {name}: {s:.2f} s, {cases[py][0][name]['n_eval']} evaluations, "
              f"log-likelihood {cases[py][0][name]['loglik']:.6f}")
