"""Crossed Poisson GLMMs whose levels have few rows each: the engine against glmmTMB in one run.

Designs (numpy default_rng, Poisson log):
  s1: 1,200 rows, 600 x 450 levels,  y ~ x + z + (1|a) + (1|b)      (2-3 rows per level)
  s2: 2,500 rows, 850 x 420 levels,  y ~ x + z + (1|a) + (1|b)
  s4: 3,800 rows, 1,260 x 490 x 17,  y ~ x + z + (1|a) + (1 + x|b) + (1|c)
  s5: 1,130 rows, 230 x 328 levels,   y ~ x + z + f + (1|a) + (1 + x|b)      (f: 3 levels)
  s6:   680 rows, 140 x 260 levels,   y ~ x + z + f + (1 + x|a) + (1 + x|b)
  s7, s8 (1,000 and 800 rows) and s5b330 (s5 with 330 levels of b): more of s5's and s6's kind;
  s5 to s8 put every level on n // L or n // L + 1 rows.

Each round runs one R process (glmmTMB's fit with its standard errors, R single-threaded) and
one process per engine build (its Wald call with Hessian standard errors, optionally the default
call and the rx call), all pinned to the same core, in an order that rotates round by round.
Every fit is timed `reps` times per round after one warm-up fit; the report gives, per design,
call and build, the median over all rounds with its range and the ratio glmmTMB / engine of the
medians, with the log-likelihoods side by side.

Usage (from the repository root, after `make install`; each DIR holds a `veltra` package, e.g. a
copy of the installed module of a build; with no DIR the installed module is timed):
    .venv/bin/python bench/crossed_few_rows_vs_r.py [DIR ...] [--rounds 5] [--reps 1] [--core 3]
        [--calls wald,auto,rx] [--designs s1,s2,s4] [--preload /path/libopenblas.so.0]
R's BLAS: pass --preload with an OpenBLAS library (e.g. unpacked from Debian's
libopenblas0-pthread) when R links the reference BLAS; OPENBLAS_NUM_THREADS=1 either way.
Measured (8-core Intel Xeon with AVX-512, load 2-5; R 4.2 with
Debian's OpenBLAS preloaded, one thread; engine on the machine's routes, the dual row kernels on
their AVX2 route; 5 rounds, medians and ranges, seconds):
    design  glmmTMB      engine Wald call (Hessian SEs)   engine rx call            default call
    s1      0.517-0.544  0.182 (0.180-0.184), 2.92x      0.125 (0.123-0.126), 4.25x  0.796
    s2      0.823-0.850  0.273 (0.266-0.279), 3.03x      0.204 (0.200-0.226), 4.05x  1.437
    s4      4.408-4.528  5.226 (5.190-5.303), 0.85x      3.733 (3.706-3.893), 1.19x  7.038
  The same harness and machine, with the structured Hessian iterating Newton steps in
  duals, a whole tail inverse per gradient and a factor taking one sum at a time (3 rounds):
  Wald call s1 0.419, s2 0.545, s4 5.340; rx call s1 0.226, s2 0.336, s4 3.772. s4's standard
  errors still come from 129 differences of the deviance (the exact packed Hessian's dense
  storage is refused at its 1,260 + 2 x 490 + 17 modes).
With the packed factor's updates by index weighed as measured (32 dense multiply-adds once the
tail leaves the second-level cache) and the twin lead columns of s4's intercepts and slopes
updating the dense block in one pass (results bit for bit the same; the same machine, load 5-8,
core 5, one run of 4 rounds, seconds):
    design  glmmTMB      engine Wald call (Hessian SEs)   engine rx call
    s1      0.540-0.554  0.422-0.446 (1.28x)              0.227-0.280 (2.30x)
    s2      0.830-0.871  0.551-0.622 (1.48x)              0.334-0.376 (2.40x)
    s4      4.61-4.68    4.88-5.29   (0.92x)              3.49-3.89   (1.31x)
  and, engine only, interleaved with the tree before those changes on one core over five rounds:
  s4 rx call 3.49-3.74 against 3.81-4.44 (medians 3.56, 3.87), Wald call 4.89-5.82 against
  5.17-5.40 (medians 4.99, 5.33); s1 and s2 (the structured layout, which they do not touch) the
  same. Of the s4 rx call (245 evaluations, 1,255 factorisations), perf puts 46% in the 675-wide
  dense block's factorisation, 13% in the Schur form's solves, 8% in the lead columns' updates
  by index (18% before the twins).
With all of these together, and the likelihood-ratio refits started from the parent's optimum
(the same machine, load 3-8, core 4, 5 rounds, medians and ranges, seconds):
    design  glmmTMB      engine Wald call (Hessian SEs)   engine rx call         default call
    s1      0.528        0.183 (0.182-0.188), 2.88x      0.125 (0.124-0.127)    0.259 (0.258-0.268), 2.04x
    s2      0.824        0.268 (0.264-0.274), 3.07x      0.203 (0.200-0.205)    0.478 (0.474-0.478), 1.72x
    s4      4.498        4.861 (4.802-4.967), 0.93x      3.481 (3.432-3.499)    5.894 (5.826-5.962), 0.76x
  Log-likelihoods: s1 -2144.18251424 (glmmTMB -2144.18251428), s2 -5192.50146835
  (-5192.50146848), s4 -7016.68521097 (the same).
With the packed differences started from the modes' first-order prediction and converged by
chord steps on the last solve's factor (one factorisation an evaluation), and the near-optimum
refits' joint stage on the same steps (the same machine, load 5-7, core 3, 5 rounds interleaved
with the tree before these changes; R 4.2 with Debian's OpenBLAS preloaded, one thread; medians
and ranges, seconds):
    design  glmmTMB              Wald call before -> after                     default call before -> after
    s1      0.543 (0.539-0.550)  0.186 -> 0.187 (0.185-0.189), 2.91x           0.260 -> 0.262 (0.256-0.268), 2.07x
    s2      0.849 (0.835-0.880)  0.270 -> 0.272 (0.268-0.347), 3.12x           0.479 -> 0.485 (0.475-0.660), 1.75x
    s4      4.493 (4.443-4.564)  4.970 (4.782-5.075) -> 4.026 (3.937-4.179),   5.999 (5.897-6.060) -> 4.502 (4.431-4.692),
                                 1.12x                                         1.00x
  s1 and s2 (the structured layout) bit for bit as before. On s4 the standard-error step went
  from 1.39 s (130 evaluations, 550 factorisations) to 0.45 s (132 factorisations), the
  likelihood-ratio refit from 1.06 s (86 evaluations, 416 factorisations) to 0.53 s (150); the
  standard errors moved by at most 1.1e-7 relative (the differences' rounding; glmmTMB's
  1.26e-6 away, 1.36e-6 before), the likelihood-ratio row of z by 1.5e-11, the fit itself not.
With the packed solve's Newton steps solving with the factor in hand while every working weight
stays within 0.1% of its value at that factor's point (s4: 3.1 factorisations an evaluation
instead of 5.1, and 2.0 such steps; s1 and s2 on the structured layout are untouched, their
results bit for bit the same), against the tree before, interleaved in one run with glmmTMB (the
same machine, load 4-5, core 5, 5 rounds, medians and ranges, seconds):
    design  glmmTMB              call     before               after
    s4      4.479 (4.457-4.927)  rx       3.459 (3.450-3.665)  2.013 (2.000-2.118), 2.22x
                                 Wald     4.819 (4.803-4.933)  2.714 (2.702-2.864), 1.65x
                                 default  5.869 (5.818-6.191)  3.393 (3.355-4.025), 1.32x
  The rx call's 245 evaluations took 14.1 ms each, its 217 after 9.3 ms (the outer search's path
  moves with the last bits of the deviance). Log-likelihood -7016.68521097397 before,
  -7016.68521097459 after (8.8e-14 relative); the estimates within 2.7e-6 (the intercept, beside
  the 17-level grouping), the standard errors within 7.6e-8. Each evaluation's deviance lies within
  4.1e-15 relative of the one three further full Newton steps give (4.1e-16 before). In the same
  kind of run s1 and s2 took the same time before and after (Wald 0.187 and 0.186, 0.272 and
  0.272; default 0.263 and 0.259, 0.473 and 0.477).
With both of the changes above together (the same machine, load 4-8, core 6, 5 rounds, medians
and ranges, seconds):
    design  glmmTMB      engine Wald call (Hessian SEs)   engine rx call         default call
    s1      0.530        0.182 (0.180-0.186), 2.90x      0.125 (0.124-0.126)    0.259 (0.257-0.273), 2.05x
    s2      0.820        0.268 (0.266-0.272), 3.06x      0.205 (0.204-0.210)    0.472 (0.468-0.477), 1.74x
    s4      4.508        2.464 (2.444-2.524), 1.83x      2.021 (1.997-2.040)    2.947 (2.937-2.963), 1.53x
  Log-likelihoods as above to the digits shown.
With the standard errors of packed fits taken by the cheaper of the two Hessian routes (s5, s6
and s8 move from the exact dual route to the differences of the deviance; s7 was already there,
above the exact route's storage bound; s1 and s2 run the same code), against 528d214 in one run
(the machine under load 26-45, core 4 not to itself; R 4.2
with its reference BLAS; 5 rounds, medians and ranges, seconds; the figures are several times
those of a quiet machine, so the ranges' low ends say more than the medians):
    design  glmmTMB               Wald call 528d214 -> after                 default call 528d214 -> after
    s5      5.78 (3.75-12.40)     3.18 (2.46-13.51) -> 1.02 (0.48-1.86)      5.45 (2.68-14.79) -> 1.46 (0.74-2.87)
    s6      8.42 (5.23-15.49)     6.67 (2.20-10.43) -> 1.78 (0.81-3.65)      7.94 (2.92-11.93) -> 2.55 (1.28-5.68)
    s7      27.6 (9.13-37.90)     4.26 (1.37-6.36)  -> 2.02 (1.35-6.30)      3.26 (2.06-9.41)  -> 2.98 (2.11-11.90)
    s8      7.94 (2.97-10.10)     1.42 (0.80-4.02)  -> 0.44 (0.25-1.69)      1.74 (0.98-4.52)  -> 0.78 (0.46-1.68)
    s1      6.86 (2.79-9.29)      1.40 (0.76-3.92)  -> 1.53 (0.84-2.64)      1.39 (1.22-5.46)  -> 1.80 (1.08-4.10)
    s2      14.4 (7.24-22.94)     1.63 (1.27-5.84)  -> 2.03 (0.98-4.14)      3.16 (1.90-8.85)  -> 3.96 (1.87-7.12)
  Log-likelihoods unchanged to the digits shown (s5 -2848.76696864, glmmTMB -2848.76696865; s6
  -2140.30214952, glmmTMB -2140.30214953). The standard errors of s5 and s6 are within 1.5e-6
  and 3.7e-7 relative of glmmTMB's exact Hessian (tests/reference/crossed_slopes.R).
  Engine alone, the two builds interleaved on core 7 (3 rounds of 3 fits; the quietest round's
  fastest fit, seconds): Wald call s5 1.504 -> 0.210 (rx call 0.164 and 0.181), s6 1.165 -> 0.441
  (rx 0.354 and 0.349), s8 0.412 -> 0.161 (rx 0.116 and 0.102): the standard errors now cost
  less than the fit they follow (s5 0.03 s after a 0.18 s fit, s6 0.09 s after 0.35 s).
With the gradient search on the Schur form of the packed system (s5 and s6 take 19 and 23
evaluations instead of 150 and 283; s1, s2 and s4 bit for bit as before), against 71f7dff in one
run (the machine under load 7-16, core 7, R 4.2 with Debian's OpenBLAS preloaded; 5 rounds of 3
fits, medians and ranges, seconds):
    design  glmmTMB              call  71f7dff              after
    s5      2.208 (1.092-4.019)  Wald  0.379 (0.208-0.718)  0.238 (0.130-0.526), 9.3x
                                 rx    0.380 (0.170-0.883)  0.110 (0.076-0.280), 20.0x
    s6      3.339 (1.957-5.472)  Wald  0.949 (0.371-1.434)  0.289 (0.229-0.989), 11.5x
                                 rx    0.667 (0.353-1.338)  0.201 (0.135-0.408), 16.6x
    s1      1.631 (0.752-3.038)  Wald  1.006 (0.262-1.324)  0.938 (0.284-1.637)
    s2      3.192 (1.650-7.913)  Wald  1.240 (0.484-2.605)  1.207 (0.448-2.527)
  (s1 and s2 run the same code and evaluations before and after; their spread is the load's.)
  Log-likelihoods as before to the digits shown; s5's and s6's standard errors still within
  1e-5 of glmmTMB's exact Hessian (tests/python/test_glmm_standard_errors.py).
The whole tree after that round (the gradient search, the block rank questions of the tables, the
far-scale and separated-group checks) against 528d214 in one run (load 5-8;
core 7, R 4.2 with Debian's OpenBLAS preloaded, one
thread; 5 rounds of 1 fit, medians and ranges, seconds; ratio glmmTMB / engine):
    design  glmmTMB                 call     528d214                       after
    s1      1.150 (0.859-1.189)     Wald     0.486 (0.458-0.530), 2.37x    0.413 (0.307-0.547), 2.79x
                                    default  0.664 (0.640-0.719), 1.73x    0.652 (0.566-0.812), 1.76x
    s2      2.072 (1.802-2.810)     Wald     0.717 (0.677-0.727), 2.89x    0.676 (0.539-0.849), 3.07x
                                    default  1.093 (1.058-1.229), 1.90x    1.079 (0.716-1.433), 1.92x
    s4      15.348 (14.562-20.528)  Wald     5.254 (3.973-5.405), 2.92x    6.060 (5.022-6.892), 2.53x
                                    default  6.602 (6.106-8.212), 2.32x    6.343 (5.866-8.144), 2.42x
    s5      1.351 (1.249-2.061)     Wald     1.797 (1.662-2.239), 0.75x    0.203 (0.153-0.228), 6.65x
                                    default  1.929 (1.880-2.693), 0.70x    0.354 (0.321-0.417), 3.82x
    s6      1.618 (1.566-2.443)     Wald     1.395 (1.319-1.846), 1.16x    0.313 (0.268-0.333), 5.17x
                                    default  1.604 (1.436-2.121), 1.01x    0.541 (0.528-0.584), 2.99x
  s4's Wald call, timed again alone with the three builds interleaved (5 rounds, core 7):
  528d214 6.328 (5.785-6.592), 71f7dff 5.433 (4.963-5.771), after 5.622 (5.238-6.137); s4 runs the
  same code and evaluations as at 71f7dff. Log-likelihoods equal to the digits shown (s5
  -2848.76696864 against glmmTMB's -2848.76696865, s6 -2140.30214952 against -2140.30214953).
The Python call runs on the machine's own vector routes (the narrow ones are timed by
bench/glmm_packed_bench.cpp with VELTRA_BENCH_ROUTES=narrow).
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


def design(seed, n, la, lb, sa, sb):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, la, n)
    b = rng.integers(0, lb, n)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    eta = 0.5 + 0.3 * x - 0.2 * z + rng.normal(0, sa, la)[a] + rng.normal(0, sb, lb)[b]
    return dict(a=a, b=b, x=x, z=z, y=rng.poisson(np.exp(eta)))


def design3(seed, n, la, lb, lc):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, la, n)
    b = rng.integers(0, lb, n)
    c = rng.integers(0, lc, n)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    eta = (0.3 + 0.3 * x - 0.2 * z + rng.normal(0, 1.1, la)[a] + rng.normal(0, 0.25, lb)[b]
           + rng.normal(0, 0.15, lb)[b] * x + rng.normal(0, 0.3, lc)[c])
    return dict(a=a, b=b, c=c, x=x, z=z, y=rng.poisson(np.exp(eta)))


def balanced(rng, n, levels):
    return rng.permutation(np.arange(n) % levels)


def design_slopes(seed, n, la, lb, b0, sa, sb, sbx, sax):
    """Every level on n // L or n // L + 1 rows; a three-level factor f in the fixed part."""
    rng = np.random.default_rng(seed)
    a = balanced(rng, n, la)
    b = balanced(rng, n, lb)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    f = rng.integers(0, 3, n)
    eta = (b0 + 0.3 * x - 0.2 * z + np.array([0, 0.3, -0.2])[f] + rng.normal(0, sa, la)[a]
           + rng.normal(0, sb, lb)[b] + rng.normal(0, sbx, lb)[b] * x + rng.normal(0, sax, la)[a] * x)
    return dict(a=a, b=b, f=f, x=x, z=z, y=rng.poisson(np.exp(eta)))


