#!/usr/bin/env python3
"""Many-term least-squares fits (the type III and type II tables included) on 500 rows, for two
builds of the module side by side: each round runs every case once per build, each run in its
own process pinned to one core under a 6 GB address-space cap, builds interleaved. The data are
those of bench/many_term_tables_vs_r.py: y ~ a0 * ... * a{k-1} with two-level factors (fk) and
y ~ x0 * ... * x{k-1} with numeric covariates (xk).

Usage (each DIR holds a `veltra` package, for example a build's site-packages or a copy of
build/py's module beside python/veltra/__init__.py):
    .venv/bin/python bench/many_term_tables_two_builds.py DIR_A DIR_B \\
        [--cases f10,f12,x9,x12] [--rounds 3] [--core 5] [--limit 150]

Prints, per case and build, the median and range of one fit() call's seconds (a run past the
limit, or one that ran out of its address space, is reported as such), the tables' errors, and
whether the two builds' type II and type III rows agree (largest relative difference).

Measured (Intel Xeon with AVX-512, 8 cores; one core, builds interleaved; medians and ranges,
seconds; the machine shared with a sanitizer build, load 4-8), 2832c56 (A) against the type II
models on each term's kept coordinates, with the aliased columns' coordinates from the fit's
aliasing walk, rank questions and type III containers a block of columns at a time, and contrast
tests over their nonzero coefficients (B):
    f10  A 0.869 (0.783-0.904)   B 0.836 (0.797-0.867)   9 rounds
    x9   A 0.398 (0.376-0.416)   B 0.301 (0.283-0.313)   9 rounds
    f12  A 6.735 (6.396-7.195)   B 6.125 (5.558-6.574)   3 rounds
    x12  A 7.759 (7.651-7.917)   B 6.829 (6.545-7.560)   3 rounds
  The type II rows of B are those of the two-model definition (A's are of the kept columns
  alone, so its df differ where models reach aliased columns); type III agree to 1.4e-5. Before
  the type II models were reduced to each term's kept coordinates, f10 took 25.7 s and f12 and
  x12 more than 120 s.
With the least-squares rows read off the design's triangle (within 2e7 multiply-adds a table;
the rest from the covariance as before) and every Wald and contrast row testing as many
directions as its rows span by the fit's rank rule (the same machine, load 7-16, core 2; 3
rounds, medians and ranges, seconds), 9bf1731 (A) against it (B):
    f10  A 0.682 (0.670-0.750)   B 0.689 (0.609-0.722)
    x9   A 0.259 (0.224-0.262)   B 0.233 (0.229-0.235)
    f12  A 5.849 (5.728-6.005)   B 5.831 (5.790-6.138)
    x12  A 6.128 (6.054-6.247)   B 6.081 (5.908-6.208)
  Type II rows equal, type III within 3.3e-10. 528d214 against it in the same way: f10 74.5 s
  (58.6-81.8) against 0.778 (0.765-0.877), x9 75.2 s against 0.277 (one round).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 6 * 1024 ** 3  # bytes of address space per run


def child(case):
    sys.path.insert(0, HERE)
    from many_term_tables_vs_r import data
    from veltra import _native

    preds, y = data(case)
    if case[0] == "f":
        numeric = {"y": y.tolist()}
        factors = {n: (["0", "1"], v.tolist()) for n, v in preds.items()}
    else:
        numeric = {"y": y.tolist(), **{n: v.tolist() for n, v in preds.items()}}
        factors = {}
    formula = "y ~ " + " * ".join(preds)
    t0 = time.perf_counter()
    r = _native.fit(formula, numeric, factors, "gaussian", "identity", "hessian", 1, None, None,
                    None, None, False, None)
    elapsed = time.perf_counter() - t0
    out = {"time": elapsed}
    for key in ("term_table_type2", "term_table_type3"):
        t = r[key]
        out[key] = {"error": t["error"], "statistic": [float(s) for s in t["statistic"]],
                    "num_df": [float(d) for d in t["num_df"]]}
    print(json.dumps(out))


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))


def run(tree, case, core, limit):
    env = dict(os.environ, PYTHONPATH=tree, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    try:
        p = subprocess.run(["taskset", "-c", str(core), sys.executable, __file__, "--child", case],
                           env=env,
                           capture_output=True, text=True, timeout=limit,
                           preexec_fn=limit_address_space, cwd="/")
    except subprocess.TimeoutExpired:
        return {"time": None, "why": f"> {limit} s"}
    if p.returncode != 0:
        return {"time": None, "why": "failed: " + p.stderr.strip().splitlines()[-1][:120]}
    return json.loads(p.stdout)


def max_rel(a, b):
    worst = 0.0
    for x, y in zip(a, b):
        if x != x and y != y:
            continue
        if x != x or y != y:
            return float("inf")
        worst = max(worst, abs(x - y) / max(abs(x), abs(y), 1e-300))
    return worst


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("trees", nargs=2, metavar="DIR")
    ap.add_argument("--cases", default="f10,f12,x9,x12")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", type=int, default=5)
    ap.add_argument("--limit", type=float, default=150.0)
    a = ap.parse_args()
    cases = a.cases.split(",")
    for i, t in enumerate(a.trees):
        print(f"{'AB'[i]}: {t}")
    results = {(c, t): [] for c in cases for t in a.trees}
    for _ in range(a.rounds):
        for c in cases:
            for t in a.trees:
                results[(c, t)].append(run(t, c, a.core, a.limit))
    for c in cases:
        last = {}
        for t in a.trees:
            runs = results[(c, t)]
            times = sorted(r["time"] for r in runs if r["time"] is not None)
            if times:
                med = times[len(times) // 2]
                line = f"{med:8.3f} s ({times[0]:.3f}-{times[-1]:.3f}, {len(times)} runs)"
            else:
                line = "       -   " + runs[-1]["why"]
            done = [r for r in runs if r["time"] is not None]
            if done:
                last[t] = done[-1]
                errs = {k: done[-1][k]["error"] for k in ("term_table_type2", "term_table_type3")}
                line += f"  errors {errs}" if any(errs.values()) else ""
            print(f"{c:4s} {'AB'[a.trees.index(t)]} {line}")
        if len(last) == 2:
            x, y = (last[t] for t in a.trees)
            for k in ("term_table_type2", "term_table_type3"):
                same_df = x[k]["num_df"] == y[k]["num_df"]
                print(f"     {k}: df equal {same_df}, largest relative difference "
                      f"{max_rel(x[k]['statistic'], y[k]['statistic']):.2e}")


if __name__ == "__main__":
    main()
