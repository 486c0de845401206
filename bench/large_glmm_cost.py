"""What large GLMMs cost: three and four groupings with a random slope at 20,000-100,000 rows
(Poisson, binomial, negative binomial), and crossed random slopes with thousands of levels, for
two builds interleaved on one core and against glmmTMB's fit with its covariance.

Designs (name: formula, generator):
    p20, p50, p100   y ~ x + z + f + (1 | no/ni) + (1 | b) + (1 + x | c), Poisson, 20,000,
                     50,000, 100,000 rows (40 x 6 nested levels, 115 and 35 crossed)
    b20, b50, b100   the same linear predictor, binomial (logit) with one trial a row
    n20, n50, n100   the same, negative binomial (shape 2)
    x2               y ~ x + z + (1 + x | a) + (1 + z | b), Poisson, 10,000 rows, 1,900 x 1,450
                     levels
    x2b              the same, binomial (logit), 20,000 rows, 2,132 x 1,923 levels
    s5, s6           the crossed designs with random slopes of bench/crossed_few_rows_vs_r.py
                     (1,130 rows, 230 x 328 levels; 680 rows, 140 x 260 levels)
    cx, va           the crossed GLMM anchors of bench/anchor_fits_vs_r.py: the seeded crossed
                     Poisson set y ~ x + (1 | g) + (1 | h) (5,000 rows, 520 x 560 levels) and
                     lme4's VerbAgg, r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item),
                     binomial (7,584 rows, 316 x 24 levels); R writes their files (lme4 needed)
The engine's call is the Wald call (Hessian standard errors, Wald table); glmmTMB's is its fit
and vcov() (R single-threaded, OPENBLAS_NUM_THREADS=1). A design is timed once a process,
except s5, s6, cx and va: the median of 5, 5, 3 and 5 fits after a warm-up fit, on both sides.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, optionally followed by environment settings for its runs, PY+NAME=VALUE[+...]):
    .venv/bin/python bench/large_glmm_cost.py --designs p20,b20 --builds PY_A,PY_B
        [--labels A,B] [--rounds 3] [--core 6] [--r | --r-only] [--r-at] [--r-limit 2700]
        [--cache FILE] [--preload /path/libopenblas.so.0]
    .venv/bin/python bench/large_glmm_cost.py --table --cache FILE --designs ... [--labels A,B]
--cache keeps every build's runs (times, evaluations, log-likelihoods, the point) and glmmTMB's
figures in a JSON file (bench/large_glmm_cost.json holds the runs below), so that a later run
of one build, or of a few designs, is set beside glmmTMB's figures without running R again
(glmmTMB takes minutes to most of an hour on some of these). --r-limit stops a glmmTMB fit after
that many seconds and records the bound. --r-at evaluates glmmTMB's own Laplace objective at
the last build's point, a check of the engine's log-likelihood that needs no glmmTMB fit.
--table prints, per design, each label's median and range over its runs, evaluations/gradients,
the last label's time over the first's, glmmTMB's time over the last label's, and the
log-likelihoods: the largest relative gap between the builds' runs, glmmTMB's own optimum and
its objective at the engine's point, each minus the last label's.
R's BLAS: Debian's R links the reference BLAS, with which glmmTMB's sparse factorisations run
several times slower (the crossed anchor cx 9.9 s against 2.9 s); --preload puts OpenBLAS
(e.g. unpacked from Debian's libopenblas0-pthread) in front, one thread.

Measured (8-core Intel Xeon, AVX-512 routes, shared with other builds, load 6-17; one core;
"528d214" the tree before the gradient search on the Schur form, "before" the tree whose
gradient read the tail's inverse entry by entry and each parameter's whole row block, "after"
the gradient reading the tail's whole inverse where the clusters' lists read more of it, one
slot a parameter and no search of a cluster's list; Wald call, seconds, one interleaved run):
    design  528d214 (evaluations)   after (evaluations, gradients)   glmmTMB fit + vcov
    p20      5.18 (302)              3.10 (81, 66)                    23.9
    b20      4.57 (225)              2.48 (52, 41)                    22.5
    p50     19.54 (435)              6.35 (87, 73)                    37.9
    b50     14.93 (315)              4.67 (59, 50)                    75.3 (load 15-18)
    p100    23.08 (323)             11.92 (100, 85)                   68.6 (load 15-18)
    b100    25.70 (319)              9.18 (73, 58)                    85.7 (load 15-18)
    n20      7.5-9.3 (330)           7.6-7.7 (330: no gradient for the negative binomial)
  The log-likelihoods are the same to 1e-9 relative in every row (p20 -33562.0346045, glmmTMB
  -33562.0346046). perf on p20: samples in the gradient's own code fell from 43% of 17,039 to
  25% of 10,399 (the tail's inverse kernels 8% before and 9% after); "before" took the same
  evaluations and gradients in 3.7-5.6 s. The crossed designs of
  bench/crossed_slopes_evaluations.py keep their evaluations (s5 19, s6 23, s7 18, s8 24); rx
  call s5 0.147 -> 0.141, s6 0.232 -> 0.198, s7 0.436 -> 0.373, s8 0.056 -> 0.054 s (528d214
  0.219, 0.422, 0.648, 0.140).
  Again, three builds interleaved over three rounds on core 7 (load 6-10; medians and ranges):
  p20 528d214 6.90 (6.36-8.13), 9bf1731 (the entry-by-entry gradient) 14.94 (14.77-17.33), after
  3.61 (3.40-4.20); b20 6.01 (4.78-6.29), 10.91 (9.68-13.13), 3.16 (2.68-3.20). One more run on
  core 6 with glmmTMB on core 7 (load 6-8): p100 528d214 29.97, after 17.17, glmmTMB 73.37 (4.3x);
  b100 33.38, 10.72, glmmTMB 77.90 (7.3x).
The crossed designs with thousands of levels (x2, x2b): their tails (2,900 and 3,846 modes once
the first grouping's levels are eliminated) now take the Schur form and the gradient search,
the tail's inverse in the 8-lane kernels (linalg/spd_inverse_wide.h: 0.65 s at T = 2,900 where
the row-at-a-time form took 3.8 s). perf on x2 before: 52% in the general factor's dense
update kernel, 23% adding its supernodes' updates by index, 13% in its solves: 211 evaluations
of 3.0 factorisations each, from warm modes and with the symbolic factor built once. One run
each on core 5 (load 6-11; seconds, evaluations, gradients):
    design  528d214            after                 glmmTMB fit + vcov
    x2      69.96 (211)        30.73 (35, 19)        895.0 in the same run, 811.0 alone after
    x2b     391.6 (182)        115.1 (15, 15)
  Log-likelihoods: x2 -17814.2137009 (528d214 -17814.2137009, glmmTMB -17814.213701); x2b
  -13067.5332711366 (528d214 -13067.5332711500). In the same runs p20 and b20 kept 81 and 52
  evaluations (1.75 and 1.61 s against 528d214's 3.39 and 3.15, two rounds interleaved), and s5,
  s6 of bench/crossed_slopes_evaluations.py 19 and 23: tails of at most 400 modes take the same
  kernels as before, and tails past 1,024 the Schur form only in fits that search by gradient.
The negative binomial against glmmTMB (one run each, core 0, load 5-8; n100 three rounds
interleaved; seconds, evaluations): n20 528d214 6.13, now 5.59 (330), glmmTMB 44.64 (8.0x);
n50 19.92, 19.98 (596), glmmTMB 94.99 (4.8x); n100 31.69 (31.43-32.53), 30.82 (26.80-35.14)
(482), glmmTMB 241.13 (7.8x). Log-likelihoods equal to 1e-9 (n20 -37565.483173).

The whole-tail inverse on 4-lane vectors, in place, and the gradient's second pass. The tail's
inverse (linalg/spd_inverse_wide.h) also runs in 4-lane AVX2 tiles, bit for bit the 8-lane
result, so that AVX2 processors take the gradient on tails past 400 modes (0.59 s on 8 lanes and
0.95-1.00 s on 4 at T = 2,900; 1.76-1.80 and 2.86-2.94 s at T = 4,096, one core). It overwrites
the gathered factor and holds V'V in the scratch that held V's copy by tiles: a third less
memory at the tail (the peak below). The gradient's cross columns meet the adjoint in a second,
short pass over the rows instead of a U x P array written per slot and parameter, and clusters
meeting most of the tail read whole rows of its inverse: perf on p100 puts the gradient's own
code at 21% of the fit (32% before), about one evaluation's cost a gradient.
"4-lane" rows ran a build of this tree whose module, at load, forced the dense factor to its
4-lane route, the row update to 4 lanes and the sparse gathers to their scalar loops (what a
processor with AVX2 and no AVX-512 takes; a measurement-only switch, not in the tree, passed as
PY+NAME=1), with or without the whole-tail inverse (without it: the old road, 211 evaluations).
All other rows ran the AVX-512 routes. Core 5 (x2b core 6), load 6-8, seconds (evaluations),
peak resident size of the process:
    design  before (734b3c2)          after                     after, 4-lane    4-lane, old road
    x2      37.99 (35) 315 MB         39.27 (35) 251 MB         59.65 (35)       118.18 (211)
    x2b     77.88 (15) 524 MB         74.13 (15) 412 MB         144.52 (15)
  Log-likelihoods: x2 -17814.2137009019 in every column; x2b -13067.5332711366 before,
  -13067.5332711367 after (both routes).
Two rounds interleaved, core 5, load 6-8 (medians and ranges, seconds; evaluations):
    design  528d214                   before (734b3c2)          after
    p20      2.718 (2.652-2.784) 302   1.404 (1.401-1.407) 81    1.274 (1.232-1.316) 81
    b20      2.229 (2.185-2.273) 225   1.180 (1.113-1.248) 52    1.090 (1.085-1.095) 52
    n20      3.879 (3.769-3.989) 330   4.141 (3.941-4.341) 330   4.795 (4.771-4.820) 330
    p50     14.268 (8.925-19.611) 435  2.992 (2.763-3.221) 87    2.651 (2.496-2.805) 87
    b50     14.414 (6.826-22.001) 315  2.262 (2.115-2.410) 59    2.117 (1.955-2.279) 59
    n50     33.047 (13.37-52.72) 596  14.761 (14.27-15.25) 596  15.354 (14.15-16.56) 596
    p100    23.124 (11.33-34.92) 323   5.579 (5.569-5.590) 100   5.423 (5.201-5.646) 100
    b100    23.834 (13.78-33.89) 319   4.942 (4.683-5.201) 73    4.230 (4.151-4.309) 73
    n100    25.044 (24.14-25.95) 482  24.275 (23.23-25.32) 482  25.185 (21.79-28.58) 482
  The negative binomial designs run no changed code (their mode system is not the observed
  information, so they keep their own factor and the search without derivatives); n20 again,
  five rounds: 528d214 4.82 (4.21-5.86), before 5.05 (4.65-5.42), after 4.58 (4.20-5.59).
  Log-likelihoods equal to 3e-15 relative in every row (p100 -162958.3103906272 before,
  -162958.3103906277 after). In one run p20 1.39 -> 1.38, b20 1.12 -> 1.16, p100 5.95 -> 5.00
  (core 5, the builds back to back). glmmTMB's fit and vcov (core 6, load 7-9, one run): p100
  68.09 s (after 12.6x), b100 96.64 s (22.8x), the same log-likelihoods to 1e-9 relative.
  bench/crossed_slopes_evaluations.py keeps s5 19, s6 23,
  s7 18, s8 24, f3 29, f8 22 evaluations and every log-likelihood to the printed digits.
Every design on one core against 528d214 and glmmTMB, from bench/large_glmm_cost.json (the
table is `--table --cache bench/large_glmm_cost.json --labels 528d214,now`). "now" is 3165121.
The builds ran interleaved on core 6 in three rounds (load 3-12), the negative binomial rows
in eight more (five of n20 and n50 on core 7, four of n100 on core 6; load 3-7), all on the
AVX-512 routes; medians and ranges of the rounds, seconds; evaluations / gradients. glmmTMB
1.1.5 (TMB 1.9.2, R 4.2.2, OpenBLAS 0.3.21 preloaded, one thread): fit and vcov(), one run
(s5, s6, cx, va: the median of 5, 5, 3, 5 after a warm-up), x2b and x2 on core 7 while the
builds ran on core 6, the rest on core 6 after them. The core's ceiling in the same sitting
(the loop of dense_llt_bench's BM_FmaPeak, best of 40, three runs on core 6): 44.6-47.8 GFLOP/s
on 4 lanes, 89.4-92.2 on 8.
The glmmTMB figures of the earlier rounds above ran on R's own reference BLAS (no preload: p20
23.9 s, x2 811 s there), which is most of why the ratios below are smaller than theirs.
    design  528d214                    now                        now/528d214  glmmTMB  /now
    p20       3.090 (2.826-3.240)  302    1.421 (1.399-1.494)  81/66   0.46x     7.70   5.4x
    b20       2.615 (2.341-2.653)  225    1.417 (1.061-1.458)  52/41   0.54x     8.74   6.2x
    n20       4.818 (3.952-6.564)  330    4.648 (3.875-6.134)  330     0.96x    38.90   8.4x
    p50       8.625 (8.545-9.865)  435    2.973 (2.428-2.980)  87/73   0.34x    16.00   5.4x
    b50       7.300 (7.016-8.409)  315    2.330 (2.033-2.345)  59/50   0.32x    20.11   8.6x
    n50      16.522 (13.31-20.06)  596   17.481 (13.50-21.85)  596     1.06x    85.47   4.9x
    p100     11.844 (11.57-14.31)  323    6.909 (6.419-7.497)  100/85  0.58x    27.72   4.0x
    b100     12.702 (12.40-14.67)  319    4.947 (4.665-5.559)  73/58   0.39x    39.47   8.0x
    n100     27.207 (21.29-34.26)  482   27.707 (22.67-31.28)  482     1.02x   193.41   7.0x
    x2       73.768 (68.52-84.31)  211   35.870 (33.78-39.13)  35/19   0.49x   197.28   5.5x
    x2b     385.510 (363.6-423.2)  182   78.167 (76.61-85.54)  15/15   0.20x  1077.33  13.8x
    s5        0.938 (0.906-1.126)  150    0.086 (0.079-0.106)  19/19   0.09x     0.69   8.0x
    s6        0.786 (0.704-0.934)  283    0.119 (0.103-0.137)  23/22   0.15x     0.93   7.8x
    cx        0.300 (0.250-0.391)   58    0.212 (0.191-0.275)  14/11   0.71x     2.97  14.0x
    va        0.086 (0.077-0.093) 21/20   0.088 (0.075-0.132)  21/20   1.02x     1.44  16.3x
  Log-likelihoods: every run of both builds agrees to 1e-12 relative (x2b -13067.5332711500 at
  528d214, -13067.5332711367 now; the negative binomial rows bit for bit). glmmTMB's optimum
  lies 2e-9 to 2.3e-6 below the engine's in every row (b100 the farthest: -63652.2164016908
  against -63652.2163994207), and its own Laplace objective at the engine's point (--r-at)
  equals the engine's log-likelihood to 1.5e-7 absolute (n100; 3e-11 to 1.2e-8 elsewhere).
  The negative binomial builds run the same code (the same evaluations and log-likelihoods); the
  ratios of adjacent rounds spread from 0.68 to 1.49 (medians 0.97, 1.05, 1.04 for n20, n50,
  n100), so their medians above are level within the load's noise. va (VerbAgg, 80 ms) likewise
  (rounds 0.81, 1.02, 1.72). glmmTMB again, on core 7 alone: x2 209.6 s, p100 31.9 s, s5
  0.77 s, s6 0.87 s. Peak resident size of the process after x2b: 319 MB at 528d214, 462 MB
  now (each process ran every design before it, so the figure is the largest fit's or more).
  To run the negative binomial rows again for another build and set them beside these:
    .venv/bin/python bench/large_glmm_cost.py --designs n20,n50,n100 \
        --builds /path/old528/python,/path/new/python --labels 528d214,NEW --rounds 3 --core 6 \
        --cache bench/large_glmm_cost.json
    .venv/bin/python bench/large_glmm_cost.py --table --cache bench/large_glmm_cost.json \
        --designs n20,n50,n100 --labels 528d214,now,NEW
The negative binomial: where its time went, and what was cut. perf on n50 (main, 3165121, 596
evaluations): 76% of the fit in the covariance-only stage (493 evaluations over theta and the log
shape, the fixed effects profiled in every inner solve), 10% in the joint stage (103), 9% in the
Hessian for the standard errors; 3.7 Newton steps an evaluation, 2.0 of them factorising. The
start's shape is the GLM's without random effects (1.01, the optimum's 1.98), so the search walked
the shape too; and the profiled steps' two passes over C = A^-1 M'WX (its forming and Xa = X - M C)
read C by columns, a cache line for each of a slot's p entries (17% of the fit). Now (a) a fit
with at least 30 rows a mode starts from the shape that fits the start point's conditional means
(2.02 on n50; a shape settled at a bound keeps the GLM's), and (b) C is held by rows for those
passes, their p and the linear predictor's slot count fixed at compile time (the same sums in the
same order: the same bits). Evaluations: n20 330 -> 233, n50 596 -> 408, n100 482 -> 448; the
log-likelihoods within 1e-12 relative (n100 -182019.1455421500 -> -182019.1455423186). Poisson
and binomial fits take the same evaluations and bits (their row passes are (b)'s).
Core 5, AVX-512 routes, three rounds interleaved, load 5-10 (other builds and tests
on cores 0-3 in the first rounds; medians and ranges, seconds):
    design  528d214                  main (3165121)           after
    n20      4.418 (3.801-4.423) 330  4.361 (4.106-5.307) 330  2.861 (2.610-4.212) 233
    n50     16.190 (14.16-17.59) 596 14.912 (13.96-16.50) 596  9.878 (8.248-12.55) 408
    n100    25.982 (23.66-28.56) 482 25.972 (23.08-29.79) 482 23.036 (16.48-24.15) 448
    p20      2.719 (2.630-3.665) 302  1.742 (1.186-2.033)  81  1.466 (1.146-1.474)  81
    b20      2.364 (2.292-2.923) 225  1.251 (1.075-1.478)  52  1.108 (0.979-1.258)  52
  n100 again, three rounds interleaved alone on core 5 (load 8-10): 528d214 28.382 (26.39-31.06),
  main 29.027 (23.60-31.14), after 20.802 (17.00-24.69). The row passes are memory-bound, so the
  load of the other cores moves them: the ranges overlap in single rounds, not in the medians.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))

GEN = r"""
import os, sys
import numpy as np

