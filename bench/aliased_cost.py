#!/usr/bin/env python3
"""What one aliased column costs a least-squares fit: the same data fitted with an exact
combination of two columns added at the end of the design ("aliased", p design columns) and
without it ("without", p - 1 columns), and, for scale, with an independent column in its place
("full", p columns, none aliased). Each variant runs in a fresh process, which reports:
  peak   the growth of the process's peak resident set (VmHWM, reset just before the first fit)
         over its size at that point
         (what the fit itself held at its peak: materialized design, copies, factors)
  time   the median wall time of the fit over --repeats calls
and the ratios aliased / without. Cases: n = 1,000,000, p = 20 and n = 200,000, p = 200.

Usage: python3 bench/aliased_cost.py [--repeats R] [--rounds K]   (with the veltra module
installed, e.g. .venv/bin/python after `make install`). Every variant runs in K fresh processes
(rounds interleaved, to share the machine's load evenly); the figures are medians over them.
"""
import argparse
import json
import os
import subprocess
import sys
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

CASES = [(1_000_000, 20), (200_000, 200)]
VARIANTS = ["without", "aliased", "full"]


def columns(n, p, variant):
    """y and the regressors x1 .. x(p-2), then the last column of the variant."""
    rng = np.random.default_rng(20261213)
    xs = [rng.normal(0.1 * j, 1.0, n) for j in range(1, p - 1)]
    cols = {"y": (1.0 + 0.1 * xs[0] + rng.normal(0.0, 1.0, n)).tolist()}
    for j, x in enumerate(xs, start=1):
        cols[f"x{j}"] = x.tolist()
    if variant == "aliased":
        cols["last"] = (xs[0] + 2.0 * xs[1]).tolist()
    elif variant == "full":
        cols["last"] = rng.normal(0.0, 1.0, n).tolist()
    return cols


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024  # reported in kB
    raise KeyError(key)


def child(n, p, variant, repeats):
    from veltra import _native

    cols = columns(n, p, variant)
    formula = "y ~ " + " + ".join(k for k in cols if k != "y")
    args = (formula, cols, {}, "gaussian", "identity", "hessian", 1, None, None, None, None,
            False, None)
    # The building of the data above raised the peak: start the peak anew from here.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    rss0 = status_bytes("VmRSS")
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        r = _native.fit(*args)
        times.append(time.perf_counter() - t0)
    peak = status_bytes("VmHWM")
    print(json.dumps({"time": float(np.median(times)), "peak": peak - rss0,
                      "aliased": sum(r["aliased"]), "columns": len(r["aliased"])}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=3)
    a = parser.parse_args()
    if a.child:
        child(int(a.child[0]), int(a.child[1]), a.child[2], a.repeats)
        return
    for n, p in CASES:
        runs = {v: [] for v in VARIANTS}
        for _ in range(a.rounds):
            for v in VARIANTS:
                out = subprocess.run([sys.executable, __file__, "--repeats", str(a.repeats),
                                      "--child", str(n), str(p), v],
                                     check=True, capture_output=True, text=True)
                runs[v].append(json.loads(out.stdout))
        med = {v: {k: float(np.median([r[k] for r in runs[v]])) for k in ("time", "peak")}
               for v in VARIANTS}
        print(f"n={n} p={p} (medians of {a.rounds} processes x {a.repeats} fits)")
        for v in VARIANTS:
            r = runs[v][0]
            print(f"  {v:8s} columns {r['columns']:4d} aliased {r['aliased']}  "
                  f"time {med[v]['time']:8.3f} s  peak +{med[v]['peak'] / 2**20:8.1f} MiB")
        for base in ("without", "full"):
            print(f"  aliased / {base:8s} time {med['aliased']['time'] / med[base]['time']:.3f}  "
                  f"peak {med['aliased']['peak'] / med[base]['peak']:.3f}")


if __name__ == "__main__":
    main()
