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
The engine's call is the Wald call (Hessian standard errors, Wald table); glmmTMB's is its fit
and vcov() (R single-threaded, OPENBLAS_NUM_THREADS=1), one run each.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`, optionally followed by environment settings for its runs, PY+NAME=VALUE[+...]):
    .venv/bin/python bench/large_glmm_cost.py --designs p20,b20 --builds PY_A,PY_B [--rounds 3]
        [--core 6] [--r]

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
Core 5, AVX-512 routes, three rounds interleaved, load 5-10 (two other helpers' builds and tests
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
import statistics
import subprocess
import sys
import tempfile

GEN = r"""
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

FAMILY = {"p": ("poisson", "log"), "b": ("binomial", "logit"), "n": ("negativebinomial", "log")}

def design(name):
    if name == "x2":
        return crossed(10000, 1900, 1450, 11, "poisson") + (("poisson", "log"),)
    if name == "x2b":
        return crossed(20000, 2132, 1923, 11, "binomial") + (("binomial", "logit"),)
    fam = FAMILY[name[0]]
    return nested(int(name[1:]) * 1000, 7, fam[0]) + (fam,)
"""

CHILD = GEN + r"""
import json, resource, sys, time
from veltra import _native
out = {}
for name in sys.argv[1].split(","):
    formula, num, fac, (family, link) = design(name)
    t0 = time.perf_counter()
    r = _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, None, None, False, None,
                    anova_test="Wald")
    # The process's peak resident size so far (MB), which covers the designs before this one.
    out[name] = [time.perf_counter() - t0, r["n_eval"], r["loglik"],
                 resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0]
print(json.dumps(out))
"""

R_FIT = r"""
suppressMessages(library(glmmTMB))
args <- commandArgs(TRUE)
d <- read.csv(args[1])
for (v in c("no", "ni", "b", "c", "f", "a")) if (v %in% names(d)) d[[v]] <- factor(d[[v]])
fam <- switch(args[3], poisson = poisson(), binomial = binomial(), negativebinomial = nbinom2())
t0 <- proc.time()[["elapsed"]]
m <- glmmTMB(as.formula(args[2]), data = d, family = fam)
v <- vcov(m)
t1 <- proc.time()[["elapsed"]]
cat(sprintf("%.4f %.8f\n", t1 - t0, as.numeric(logLik(m))))
"""


def r_time(name, core):
    ns = {}
    exec(GEN, ns)
    formula, num, fac, (family, _) = ns["design"](name)
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "d.csv")
        cols = dict(num)
        for k, (labels, codes) in fac.items():
            cols[k] = [labels[c] for c in codes]
        keys = list(cols)
        with open(csv, "w") as fh:
            fh.write(",".join(keys) + "\n")
            for i in range(len(cols["y"])):
                fh.write(",".join(str(cols[k][i]) for k in keys) + "\n")
        script = os.path.join(tmp, "fit.R")
        with open(script, "w") as fh:
            fh.write(R_FIT)
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run(["taskset", "-c", core, "Rscript", script, csv, formula, family],
                             capture_output=True, text=True, env=env, check=True)
        t, ll = out.stdout.split()
        return float(t), float(ll)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--designs", default="p20,b20,n20")
    ap.add_argument("--builds", default=sys.executable)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", default="6")
    ap.add_argument("--r", action="store_true")
    a = ap.parse_args()
    builds = a.builds.split(",")
    res = {b: [] for b in builds}
    for _ in range(a.rounds):
        for build in builds:
            # A build may carry environment settings: PY+NAME=VALUE[+NAME=VALUE...].
            py, *sets = build.split("+")
            env = dict(os.environ, **dict(kv.split("=", 1) for kv in sets))
            out = subprocess.run(["taskset", "-c", a.core, py, "-c", CHILD, a.designs],
                                 capture_output=True, text=True, check=True, cwd="/tmp", env=env)
            res[build].append(json.loads(out.stdout))
    rt = {name: r_time(name, a.core) for name in a.designs.split(",")} if a.r else {}
    for name in a.designs.split(","):
        line = f"{name:5s}"
        for py in builds:
            ts = sorted(r[name][0] for r in res[py])
            ev, ll, rss = res[py][0][name][1], res[py][0][name][2], res[py][0][name][3]
            line += (f"  | {statistics.median(ts):7.3f} ({ts[0]:.3f}-{ts[-1]:.3f}) n_eval {ev:4d}"
                     f" ll {ll:.10f} peak {rss:.0f} MB")
        if name in rt:
            line += f"  | glmmTMB {rt[name][0]:.3f} ll {rt[name][1]:.6f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
