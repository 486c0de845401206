"""How many evaluations the covariance search of crossed Poisson GLMMs with random slopes takes,
against glmmTMB's iterations and evaluations, on one run of each design.

Designs: the generator of bench/crossed_few_rows_vs_r.py (`design_slopes`: every level on n // L
or n // L + 1 rows, a three-level factor in the fixed part), s5 to s8 as there and a seeded family
f1-f8 of 675-1,128 rows with one or two random slopes (formula (1|a) + (1+x|b): four covariance
parameters, or (1+x|a) + (1+x|b): six); f6 and f7 fit two slopes where the generator put one
slope's variance at zero.

Engine: the rx call (no Hessian standard errors), one warm-up and `reps` timed fits on one pinned
core; reported are its evaluation total (`n_eval`), gradient count and stop of the gradient search
(`n_grad`, `outer_stop`), the median time and the log-likelihood. glmmTMB (R single-threaded):
nlminb's iterations and function and gradient evaluations (fit$fit), its time and
log-likelihood. With VELTRA_STAGE_TRACE set in a build that prints its stage split, the split
is passed through from the engine's stderr.

Usage (from the repository root, after `make install`):
    .venv/bin/python bench/crossed_slopes_evaluations.py [--designs s5,s6,f1] [--core 6] [--reps 3]
        [--build DIR] [--no-r]
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crossed_few_rows_vs_r import design_slopes, engine_args  # noqa: E402

ONE = "y ~ x + z + f + (1|a) + (1 + x|b)"
TWO = "y ~ x + z + f + (1 + x|a) + (1 + x|b)"
# name: (formula, seed, n, La, Lb, b0, sa, sb, sbx, sax)
DESIGNS = {
    "s5": (ONE, 5, 1130, 230, 328, 0.9, 0.7, 0.8, 0.45, 0.0),
    "s6": (TWO, 6, 680, 140, 260, 1.9, 0.1, 0.75, 0.4, 0.3),
    "s7": (TWO, 7, 1000, 200, 250, 1.2, 0.5, 0.6, 0.3, 0.3),
    "s8": (ONE, 8, 800, 160, 200, 1.5, 0.4, 0.7, 0.4, 0.0),
    "f1": (ONE, 11, 900, 180, 300, 1.2, 0.6, 0.7, 0.4, 0.0),
    "f2": (TWO, 12, 1000, 200, 250, 1.5, 0.3, 0.6, 0.35, 0.3),
    "f3": (TWO, 13, 675, 150, 225, 1.0, 0.5, 0.5, 0.3, 0.2),
    "f4": (ONE, 14, 1128, 240, 320, 0.8, 0.7, 0.8, 0.5, 0.0),
    "f5": (TWO, 15, 780, 130, 260, 1.7, 0.2, 0.7, 0.4, 0.35),
    "f6": (TWO, 16, 850, 170, 210, 1.3, 0.4, 0.6, 0.3, 0.0),
    "f7": (TWO, 17, 950, 190, 280, 1.1, 0.6, 0.5, 0.0, 0.3),
    "f8": (TWO, 18, 700, 140, 175, 2.0, 0.3, 0.6, 0.3, 0.3),
}

R_SCRIPT = r"""
suppressPackageStartupMessages(library(glmmTMB))
args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[1])
for (k in seq(2, length(args), by = 2)) {
  d <- read.csv(args[k])
  for (f in c("a", "b", "f")) d[[f]] <- factor(d[[f]])
  form <- as.formula(args[k + 1])
  times <- numeric(0)
  for (r in seq_len(reps + 1)) {
    t0 <- proc.time()[["elapsed"]]
    m <- glmmTMB(form, data = d, family = poisson())
    if (r > 1) times <- c(times, proc.time()[["elapsed"]] - t0)
  }
  o <- m$fit
  cat(sprintf("%s %d %d %d %.6f %.9f %d\n", sub("\\.csv$", "", basename(args[k])), o$iterations,
              o$evaluations[["function"]], o$evaluations[["gradient"]], median(times),
              as.numeric(logLik(m)), o$convergence))
}
"""


def data_of(name):
    form, *a = DESIGNS[name]
    return form, design_slopes(*a)


def worker(names, reps):
    from veltra import _native
    out = {}
    for name in names:
        form, d = data_of(name)
        args = engine_args(form, d, "rx", "Wald")
        _native.fit(**args)
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            r = _native.fit(**args)
            times.append(time.perf_counter() - t0)
        out[name] = dict(n_eval=r["n_eval"], n_grad=r.get("n_grad"), stop=r.get("outer_stop"),
                         time=statistics.median(times), tmin=min(times), tmax=max(times),
                         loglik=r["loglik"])
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--designs", default=",".join(DESIGNS))
    ap.add_argument("--core", type=int, default=6)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--build", default="")
    ap.add_argument("--no-r", action="store_true")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    opt = ap.parse_args()
    names = opt.designs.split(",")
    if opt.worker:
        worker(names, opt.reps)
        return
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    pin = ["taskset", "-c", str(opt.core)]
    e = dict(env, PYTHONPATH=os.path.abspath(opt.build)) if opt.build else env
    eng = {}
    trace = {}
    for name in names:
        cmd = pin + [sys.executable, os.path.abspath(__file__), "--worker", "--designs", name,
                     "--reps", str(opt.reps)]
        p = subprocess.run(cmd, env=e, capture_output=True, text=True, check=True)
        eng.update(json.loads(p.stdout))
        lines = [l[6:] for l in p.stderr.splitlines() if l.startswith("TRACE ")]
        # The stage split of the last fit (each fit prints the same lines).
        per_fit = len(lines) // (opt.reps + 1) if lines else 0
        trace[name] = lines[-per_fit:] if per_fit else []
    tmb = {}
    if not opt.no_r:
        folder = tempfile.mkdtemp(prefix="crossed_slopes_")
        script = os.path.join(folder, "tmb.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        cmd = pin + ["Rscript", script, str(opt.reps)]
        for name in names:
            form, d = data_of(name)
            path = os.path.join(folder, name + ".csv")
            with open(path, "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(list(d))
                for row in zip(*d.values()):
                    w.writerow([repr(float(v)) if k in ("x", "z") else int(v)
                                for k, v in zip(d, row)])
            cmd += [path, form]
        for line in subprocess.run(cmd, env=env, capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            nm, it, fe, ge, t, ll, conv = line.split()
            tmb[nm] = dict(iter=int(it), fev=int(fe), gev=int(ge), time=float(t),
                           loglik=float("nan") if ll == "NA" else float(ll),
                           conv=int(conv))
    print(f"core {opt.core}; engine rx call, median of {opt.reps} fits; glmmTMB median of "
          f"{opt.reps} fits after one warm-up")
    print(f"{'design':6s} {'R':>2s} {'n_eval':>6s} {'grad':>4s} {'stop':>16s} {'time':>7s} "
          f"{'loglik':>18s} | {'iter':>4s} {'fev':>4s} {'gev':>4s} {'time':>7s} {'loglik diff':>11s}")
    for name in names:
        v = eng[name]
        r = 4 if DESIGNS[name][0] == ONE else 6
        line = (f"{name:6s} {r:2d} {v['n_eval']:6d} {v['n_grad'] or 0:4d} {str(v['stop']):>16s} "
                f"{v['time']:7.3f} {v['loglik']:18.8f}")
        if name in tmb:
            t = tmb[name]
            line += (f" | {t['iter']:4d} {t['fev']:4d} {t['gev']:4d} {t['time']:7.3f} "
                     f"{v['loglik'] - t['loglik']:11.2e}")
        print(line)
        for l in trace[name]:
            print("        " + l)


if __name__ == "__main__":
    main()
