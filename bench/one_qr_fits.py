#!/usr/bin/env python3
"""Four small and mid-sized fits timed on two builds of the engine side by side: the least-squares
and linear mixed fits whose cost is mostly the design's triangle (the aliasing test and the
per-term tables), whole `fit` calls with their default tables.

  ls2k     least squares, 2,000 rows, y ~ A*B*C*x0 (three 3-level factors, 54 columns)
  lmm2k    LMM, 2,000 rows, y ~ A*B*C + x0 + (1|g), 40 groups
  lmm50k   LMM, 50,000 rows, y ~ f*x0 + x1 + x2 + (1|g), 500 groups
  ls200k   least squares, 200,000 rows, 14 covariates

Each tree is built the same way (CMake Release, Ninja, the `_native` target alone) into
<tree>/build/bench, unless --no-build. Every measurement runs in a fresh process pinned with
taskset to one core (--core), which builds the data, fits once to warm up and then times
--repeats fits; rounds alternate the two builds (and which goes first) fit by fit, so that the
load of a shared machine falls on both alike. Reported: the median over all rounds and repeats of
each build, and new / old.

Usage: python3 bench/one_qr_fits.py --old /path/to/old/tree [--new .] [--rounds 5]
       [--repeats 20] [--core 3] [--no-build] [--fits ls2k,lmm2k]
(python3 with numpy; the CMake and Ninja of the worktree's .venv are used to build.)

Measured on an Intel Xeon with AVX-512 (8 cores shared with other builds, load 2-6), on the
machine's vector routes (the 8-lane dense kernels), one pinned core, 16 interleaved rounds of 16 fits (4 for
ls200k), against the tree before the per-term tables and the aliasing test moved to QR triangles
("old"):

  fit      old ms   new ms   new/old
  ls2k       3.16     2.90     0.918
  lmm2k      2.09     1.91     0.915
  lmm50k    11.71    10.65     0.909
  ls200k   125.84   119.19     0.947

Runs of 12 rounds a minute before and six minutes after (load 6) gave new/old 0.915 and 0.929
(ls2k), 0.931 and 0.904 (lmm2k), 0.906 and 0.908 (lmm50k), 0.937 and 0.955 (ls200k).

The 8-lane route's triangle folded in blocks of four columns ("new") against one reflection at
a time ("old"), same machine and route, load 5, 6 interleaved rounds of 16 fits:

  fit      old ms   new ms   new/old
  ls2k       2.84     2.69     0.949
  lmm2k      1.92     1.84     0.957
  lmm50k    10.75    10.39     0.967
  ls200k   121.89   116.28     0.954

With that fold and the module exporting none of the engine's functions, against the tree before
the per-term tables and the aliasing test moved to QR triangles, same machine and route (load
4-8 with builds on other cores), 8 interleaved rounds of 16 fits:

  fit      old ms   new ms   new/old
  ls2k       3.16     2.67     0.844
  lmm2k      2.07     1.83     0.884
  lmm50k    11.96    10.36     0.866
  ls200k   125.56   122.02     0.972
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

HERE = os.path.dirname(os.path.abspath(__file__))
FITS = ["ls2k", "lmm2k", "lmm50k", "ls200k"]


def data():
    """The four data sets, drawn in this order from one generator."""
    rng = np.random.default_rng(5)

    def mk(n, p):
        X = rng.normal(size=(n, p))
        y = X @ rng.normal(size=p) + rng.normal(size=n)
        return {"y": y.tolist(), **{f"x{j}": X[:, j].tolist() for j in range(p)}}

    n = 2000
    num4 = mk(n, 2)
    fac4 = {k: ([f"{k}{i}" for i in range(3)], rng.integers(0, 3, n).tolist()) for k in "ABC"}
    fac5 = dict(fac4)
    fac5["g"] = ([f"g{i}" for i in range(40)], rng.integers(0, 40, n).tolist())
    num2 = mk(50000, 3)
    fac2 = {"g": ([f"g{i}" for i in range(500)], rng.integers(0, 500, 50000).tolist()),
            "f": (["a", "b", "c"], rng.integers(0, 3, 50000).tolist())}
    num3 = mk(200000, 14)
    return {
        "ls2k": ("y ~ A*B*C*x0", num4, fac4),
        "lmm2k": ("y ~ A*B*C + x0 + (1|g)", num4, fac5),
        "lmm50k": ("y ~ f*x0 + x1 + x2 + (1|g)", num2, fac2),
        "ls200k": ("y ~ " + " + ".join(f"x{j}" for j in range(14)), num3, {}),
    }


def module_of(tree):
    """The `_native` module built in <tree>/build/bench."""
    import importlib.machinery
    import importlib.util

    folder = os.path.join(tree, "build", "bench", "bindings")
    if not os.path.isdir(folder):  # the tree's own `make install` build, with --no-build
        folder = os.path.join(tree, "build", "py", "bindings")
    name = next(f for f in os.listdir(folder) if f.startswith("_native") and f.endswith(".so"))
    loader = importlib.machinery.ExtensionFileLoader("_native", os.path.join(folder, name))
    spec = importlib.util.spec_from_file_location("_native", os.path.join(folder, name),
                                                  loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def child(tree, fit, repeats):
    native = module_of(tree)
    formula, numeric, factors = data()[fit]
    args = (formula, numeric, factors, "gaussian", "identity", "hessian", 1, None, None, None, None,
            True, None)
    native.fit(*args)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        native.fit(*args)
        times.append(time.perf_counter() - t0)
    print(json.dumps(times))


def build(tree):
    venv = os.path.join(HERE, "..", ".venv", "bin")
    out = os.path.join(tree, "build", "bench")
    subprocess.run([os.path.join(venv, "cmake"), "-S", tree, "-B", out, "-G", "Ninja",
                    "-DCMAKE_MAKE_PROGRAM=" + os.path.join(venv, "ninja"),
                    "-DCMAKE_BUILD_TYPE=Release", "-DVELTRA_TESTS=OFF",
                    "-DPython_EXECUTABLE=" + os.path.join(venv, "python3")],
                   check=True, capture_output=True)
    subprocess.run([os.path.join(venv, "ninja"), "-C", out, "-j2", "_native"], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="the tree timed as 'old'")
    parser.add_argument("--new", default=os.path.join(HERE, ".."))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--core", type=int, default=3)
    parser.add_argument("--fits", default=",".join(FITS))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--child", nargs=2)
    a = parser.parse_args()
    if a.child:
        child(a.child[0], a.child[1], a.repeats)
        return
    trees = {"old": os.path.abspath(a.old), "new": os.path.abspath(a.new)}
    if not a.no_build:
        for tree in trees.values():
            build(tree)
    fits = a.fits.split(",")
    times = {(side, fit): [] for side in trees for fit in fits}
    for r in range(a.rounds):
        for fit in fits:
            order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
            for side in order:
                repeats = a.repeats if fit != "ls200k" else max(3, a.repeats // 4)
                out = subprocess.run(
                    ["taskset", "-c", str(a.core), sys.executable, __file__, "--repeats",
                     str(repeats), "--child", trees[side], fit],
                    check=True, capture_output=True, text=True)
                times[(side, fit)] += json.loads(out.stdout)
    print(f"medians over {a.rounds} interleaved rounds, one pinned core (core {a.core})")
    print(f"{'fit':8s} {'old ms':>9s} {'new ms':>9s} {'new/old':>8s}")
    for fit in fits:
        old = 1e3 * float(np.median(times[("old", fit)]))
        new = 1e3 * float(np.median(times[("new", fit)]))
        print(f"{fit:8s} {old:9.2f} {new:9.2f} {new / old:8.3f}")


if __name__ == "__main__":
    main()