def nested(n, seed, family):
    Lno, Lni, Lb, Lc = 40, 6, 115, 35
    rng = np.random.default_rng(seed)
    no = rng.integers(0, Lno, n); ni = rng.integers(0, Lni, n); b = rng.integers(0, Lb, n)
    c = rng.integers(0, Lc, n); f = rng.integers(0, 3, n)
    x = rng.normal(size=n); z = rng.normal(size=n)
    u_no = rng.normal(0, 0.4, Lno); u_ni = rng.normal(0, 0.3, (Lno, Lni)); u_b = rng.normal(0, 0.3, Lb)
    u_c = rng.normal(0, 0.3, Lc); s_c = rng.normal(0, 0.2, Lc)
    eta = (0.5 + 0.3 * x - 0.2 * z + np.array([0, 0.2, -0.1])[f] + u_no[no] + u_ni[no, ni] + u_b[b]
           + u_c[c] + s_c[c] * x)
    if family == "poisson":
        y = rng.poisson(np.exp(eta))
    elif family == "binomial":
        y = rng.binomial(1, 1 / (1 + np.exp(-(eta - 0.5))))
    else:
        mu = np.exp(eta); y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu))
    num = {"y": y.astype(float).tolist(), "x": x.tolist(), "z": z.tolist()}
    fac = {"no": ([f"o{i}" for i in range(Lno)], no.tolist()), "ni": ([f"i{i}" for i in range(Lni)], ni.tolist()),
           "b": ([f"b{i}" for i in range(Lb)], b.tolist()), "c": ([f"c{i}" for i in range(Lc)], c.tolist()),
           "f": (["f0", "f1", "f2"], f.tolist())}
    return "y ~ x + z + f + (1 | no/ni) + (1 | b) + (1 + x | c)", num, fac

