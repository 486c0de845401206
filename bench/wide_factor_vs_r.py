#!/usr/bin/env python3
"""Least squares with one wide factor, y ~ f + x + z: veltra's fit (its type III and type II
tables included) and its comparison of y ~ f + x with y ~ f + x + z, against numpy's bare lstsq
on the same columns and R's lm + summary + car::Anova (types II and III) and anova(lm, lm), all
in one run of this script. Gamma and inverse Gaussian fits (log link) take the same road to
their F tables; they are timed against glm + summary + car::Anova(test = "F").

Run it pinned to one core, so every side runs there:
    taskset -c 5 .venv/bin/python bench/wide_factor_vs_r.py [--old DIR] [--rounds 3] [--cases ...]
Each round times every side of a case in turn (veltra, numpy, the old build when given, R), so
that the load of a shared machine falls on all of them alike; the figures are the best of all
rounds and repeats, in milliseconds. R runs single-threaded (OPENBLAS_NUM_THREADS=1), as does
numpy. --old DIR times the fit of another build (DIR holds its `veltra` package) in a child
process. Ratios: fit / lstsq (target at most 2), fit / R (target below 1), compare / fit (target
at most 2.2) and compare / R's anova (target below 1).

Measured (AMD EPYC with AVX2 and FMA, no AVX-512: the dense factor's 4-lane fused route; Eigen's
own products at the SSE2 baseline), the machine shared with up to seven builds (load 12-20 on 8
cores), so single figures move by 2x between rounds; R 4.2 with OpenBLAS on one thread. Best of
2 rounds x 3 repeats (2 x 2 for the last five rows), ms; "old" is main before this change
(d6ddf54), run in the same rounds:
    case                  fit  lstsq fit/lstsq  R lm+II+III fit/R  compare cmp/fit  R anova cmp/R  old fit
    gaussian 802x399    131.5*  28.8    4.56       553       0.24     275*   2.09     161    1.71    341.9
    gaussian 802x399 w  164.5   35.6    4.62       562       0.29     269    1.63     164    1.64    460.5
    gaussian 1000x50      1.91   1.13   1.68        29       0.066    4.24   2.23      10    0.42     2.83
    gaussian 1000x50 w    2.55   1.54   1.66        36       0.071    4.14   1.63      11    0.38     3.65
    gaussian 1000x200    37.8    9.27   4.07       239       0.16     50.9   1.35      75    0.68     36.9
    gaussian 1000x200 w  45.0   16.1    2.80       249       0.18     79.7   1.77      79    1.01     60.6
    gaussian 2000x1000 2703    416      6.50      7440       0.36     4837   1.79    2455    1.97     7175
    gaussian 10000x500 1673    707      2.37      6514       0.26     3235   1.93    7197    0.45     2408
    gaussian 10000x500 w 1041  355      2.94      2681       0.39     1528   1.47    3761    0.41     1637
    gaussian 20000x50    32.0   22.2    1.44        98       0.33     63.3   1.98     120    0.53     49.8
    gaussian 20000x200  217    156      1.40       762       0.29      418   1.93    1282    0.33      296
    gaussian 20000x1000 5210  2201      2.37     19589       0.27    10101   1.94   27774    0.36     8994
    gaussian 100000x50  254    221      1.15       529       0.48      499   1.97     771    0.65      261
    gaussian 100000x200 w 1554 1089     1.43      3692       0.42     2641   1.70    6997    0.38     1474
    gamma 802x399       375     26.4   14.2       2586       0.15      744   1.98     953    0.78      720
    gamma 2000x200 w    154     18.3    8.42      1780       0.086     316   2.05     713    0.44      196
    inversegaussian 802x399 510 26.8   19.0       6430       0.079    1052   2.06    2652    0.40      835
  (* fit, lstsq and compare of that row from a second run on another core at the same time;
  this run's best unweighted fit, 327 ms, was a round on a crowded core.) In runs interleaved
  with main and 528d214 on one core (6 rounds of 5 fits each, the issue's 802-row design), the
  fit took 0.22-0.49 of main's time and 0.37-0.64 of 528d214's, and compare 0.25-0.38 of main's
  and 0.23-0.60 of 528d214's; 528d214 against this script's cases (fit, best of 2 x 2): this
  build's fit was 0.46-0.83 of its time at every case. Instructions counted by callgrind in the
  call itself (stable where the timings are not), the 802-row design: fit 3.64e9 on main, 1.32e9
  now; compare 7.18e9 and 2.59e9. At 100,000 x 200 with weights (1.05 of main above) the fit
  is main's own (8.03e9 instructions against 8.11e9; builds alternated in either order, 0.89 to
  1.07 of main's time): the QR that finds aliased columns and the cross-product dominate it.
  The fit of the 802-row design does a QR's worth of 2np^2 - 2p^3/3 = 2.15e8 flops; one core's
  fused multiply-add peak measured 48.7 GFLOP/s (12 independent 4-lane chains), 4.4 ms for
  them, so the fit with its two tables runs some 30x from that peak and the fit alone (a third
  of the instructions) some 10x. Open: the fit at 400 to 1,000 levels is 2.4-6.5x lstsq (the
  tables' k^3 solves and products, on Eigen's SSE2 kernels), compare is 1.6-2x R's anova there,
  and the Gamma and inverse Gaussian fits spend some 70% in their IRLS iterations.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

CASES = [
    # family, rows, levels, weighted
    ("gaussian", 802, 399, False), ("gaussian", 802, 399, True),
    ("gaussian", 1000, 50, False), ("gaussian", 1000, 50, True),
    ("gaussian", 1000, 200, False), ("gaussian", 1000, 200, True),
    ("gaussian", 2000, 1000, False),
    ("gaussian", 10000, 500, False), ("gaussian", 10000, 500, True),
    ("gaussian", 20000, 50, False), ("gaussian", 20000, 200, False),
    ("gaussian", 20000, 1000, False),
    ("gaussian", 100000, 50, False), ("gaussian", 100000, 200, True),
    ("gamma", 802, 399, False), ("gamma", 2000, 200, True),
    ("inversegaussian", 802, 399, False),
]

R_CODE = r"""
suppressMessages(library(car))
args <- commandArgs(TRUE)
d <- read.csv(args[1]); fam <- args[2]; weighted <- args[3] == "1"; reps <- as.integer(args[4])
d$f <- factor(d$f)
w <- if (weighted) d$w else NULL
best <- function(expr) {
  e <- substitute(expr); t <- Inf
  for (i in seq_len(reps)) t <- min(t, system.time(eval(e, parent.frame()))[["elapsed"]])
  1000 * t
}
if (fam == "gaussian") {
  fit <- function(f) lm(f, data = d, weights = w)
} else {
  g <- if (fam == "gamma") Gamma("log") else inverse.gaussian("log")
  fit <- function(f) glm(f, data = d, weights = w, family = g)
}
test <- if (fam == "gaussian") "F" else "F"
m <- fit(y ~ f + x + z)
t_fit <- best({m <- fit(y ~ f + x + z); s <- summary(m)})
t_2 <- best(Anova(m, type = 2, test.statistic = test))
t_3 <- best(Anova(m, type = 3, test.statistic = test))
t_cmp <- best({m0 <- fit(y ~ f + x); m1 <- fit(y ~ f + x + z); a <- anova(m0, m1, test = "F")})
cat(sprintf('{"fit": %.3f, "type2": %.3f, "type3": %.3f, "compare": %.3f}\n', t_fit, t_2, t_3, t_cmp))
"""

LINKS = {"gaussian": "identity", "gamma": "log", "inversegaussian": "log"}


def data(family, n, levels, seed=20261217):
    rng = np.random.default_rng(seed + n + levels)
    f = np.arange(n) % levels
    rng.shuffle(f)
    x, z = rng.normal(size=n), rng.normal(size=n)
    eta = 0.5 + 0.3 * x + 0.1 * z + rng.normal(0, 0.3, levels)[f]
    if family == "gaussian":
        y = eta + rng.normal(size=n)
    elif family == "gamma":
        y = rng.gamma(4.0, np.exp(eta) / 4.0)
    else:
        y = rng.wald(np.exp(eta), 4.0)
    w = rng.uniform(0.5, 2.0, n)
    return f, x, z, y, w


def best(fn, reps):
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return 1000 * t


def veltra_times(case, reps):
    """Fit and compare times of the veltra importable here (run as a child for --old)."""
    from veltra import _native

    family, n, levels, weighted = case
    f, x, z, y, w = data(family, n, levels)
    num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
    fac = {"f": ([f"l{i}" for i in range(levels)], f.tolist())}
    weights = w.tolist() if weighted else None
    link = LINKS[family]
    fit = lambda: _native.fit("y ~ f + x + z", num, fac, family, link, "hessian", 1, None,  # noqa
                              weights, None, None, False, None)
    cmp = lambda: _native.compare("y ~ f + x", "y ~ f + x + z", num, fac, family, link, 1,  # noqa
                                  None, weights, None, None)
    return {"fit": best(fit, reps), "compare": best(cmp, reps)}


def lstsq_time(case, reps):
    family, n, levels, weighted = case
    f, x, z, y, w = data(family, n, levels)
    X = np.zeros((n, levels + 2))
    X[:, 0] = 1.0
    X[np.arange(n), f] += np.where(f > 0, 1.0, 0.0)  # treatment coding: level 0 is the base
    X[:, levels] = x
    X[:, levels + 1] = z
    if weighted:
        root = np.sqrt(w)
        X, y = X * root[:, None], y * root
    return best(lambda: np.linalg.lstsq(X, y, rcond=None), reps)


def r_times(case, reps, path, script):
    family, n, levels, weighted = case
    out = subprocess.run(["Rscript", script, path, family, "1" if weighted else "0", str(reps)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(veltra_times(json.loads(sys.argv[2]), int(sys.argv[3]))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", help="a directory holding another build's veltra package")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cases", help="indices into the case list, comma-separated")
    ap.add_argument("--no-r", action="store_true")
    a = ap.parse_args()
    cases = CASES if not a.cases else [CASES[int(i)] for i in a.cases.split(",")]
    tmp = tempfile.mkdtemp()
    script = os.path.join(tmp, "wide.R")
    with open(script, "w") as fh:
        fh.write(R_CODE)
    print(f"core(s) {sorted(os.sched_getaffinity(0))}, {a.rounds} rounds x {a.reps} repeats, best, ms")
    head = ("case", "fit", "lstsq", "fit/lstsq", "R lm+II+III", "fit/R", "compare", "cmp/fit",
            "R anova", "cmp/R", "old fit", "fit/old")
    print("".join(f"{h:>12s}" if i else f"{h:34s}" for i, h in enumerate(head)))
    for case in cases:
        family, n, levels, weighted = case
        path = os.path.join(tmp, "d.csv")
        f, x, z, y, w = data(family, n, levels)
        np.savetxt(path, np.column_stack([y, x, z, f, w]), delimiter=",", header="y,x,z,f,w",
                   comments="", fmt=["%.17g", "%.17g", "%.17g", "%d", "%.17g"])
        new, old, lsq, r = [], [], [], []
        for _ in range(a.rounds):
            new.append(veltra_times(case, a.reps))
            lsq.append(lstsq_time(case, a.reps))
            if a.old:
                env = dict(os.environ, PYTHONPATH=a.old)
                p = subprocess.run([sys.executable, __file__, "--child", json.dumps(case),
                                    str(a.reps)], env=env, capture_output=True, text=True,
                                   check=True, cwd="/")
                old.append(json.loads(p.stdout))
            if not a.no_r:
                r.append(r_times(case, a.reps, path, script))
        fit = min(t["fit"] for t in new)
        cmp = min(t["compare"] for t in new)
        ls = min(lsq)
        row = [fit, ls, fit / ls]
        if r:
            r_fit = min(t["fit"] for t in r) + min(t["type2"] for t in r) + min(t["type3"] for t in r)
            r_cmp = min(t["compare"] for t in r)
            row += [r_fit, fit / r_fit, cmp, cmp / fit, r_cmp, cmp / r_cmp]
        else:
            row += [float("nan"), float("nan"), cmp, cmp / fit, float("nan"), float("nan")]
        if old:
            o = min(t["fit"] for t in old)
            row += [o, fit / o]
        name = f"{family} {n}x{levels}{' w' if weighted else ''}"
        print(f"{name:34s}" + "".join(f"{v:12.3g}" if abs(v) < 10 else f"{v:12.1f}" for v in row),
              flush=True)


if __name__ == "__main__":
    main()
