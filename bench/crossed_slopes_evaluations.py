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

Measured (8-core Intel Xeon with AVX-512, shared, load 7-16; one core; "before" the tree whose
packed fits with 256 modes and more searched without derivatives, "after" the gradient search on
the Schur form of their system; three interleaved runs of 3 fits per build, rx call, medians and
ranges in seconds; glmmTMB's nlminb iterations and function / gradient evaluations):
    design  R  evaluations     rx call before        rx call after         glmmTMB iter fev gev
    s5      4  150 -> 19       0.221 (0.173-0.276)   0.136 (0.112-0.145)   30  45  30
    s6      6  283 -> 23       0.399 (0.338-0.458)   0.206 (0.185-0.212)   54  65  55
    s7      6  179 -> 18       0.641 (0.538-0.680)   0.377 (0.330-0.401)   42  54  43
    s8      4  132 -> 24       0.123 (0.103-0.141)   0.057 (0.054-0.063)   37  52  38
    f1      4  137 -> 16       0.156 (0.133-0.179)   0.049 (0.048-0.053)   31  43  31
    f2      6  172 -> 18       0.591 (0.511-0.702)   0.329 (0.291-0.352)   52  69  53
    f3      6  216 -> 29       0.350 (0.343-0.412)   0.207 (0.200-0.215)   59  72  60
    f4      4  151 -> 18       0.224 (0.191-0.263)   0.103 (0.102-0.110)   26  37  27
    f5      6  179 -> 22       0.311 (0.261-0.479)   0.137 (0.133-0.138)   54  72  55
    f6      6  223 -> 84       0.521 (0.509-0.766)   0.362 (0.344-0.409)   81  97  82
    f7      6  225 -> 92       0.770 (0.631-0.821)   0.456 (0.453-0.497)   81  93  82
    f8      6  189 -> 22       0.433 (0.407-0.501)   0.165 (0.150-0.173)   45  60  46
  Before, every fit went to the covariance-only BOBYQA stage (62-172 evaluations; s6's 172 the
  most, against 88-107 for the other six-parameter designs) and then the joint stage over 9 or 11
  parameters (66-120, of which 19-23 build its first model); the deviance reached 1e-6 of each
  stage's end 10-30 evaluations before it. No design of the family, nor of 90 seeded designs of
  the same generator (128-348 evaluations), came near 1,763. After, the quasi-Newton search takes
  14-23 gradients; f6 and f7, whose generator put one slope's variance at zero, end with a
  diagonal theta below 0.001 and the polish adds 65-73 evaluations. Log-likelihoods after lie
  2e-11 to 5e-10 above before (fixed effects within 8e-7) and within 7.3e-8 of glmmTMB's (f7
  4.4e-6 above it; glmmTMB gives no log-likelihood for f6). The dense packed assembly (the
  gradient that fits of fewer than 256 modes take) took 0.08-0.32 s a gradient here, 65-270
  evaluations' worth; on the Schur form the gradient costs 2-7 evaluations (the tail's inverse
  most of it: 1.4 ms at T = 230, 7-9 ms at T = 400).
With the dense inverse's row update on the 8-lane route (multiply then add: fits bit for bit the
same), against the tree before it (b3fb515, the scalar loop) and 528d214; the same machine, load
5-8, core 7, 7 interleaved rounds of 3 fits, medians in milliseconds:
    design  call      this tree   b3fb515   528d214
    f3      rx          66.5       108.6     176.4
    f3      hessian    138.0       194.7     661.7
    s6      rx          47.0        82.0     250.4
    s6      hessian    143.0       149.9     858.6
    f8      rx          68.7        84.5     179.9
    f8      hessian    131.3       159.4     429.1   (9 rounds of 4 fits)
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