DESIGNS = {
    "s1": ("y ~ x + z + (1|a) + (1|b)", lambda: design(1, 1200, 600, 450, 0.4, 0.3)),
    "s2": ("y ~ x + z + (1|a) + (1|b)", lambda: design(2, 2500, 850, 420, 0.8, 0.9)),
    "s4": ("y ~ x + z + (1|a) + (1 + x|b) + (1|c)", lambda: design3(4, 3800, 1260, 490, 17)),
    "s5": ("y ~ x + z + f + (1|a) + (1 + x|b)",
           lambda: design_slopes(5, 1130, 230, 328, 0.9, 0.7, 0.8, 0.45, 0.0)),
    "s6": ("y ~ x + z + f + (1 + x|a) + (1 + x|b)",
           lambda: design_slopes(6, 680, 140, 260, 1.9, 0.1, 0.75, 0.4, 0.3)),
    # s5's generator with 330 levels of b, and two more of the kind (one or two slopes).
    "s5b330": ("y ~ x + z + f + (1|a) + (1 + x|b)",
               lambda: design_slopes(5, 1130, 230, 330, 0.9, 0.7, 0.8, 0.45, 0.0)),
    "s7": ("y ~ x + z + f + (1 + x|a) + (1 + x|b)",
           lambda: design_slopes(7, 1000, 200, 250, 1.2, 0.5, 0.6, 0.3, 0.3)),
    "s8": ("y ~ x + z + f + (1|a) + (1 + x|b)",
           lambda: design_slopes(8, 800, 160, 200, 1.5, 0.4, 0.7, 0.4, 0.0)),
}
CALLS = {"wald": ("hessian", "Wald"), "auto": ("hessian", "auto"), "rx": ("rx", "Wald")}