def crossed(n, La, Lb, seed, family):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, La, n); b = rng.integers(0, Lb, n); x = rng.normal(size=n); z = rng.normal(size=n)
    ca = np.array([[0.36, 0.054], [0.054, 0.09]]); cb = np.array([[0.25, 0.0375], [0.0375, 0.0625]])
    ua = rng.multivariate_normal([0, 0], ca, La); ub = rng.multivariate_normal([0, 0], cb, Lb)
    eta = 0.3 + 0.4 * x - 0.3 * z + ua[a, 0] + ua[a, 1] * x + ub[b, 0] + ub[b, 1] * z
    if family == "poisson":
        y = rng.poisson(np.exp(eta))
    else:
        y = rng.binomial(1, 1 / (1 + np.exp(-eta)))
    return ("y ~ x + z + (1 + x | a) + (1 + z | b)",
            {"y": y.astype(float).tolist(), "x": x.tolist(), "z": z.tolist()},
            {"a": ([f"a{i}" for i in range(La)], a.tolist()), "b": ([f"b{i}" for i in range(Lb)], b.tolist())})

def few_rows(name):
    # s5 and s6 of bench/crossed_few_rows_vs_r.py, with its factor labels.
    sys.path.insert(0, BENCH)
    from crossed_few_rows_vs_r import DESIGNS as FEW
    formula, make = FEW[name]
    d = make()
    num = {k: d[k].astype(float).tolist() for k in ("y", "x", "z")}
    fac = {}
    for k in ("a", "b", "f"):
        levels, codes = np.unique(d[k], return_inverse=True)
        fac[k] = ([f"{k}{v}" for v in levels], codes.tolist())
    return formula, num, fac

