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
    [--core C] [--calls K] [--cases DIR] [--family F]
(DIR: the folder of the crossed random-slope cases, by default ../shared/cases/batch10 beside
the repository, or none to leave them out; F: the folder of another family,
glmm_tiny_groups_fresh. The family's seconds and evaluations are also printed per layout.)

Measured (one round, one call each, core 6 of 8 under a load of about 29 from other builds, so
times are wide; evaluations are exact), 9bf1731 / 528d214 / 47ca911: the family 40.8 / 6.9 /
47.6 s, 134,294 / 18,160 / 107,330 evaluations; 47ca911 takes more evaluations than 9bf1731 on
390 of the 609 designs (median 1.05x, 90th percentile 1.29x, max 81x: design 60) and is lower
on 12 (95, 211, 471, 589 and 600-604 by 5-node quadrature; 605; 264 and 296 crossed). Crossed
random slopes, binary, 40 rows: 42.9 / 29.0 / 145.6 s, 1,886 / 1,886 / 20,040 evaluations;
cloglog, 20 rows: 22.0 / 15.9 / 51.9 s, 1,182 / 1,182 / 6,280 evaluations; the same
log-likelihoods. On 47ca911 63% of the family's evaluations go to restarts that come back to
the settled point and 5.4% to looks that find nothing (an instrumented build, not kept).

The fresh family (--family glmm_tiny_groups_fresh --cases none, two rounds, three calls each,
core 7 under a load of about 7), 9bf1731 / d8544f3: 7.24 / 5.68 s, 32,850 / 33,163 evaluations;
one grouping by Laplace 0.62 / 0.43 s, 4,844 / 4,817; by 5-node quadrature 0.43 / 0.13 s,
9,821 / 4,277; crossed 6.20 / 5.12 s, 18,185 / 24,069 (design 8: 46 / 2,147 evaluations, now
a likelihood still rising with the variance of g; 124: 50 / 1,400, 1.5 higher). A round with one
call each: 6.21 / 5.74 s.

Per layout it also prints the designs above twice the first build's time (or, under 10 ms there,
more than 10 ms above it). Fits of one grouping, interleaved rounds pinned to a quiet core (least
of 4 rounds of 3 calls), 9bf1731 / the build before the look ahead of the rounds after the first /
with it: by Laplace 1.90 / 1.38 / 1.10 s, 17,102 / 21,475 / 18,567 evaluations, outside the rule
only design 488 (0.8 / 37.8 / 11 ms: 20 / 689 / 121 evaluations, -4.42 / -3.80 / -3.80); by 5-node
quadrature 2.84 / 1.57 / 1.61 s, 61,216 / 37,797 / 37,797 evaluations, none outside (design 94
0.9 / 5.7 / 5.8 ms).
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from tiny_groups import FAMILY, designs_of  # noqa: E402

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


cases_dir = option("--cases", os.path.join(HERE, "..", "..", "shared", "cases", "batch10"))
CASES = [] if cases_dir == "none" else [os.path.join(cases_dir, name) for name in CASE_NAMES]
family_dir = option("--family", FAMILY)


def layout(design):
    row = designs_of(family_dir)[int(design)][0]
    return "crossed" if row["kind"] == "crossed" else f"one grouping, {row['nagq']} node(s)"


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
                            os.path.join(HERE, "glmm_tiny_groups_family.py"), out, calls,
                            "--family", family_dir], check=True)
            with open(out) as f:
                family[py].append(json.load(f))
            if CASES:
                text = subprocess.run(["taskset", "-c", core, py, "-c", CASE_CHILD] + CASES,
                                      check=True, capture_output=True, text=True).stdout
            cases[py].append(json.loads(text) if CASES else {})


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
    for name in sorted({layout(k) for k in t}):
        ks = [k for k in t if layout(k) == name]
        st, se = sum(t[k] for k in ks), sum(e[k] for k in ks)
        print(f"  {name}: {st:.3f} s, {se} evaluations ({st / sum(base_t[k] for k in ks):.3f}x, "
              f"{se / sum(base_e[k] for k in ks):.3f}x the first)")
        if py != first:
            # Above twice the first build's time, or, for designs under 10 ms there, more than
            # 10 ms above it.
            outside = sorted((k for k in ks if t[k] > (2.0 * base_t[k] if base_t[k] >= 0.010
                                                       else base_t[k] + 0.010)), key=int)
            print("    outside twice the first's time (+10 ms under 10 ms): "
                  + ("; ".join(f"{k} {base_t[k] * 1e3:.1f} ms / {base_e[k]} -> "
                               f"{t[k] * 1e3:.1f} ms / {e[k]}" for k in outside) or "none"))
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
    for name in cases[py][0]:
        s = min(run[name]["seconds"] for run in cases[py])
        print(f"  {name}: {s:.2f} s, {cases[py][0][name]['n_eval']} evaluations, "
              f"log-likelihood {cases[py][0][name]['loglik']:.6f}")