R_SCRIPT = r"""
suppressPackageStartupMessages(library(glmmTMB))
args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[1])
for (k in seq(2, length(args), by = 2)) {
  d <- read.csv(args[k])
  for (f in intersect(c("a", "b", "c", "f"), names(d))) d[[f]] <- factor(d[[f]])
  form <- as.formula(args[k + 1])
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    m <- glmmTMB(form, data = d, family = poisson())
    cat(sprintf("%s %.6f %.9f\n", basename(args[k]), proc.time()[["elapsed"]] - t0,
                as.numeric(logLik(m))))
  }
}
"""


def engine_args(formula, d, wald_se, anova):
    num = {k: d[k].astype(float).tolist() for k in ("x", "z", "y")}
    fac = {}
    for k in ("a", "b", "c", "f"):
        if k in d:
            # The levels that occur, as R's factor() keeps them.
            levels, codes = np.unique(d[k], return_inverse=True)
            fac[k] = ([f"{k}{v}" for v in levels], codes.tolist())
    return dict(formula=formula, numeric_columns=num, factor_columns=fac, family="poisson",
                link="log", wald_se=wald_se, nagq=1, dispersion=None, weights=None, offset=None,
                warm_start=None, satterthwaite=False, reml=None, anova_test=anova)


def worker(names, calls, reps):
    """Times the engine that `veltra` resolves to in this process; prints JSON on stdout."""
    from veltra import _native
    out = {}
    for name in names:
        for c in calls:
            a = engine_args(DESIGNS[name][0], DESIGNS[name][1](), *CALLS[c])
            _native.fit(**a)  # warm-up: first-call costs out of the timings
            times = []
            for _ in range(reps):
                t0 = time.perf_counter()
                r = _native.fit(**a)
                times.append(time.perf_counter() - t0)
            out[f"{name} {c}"] = {"times": times, "loglik": r["loglik"],
                                  "se": list(r.get("se", []) or [])}
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="*", help="builds: folders that hold a `veltra` package")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--calls", default="wald")
    ap.add_argument("--designs", default="s1,s2,s4")
    ap.add_argument("--preload", default="")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    opt = ap.parse_args()
    names = opt.designs.split(",")
    calls = opt.calls.split(",")
    if opt.worker:
        worker(names, calls, opt.reps)
        return
    builds = opt.dirs or [""]
    folder = tempfile.mkdtemp(prefix="crossed_few_rows_")
    paths = {}
    for name in names:
        d = DESIGNS[name][1]()
        paths[name] = os.path.join(folder, name + ".csv")
        with open(paths[name], "w", newline="") as f:
            w = csv.writer(f)
            keys = list(d)
            w.writerow(keys)
            for row in zip(*(d[k] for k in keys)):
                w.writerow([repr(float(v)) if k in ("x", "z") else int(v) for k, v in zip(keys, row)])
    script = os.path.join(folder, "tmb.R")
    with open(script, "w") as f:
        f.write(R_SCRIPT)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    renv = dict(env, **({"LD_PRELOAD": opt.preload} if opt.preload else {}))
    pin = ["taskset", "-c", str(opt.core)]
    r_cmd = pin + ["Rscript", script, str(opt.reps)]
    for name in names:
        r_cmd += [paths[name], DESIGNS[name][0]]

    tmb = {n: [] for n in names}
    tmb_ll = {}
    eng = {(b, n, c): [] for b in builds for n in names for c in calls}
    eng_ll = {}

    def run_r():
        out = subprocess.run(r_cmd, env=renv, capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            file, sec, ll = line.split()
            name = file[:-4]
            tmb[name].append(float(sec))
            tmb_ll[name] = float(ll)

    def run_engine(b):
        e = dict(env, PYTHONPATH=os.path.abspath(b)) if b else env
        cmd = pin + [sys.executable, os.path.abspath(__file__), "--worker", "--designs",
                     ",".join(names), "--calls", ",".join(calls), "--reps", str(opt.reps)]
        out = subprocess.run(cmd, env=e, capture_output=True, text=True, check=True).stdout
        for key, v in json.loads(out).items():
            name, c = key.split()
            eng[(b, name, c)].extend(v["times"])
            eng_ll[(b, name, c)] = v["loglik"]

    parts = [run_r] + [lambda b=b: run_engine(b) for b in builds]
    for rnd in range(opt.rounds):
        k = rnd % len(parts)
        for part in parts[k:] + parts[:k]:
            part()
        print(f"round {rnd + 1}/{opt.rounds} done", file=sys.stderr, flush=True)

    label = {b: (os.path.basename(os.path.normpath(b)) if b else "engine") for b in builds}
    print(f"core {opt.core}, {opt.rounds} rounds x {opt.reps} fits, engine on the machine's routes, "
          f"R BLAS preload: {opt.preload or 'none'}; seconds, medians (ranges)")
    for name in names:
        t = statistics.median(tmb[name])
        print(f"{name}: glmmTMB {t:.3f} ({min(tmb[name]):.3f}-{max(tmb[name]):.3f}) "
              f"loglik {tmb_ll[name]:.8f}")
        for c in calls:
            for b in builds:
                v = eng[(b, name, c)]
                e = statistics.median(v)
                print(f"    {label[b]:>22s} {c:5s} {e:.3f} ({min(v):.3f}-{max(v):.3f})  "
                      f"loglik {eng_ll[(b, name, c)]:.8f}  glmmTMB/engine {t / e:.2f}x")


if __name__ == "__main__":
    main()