def read_csv(name):
    import csv
    with open(os.path.join(os.environ["LARGE_GLMM_DATA"], name + ".csv")) as fh:
        rows = list(csv.DictReader(fh))
    return {k: [r[k] for r in rows] for k in rows[0]}

def factor(values):
    levels = sorted(set(values), key=lambda v: (len(v), v) if v.lstrip("-").isdigit() else (0, v))
    index = {v: i for i, v in enumerate(levels)}
    return (levels, [index[v] for v in values])

def anchor(name):
    # The crossed GLMM anchors of bench/anchor_fits_vs_r.py, from the files R exports.
    if name == "cx":
        d = read_csv("crossed")
        return ("y ~ x + (1 | g) + (1 | h)",
                {"y": [float(v) for v in d["y"]], "x": [float(v) for v in d["x"]]},
                {"g": factor(d["g"]), "h": factor(d["h"])})
    d = read_csv("verbagg")
    return ("r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)",
            {"r2": [1.0 if v == "Y" else 0.0 for v in d["r2"]],
             "Anger": [float(v) for v in d["Anger"]]},
            {k: factor(d[k]) for k in ("Gender", "btype", "situ", "id", "item")})

FAMILY = {"p": ("poisson", "log"), "b": ("binomial", "logit"), "n": ("negativebinomial", "log")}
# Fits that take well under a second are timed as the median of several after a warm-up.
REPS = {"s5": 5, "s6": 5, "cx": 3, "va": 5}

def design(name):
    if name == "x2":
        return crossed(10000, 1900, 1450, 11, "poisson") + (("poisson", "log"),)
    if name == "x2b":
        return crossed(20000, 2132, 1923, 11, "binomial") + (("binomial", "logit"),)
    if name in ("s5", "s6"):
        return few_rows(name) + (("poisson", "log"),)
    if name == "cx":
        return anchor(name) + (("poisson", "log"),)
    if name == "va":
        return anchor(name) + (("binomial", "logit"),)
    fam = FAMILY[name[0]]
    return nested(int(name[1:]) * 1000, 7, fam[0]) + (fam,)
""".replace("BENCH)", repr(BENCH) + ")")

CHILD = GEN + r"""
import json, resource, sys, time
from veltra import _native
out = {}
for name in sys.argv[1].split(","):
    formula, num, fac, (family, link) = design(name)
    call = lambda: _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, None,
                               None, False, None, anova_test="Wald")
    reps = REPS.get(name, 1)
    if reps > 1:
        call()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        r = call()
        times.append(time.perf_counter() - t0)
    # The process's peak resident size so far (MB), which covers the designs before this one.
    point = {"beta": r["beta"], "varcorr": r["varcorr"], "groups": [g for g, _ in r["re_groups"]]}
    if family == "negativebinomial":
        point["shape"] = r["dispersion"]
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    out[name] = [sorted(times)[len(times) // 2], r["n_eval"], r["loglik"], rss, r.get("n_grad"),
                 point]
print(json.dumps(out))
"""

EXPORT_R = r"""
suppressPackageStartupMessages(library(lme4))
dir <- commandArgs(trailingOnly = TRUE)[1]
write.csv(VerbAgg[, c("r2", "Anger", "Gender", "btype", "situ", "id", "item")],
          file.path(dir, "verbagg.csv"), row.names = FALSE)
set.seed(3)
n <- 5000; g <- sample.int(520, n, replace = TRUE) - 1L
h <- sample.int(560, n, replace = TRUE) - 1L
x <- rnorm(n)
y <- rpois(n, exp(0.3 + 0.4 * x + rnorm(520, sd = 0.5)[g + 1] + rnorm(560, sd = 0.4)[h + 1]))
write.csv(data.frame(y = y, x = x, g = g, h = h), file.path(dir, "crossed.csv"), row.names = FALSE)
"""

R_FIT = r"""
suppressMessages(library(glmmTMB))
args <- commandArgs(TRUE)
d <- read.csv(args[1])
for (v in strsplit(args[4], ",")[[1]]) d[[v]] <- factor(d[[v]])
fam <- switch(args[3], poisson = poisson(), binomial = binomial(), negativebinomial = nbinom2())
reps <- as.integer(args[5])
fit <- function() { m <- glmmTMB(as.formula(args[2]), data = d, family = fam); v <- vcov(m); m }
if (reps > 1) invisible(fit())
times <- numeric(0)
for (r in seq_len(reps)) {
  t0 <- proc.time()[["elapsed"]]
  m <- fit()
  times <- c(times, proc.time()[["elapsed"]] - t0)
}
o <- m$fit
cat(sprintf("%.4f %.10f %d %d %d %d %s\n", median(times), as.numeric(logLik(m)), o$convergence,
            o$iterations, o$evaluations[["function"]], o$evaluations[["gradient"]],
            isTRUE(m$sdr$pdHess)))
"""

# glmmTMB's Laplace log-likelihood at a given point: its own objective function, evaluated once.
R_AT = r"""
suppressMessages({library(glmmTMB); library(jsonlite)})
args <- commandArgs(TRUE)
d <- read.csv(args[1])
for (v in strsplit(args[4], ",")[[1]]) d[[v]] <- factor(d[[v]])
fam <- switch(args[3], poisson = poisson(), binomial = binomial(), negativebinomial = nbinom2())
pt <- fromJSON(args[5], simplifyVector = FALSE)
s <- glmmTMB(as.formula(args[2]), data = d, family = fam, doFit = FALSE)
obj <- with(s, TMB::MakeADFun(data.tmb, parameters, map = mapArg, random = randomArg,
                              profile = NULL, silent = TRUE, DLL = "glmmTMB"))
par <- obj$par
th <- c()
# glmmTMB's terms in its order, each matched to the engine's by its grouping (a nesting's
# factors in either order).
key <- function(g) paste(sort(strsplit(g, ":")[[1]]), collapse = ":")
mine <- vapply(unlist(pt$groups), key, "")
theirs <- vapply(sub("^.*\\| *", "", names(s$condReStruc)), key, "")
# A term's variances and covariance as (var1, cov, var2), or its one variance; glmmTMB takes the
# log standard deviations and, for two terms, t with correlation t / sqrt(1 + t^2).
for (g in pt$varcorr[match(theirs, mine)]) {
  g <- unlist(g)
  if (length(g) == 1) th <- c(th, 0.5 * log(g)) else {
    s1 <- sqrt(g[1]); s2 <- sqrt(g[3]); rho <- g[2] / (s1 * s2)
    th <- c(th, log(s1), log(s2), rho / sqrt(1 - rho^2))
  }
}
par[names(par) == "beta"] <- unlist(pt$beta)
par[names(par) == "theta"] <- th
if (!is.null(pt$shape)) par[names(par) == "betad"] <- log(pt$shape)
cat(sprintf("%.10f\n", -obj$fn(par)))
"""


def export_anchors(folder):
    """Writes the crossed anchors' data (R's VerbAgg and the seeded crossed Poisson set)."""
    if all(os.path.exists(os.path.join(folder, f + ".csv")) for f in ("crossed", "verbagg")):
        return
    script = os.path.join(folder, "export.R")
    with open(script, "w") as fh:
        fh.write(EXPORT_R)
    subprocess.run(["Rscript", script, folder], check=True)


def write_design(name, folder):
    """The design's rows as R reads them, at full precision; returns its formula, family, factor
    names and the path of the file."""
    ns = {}
    exec(GEN, ns)
    formula, num, fac, (family, _) = ns["design"](name)
    csv = os.path.join(folder, name + ".csv")
    cols = dict(num)
    for k, (labels, codes) in fac.items():
        cols[k] = [labels[c] for c in codes]
    keys = list(cols)
    with open(csv, "w") as fh:
        fh.write(",".join(keys) + "\n")
        for i in range(len(cols[keys[0]])):
            fh.write(",".join(repr(cols[k][i]) if k in num else str(cols[k][i]) for k in keys)
                     + "\n")
    return formula, family, ",".join(fac), csv


def r_env(preload):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if preload:
        env["LD_PRELOAD"] = preload
    return env


def tmb_at(name, point, core, preload=""):
    """glmmTMB's log-likelihood at the engine's point (its beta, variances and NB shape)."""
    with tempfile.TemporaryDirectory() as tmp:
        formula, family, factors, csv = write_design(name, tmp)
        script = os.path.join(tmp, "at.R")
        with open(script, "w") as fh:
            fh.write(R_AT)
        pt = os.path.join(tmp, "point.json")
        with open(pt, "w") as fh:
            json.dump(point, fh)
        out = subprocess.run(["taskset", "-c", core, "Rscript", script, csv, formula, family,
                              factors, pt], capture_output=True, text=True, check=True,
                             env=r_env(preload))
        return float(out.stdout.split()[-1])


def tmb_run(name, core, limit, preload=""):
    """glmmTMB's fit and vcov() on `name`, pinned to `core`, stopped after `limit` seconds: a dict
    of its time, log-likelihood and optimiser counts, or {"timeout": limit}."""
    ns = {}
    exec(GEN, ns)
    reps = ns["REPS"].get(name, 1)
    with tempfile.TemporaryDirectory() as tmp:
        formula, family, factors, csv = write_design(name, tmp)
        script = os.path.join(tmp, "fit.R")
        with open(script, "w") as fh:
            fh.write(R_FIT)
        env = r_env(preload)
        cmd = ["taskset", "-c", core, "Rscript", script, csv, formula, family, factors, str(reps)]
        t0 = time.time()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, start_new_session=True)
        try:
            out, err = p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return {"timeout": limit, "wall": time.time() - t0}
        if p.returncode != 0:
            raise RuntimeError(f"glmmTMB on {name} failed:\n{err}")
        t, ll, conv, it, fev, gev, pd = out.split()
        return {"time": float(t), "loglik": float(ll), "conv": int(conv), "iter": int(it),
                "fev": int(fev), "gev": int(gev), "pdHess": pd == "TRUE", "reps": reps}


def load(path):
    if path and os.path.exists(path):
        with open(path) as fh:
            return json.load(fh)
    return {}


def store(path, key, value):
    """Merges value under key into the JSON file at path (re-read first: runs may share it)."""
    data = load(path)
    data[key] = value
    with open(path, "w") as fh:
        json.dump(data, fh, indent=1, sort_keys=True)
        fh.write("\n")


def table(cache, names, labels):
    """The results file's figures per design: each build's median and range over its runs,
    evaluations and gradients, log-likelihood; the last build over the first; glmmTMB's time,
    over the last build, and its log-likelihood against the last build's (its own optimum, and at
    the engine's point where that was evaluated)."""
    data = load(cache)
    runs = data.get("runs", [])
    labels = labels or list(dict.fromkeys(r["label"] for r in runs))
    head = f"{'design':6s}"
    for lab in labels:
        head += f" | {lab + ' s (range)':>24s} {'evals':>9s}"
    head += f" | {labels[-1] + '/' + labels[0]:>12s} | {'glmmTMB s':>10s} {'/' + labels[-1]:>8s}"
    head += " | log-likelihood (builds' largest relative gap; glmmTMB's own and at the point)"
    print(head)
    for name in names:
        line = f"{name:6s}"
        med, ll = {}, {}
        for lab in labels:
            fits = [r["fits"][name] for r in runs if r["label"] == lab and name in r["fits"]]
            if not fits:
                line += f" | {'':>24s} {'':>9s}"
                continue
            ts = sorted(f[0] for f in fits)
            med[lab] = statistics.median(ts)
            ll[lab] = [f[2] for f in fits]
            ev = f"{fits[0][1]}" + (f"/{fits[0][4]}" if len(fits[0]) > 4 and fits[0][4] else "")
            line += f" | {med[lab]:7.3f} ({ts[0]:.3f}-{ts[-1]:.3f}) {ev:>9s}"
        first, last = labels[0], labels[-1]
        line += (f" | {med[last] / med[first]:11.2f}x" if first in med and last in med
                 else f" | {'':>12s}")
        t = data.get("glmmTMB:" + name)
        if t and "timeout" in t:
            line += f" | {'>' + format(t['timeout'], '.0f'):>10s}"
            if last in med:
                line += f" {'>' + format(t['timeout'] / med[last], '.1f') + 'x':>8s}"
        elif t:
            line += f" | {t['time']:10.2f}"
            line += f" {t['time'] / med[last]:7.1f}x" if last in med else ""
        else:
            line += f" | {'':>10s} {'':>8s}"
        if last in ll:
            ref = ll[last][0]
            gap = max(abs(v - ref) / abs(ref) for vs in ll.values() for v in vs)
            line += f" | {ref:.8f} ({gap:.0e})"
            if t and "loglik" in t:
                line += f"; glmmTMB {t['loglik'] - ref:+.1e}"
            at = data.get("glmmTMB_at:" + name)
            if at is not None:
                line += f", at the point {at - ref:+.1e}"
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--designs", default="p20,b20,n20")
    ap.add_argument("--builds", default=sys.executable)
    ap.add_argument("--labels", default="", help="names of the builds in the results (default: "
                    "their interpreters' paths)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", default="6")
    ap.add_argument("--r", action="store_true",
                    help="run glmmTMB on the designs (after the builds)")
    ap.add_argument("--r-only", action="store_true", help="run glmmTMB only")
    ap.add_argument("--r-at", action="store_true", help="evaluate glmmTMB's log-likelihood at the "
                    "last build's point (from this run or the results file)")
    ap.add_argument("--r-limit", type=float, default=2700.0, help="seconds a glmmTMB fit may take")
    ap.add_argument("--cache", default="", help="JSON file of results: each build's runs and "
                    "glmmTMB's figures are added to it; glmmTMB's are read from it when not run")
    ap.add_argument("--table", action="store_true", help="print the table of the results file "
                    "for --designs and --labels, running nothing")
    ap.add_argument("--preload", default="", help="a BLAS library for R (LD_PRELOAD), e.g. "
                    "OpenBLAS's libopenblas.so.0 when R links the reference BLAS")
    ap.add_argument("--data", default="", help="folder for the anchors' data files")
    a = ap.parse_args()
    names = a.designs.split(",")
    if a.table:
        table(a.cache, names, a.labels.split(",") if a.labels else None)
        return
    data = a.data or tempfile.mkdtemp(prefix="large_glmm_")
    os.makedirs(data, exist_ok=True)
    os.environ["LARGE_GLMM_DATA"] = os.path.abspath(data)
    if any(n in ("cx", "va") for n in names):
        export_anchors(data)
    builds = [] if a.r_only else a.builds.split(",")
    labels = dict(zip(builds, a.labels.split(","))) if a.labels else {b: b for b in builds}
    res = {b: [] for b in builds}
    for _ in range(a.rounds if builds else 0):
        for build in builds:
            # A build may carry environment settings: PY+NAME=VALUE[+NAME=VALUE...].
            py, *sets = build.split("+")
            env = dict(os.environ, **dict(kv.split("=", 1) for kv in sets))
            out = subprocess.run(["taskset", "-c", a.core, py, "-c", CHILD, a.designs],
                                 capture_output=True, text=True, check=True, cwd="/tmp", env=env)
            res[build].append(json.loads(out.stdout))
            if a.cache:
                store(a.cache, "runs", load(a.cache).get("runs", []) + [
                    {"label": labels[build], "core": a.core,
                     "at": time.strftime("%Y-%m-%d %H:%M"), "load": os.getloadavg()[0],
                     "fits": res[build][-1]}])
    rt = {}
    for name in names:
        if a.r or a.r_only:
            rt[name] = tmb_run(name, a.core, a.r_limit, a.preload)
            rt[name].update(core=a.core, at=time.strftime("%Y-%m-%d %H:%M"),
                            blas=os.path.basename(a.preload) if a.preload else "R's own")
            if a.cache:
                store(a.cache, "glmmTMB:" + name, rt[name])
        elif a.cache and ("glmmTMB:" + name) in load(a.cache):
            rt[name] = load(a.cache)["glmmTMB:" + name]
        if a.r_at:
            if builds:
                point = res[builds[-1]][-1][name][5]
            else:
                point = [r for r in load(a.cache)["runs"] if name in r["fits"]][-1]["fits"][name][5]
            at = tmb_at(name, point, a.core, a.preload)
            if a.cache:
                store(a.cache, "glmmTMB_at:" + name, at)
            print(f"{name}: glmmTMB's log-likelihood at the engine's point {at:.10f}", flush=True)
    for name in names:
        line = f"{name:5s}"
        med = None
        for py in builds:
            ts = sorted(r[name][0] for r in res[py])
            ev, ll, rss = res[py][0][name][1], res[py][0][name][2], res[py][0][name][3]
            med = statistics.median(ts)
            line += (f"  | {med:7.3f} ({ts[0]:.3f}-{ts[-1]:.3f}) n_eval {ev:4d}"
                     f" ll {ll:.10f} peak {rss:.0f} MB")
        if name in rt:
            t = rt[name]
            if "timeout" in t:
                line += f"  | glmmTMB > {t['timeout']:.0f} s (stopped)"
            else:
                line += f"  | glmmTMB {t['time']:.3f} ll {t['loglik']:.8f} conv {t['conv']}"
                if med:
                    line += f" ({t['time'] / med:.1f}x)"
        print(line, flush=True)


if __name__ == "__main__":
    main()
