#!/usr/bin/env python3
"""The anchor fits on lme4's own data sets, R against one or more builds of the engine in one run:

  sleepstudy  lmer   Reaction ~ Days + (Days | Subject)                        (REML)
  penicillin  lmer   diameter ~ 1 + (1 | plate) + (1 | sample)                 (REML)
  insteval    lmer   y ~ service + (1 | s) + (1 | d) + (1 | dept)              (REML, 73,421 rows)
  cbpp        glmer  incidence / size ~ period + (1 | herd), binomial, weights size
  verbagg     glmer  r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item), binomial
  crossed     glmmTMB y ~ x + (1 | g) + (1 | h), Poisson, 5,000 rows, 520 x 560 levels crossed at
              random (the crossed_int data of bench/glmm_vs_r.R, simulated here with its seed)

R fits with the packages' defaults and their summaries' standard errors; the engine with its
default call (Hessian standard errors, default term tables: F rows with Satterthwaite df for the
linear mixed models, likelihood-ratio rows for the GLMMs). Each round runs R once and every engine
build once, each in a fresh process pinned to one core (--core), in an order that rotates round by
round; every process fits each model once to warm up, then times --reps fits. Reported: medians
over all rounds, R / engine for each build, and the log-likelihoods side by side.

Usage (from the repository root; each DIR holds a `veltra` package, e.g. a copy of the installed
module of a build):
    .venv/bin/python bench/anchor_fits_vs_r.py DIR [DIR ...] [--rounds 5] [--reps 3] [--core 2]
        [--fits crossed,cbpp] [--preload /path/libopenblas.so.0]
R's BLAS: pass --preload with an OpenBLAS library when R links the reference BLAS;
OPENBLAS_NUM_THREADS=1 either way.

Measured (8-core Intel Xeon with AVX-512, shared, load 3-8; R 4.2 with Debian's OpenBLAS
preloaded, one thread; the engine on the machine's routes; 5 rounds of 3 fits, medians in ms, R
over engine), "before" the tree whose per-term tables read one QR triangle, "after" the tree
with the faster least-squares assembly, GLMM Hessian and likelihood-ratio refits:
    fit          R        before (ratio)     after (ratio)    log-likelihood R / engine
    sleepstudy   26       0.15 (170x)        0.12 (211x)      -871.814136 / -871.814136
    penicillin   21       0.12 (174x)        0.12 (181x)      -165.430295 / -165.430294
    insteval     5319     1197 (4.4x)        1198 (4.4x)      -118866.917064 / the same
    cbpp         66       0.57 (115x)        0.58 (114x)      -92.026566 / -92.026282
    verbagg      2140     67.1 (31.9x)       69.1 (31.0x)     -4075.700245 / -4075.699860
    crossed      1720     654 (2.6x)         628 (2.7x)       -8176.992146 / the same
  With the packed solves reusing the factor in hand, the cheaper packed differences and refits,
  the structured tail's downdate in two lanes and the module exporting none of the engine's
  functions ("final"), the same harness and machine (load 4-8, core 6, 4 rounds of 3 fits; ms):
    fit          R        before       after        final        log-likelihood R / engine
    sleepstudy   25.5     0.12 (216x)  0.14 (188x)  0.12 (214x)  -871.814136 / the same
    penicillin   20.5     0.12 (173x)  0.12 (171x)  0.12 (168x)  -165.430295 / -165.430294
    insteval     4912     1177 (4.2x)  1170 (4.2x)  1161 (4.2x)  -118866.917064 / the same
    cbpp         68.5     0.56 (122x)  0.58 (118x)  0.51 (135x)  -92.026566 / -92.026282
    verbagg      2121     66.6 (31.9x) 69.9 (30.3x) 63.7 (33.3x) -4075.700245 / -4075.699860
    crossed      1657     645 (2.6x)   621 (2.7x)   361 (4.6x)   -8176.992146 / the same
  The three small fits timed alone (5 rounds of 300 fits, medians, ms): sleepstudy 0.086-0.087
  after, 0.084-0.086 final; penicillin 0.100-0.101 and 0.099-0.100; cbpp 0.391-0.399 and
  0.378-0.384.
  R's figures carry its timer's resolution of a few milliseconds. verbagg: interleaved runs of
  the engine alone (6 rounds of 5 fits) put "after" 2-3% above "before" (69 -> 71 ms, its
  covariance-only call 54 -> 56 ms).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

FITS = ["sleepstudy", "penicillin", "insteval", "cbpp", "verbagg", "crossed"]

EXPORT_R = r"""
suppressPackageStartupMessages(library(lme4))
dir <- commandArgs(trailingOnly = TRUE)[1]
write.csv(sleepstudy, file.path(dir, "sleepstudy.csv"), row.names = FALSE)
write.csv(Penicillin, file.path(dir, "penicillin.csv"), row.names = FALSE)
ie <- InstEval[, c("y", "service", "s", "d", "dept")]
write.csv(ie, file.path(dir, "insteval.csv"), row.names = FALSE)
write.csv(cbpp, file.path(dir, "cbpp.csv"), row.names = FALSE)
write.csv(VerbAgg[, c("r2", "Anger", "Gender", "btype", "situ", "id", "item")],
          file.path(dir, "verbagg.csv"), row.names = FALSE)
set.seed(3)
n <- 5000; g <- sample.int(520, n, replace = TRUE) - 1L; h <- sample.int(560, n, replace = TRUE) - 1L
x <- rnorm(n)
y <- rpois(n, exp(0.3 + 0.4 * x + rnorm(520, sd = 0.5)[g + 1] + rnorm(560, sd = 0.4)[h + 1]))
write.csv(data.frame(y = y, x = x, g = g, h = h), file.path(dir, "crossed.csv"), row.names = FALSE)
"""

TIME_R = r"""
suppressPackageStartupMessages({library(lme4); library(glmmTMB)})
args <- commandArgs(trailingOnly = TRUE)
dir <- args[1]; reps <- as.integer(args[2])
rd <- function(f) read.csv(file.path(dir, paste0(f, ".csv")))
ss <- rd("sleepstudy"); ss$Subject <- factor(ss$Subject)
pe <- rd("penicillin"); pe$plate <- factor(pe$plate); pe$sample <- factor(pe$sample)
ie <- rd("insteval"); for (k in c("service", "s", "d", "dept")) ie[[k]] <- factor(ie[[k]])
cb <- rd("cbpp"); cb$herd <- factor(cb$herd); cb$period <- factor(cb$period)
va <- rd("verbagg"); for (k in c("r2", "Gender", "btype", "situ", "id", "item")) va[[k]] <- factor(va[[k]])
cr <- rd("crossed"); cr$g <- factor(cr$g); cr$h <- factor(cr$h)
fits <- list(
  sleepstudy = function() lmer(Reaction ~ Days + (Days | Subject), ss),
  penicillin = function() lmer(diameter ~ 1 + (1 | plate) + (1 | sample), pe),
  insteval = function() lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept), ie),
  cbpp = function() glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), cb, binomial),
  verbagg = function() glmer(r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item), va,
                             binomial),
  crossed = function() glmmTMB(y ~ x + (1 | g) + (1 | h), cr, family = poisson()))
sel <- if (length(args) > 2) strsplit(args[3], ",")[[1]] else names(fits)
for (f in sel) {
  m <- fits[[f]](); invisible(vcov(m))
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    m <- fits[[f]](); invisible(summary(m))
    cat(sprintf("%s %.6f %.9f\n", f, proc.time()[["elapsed"]] - t0, as.numeric(logLik(m))))
  }
}
"""

TIME_ENGINE = r"""
import csv, json, os, sys, time
from veltra import _native
dir, reps = sys.argv[1], int(sys.argv[2])

def read(name):
    with open(os.path.join(dir, name + ".csv")) as f:
        rows = list(csv.DictReader(f))
    return {k: [r[k] for r in rows] for k in rows[0]}

def factor(values):
    levels = sorted(set(values), key=lambda v: (len(v), v) if v.lstrip("-").isdigit() else (0, v))
    index = {v: i for i, v in enumerate(levels)}
    return (levels, [index[v] for v in values])

def num(values):
    return [float(v) for v in values]

def call(formula, numeric, factors, family="gaussian", link="identity", weights=None, reml=None):
    return lambda: _native.fit(formula, numeric, factors, family, link, "hessian", 1, None,
                               weights, None, None, True, reml)

ss, pe, ie, cb, va, cr = (read(n) for n in ("sleepstudy", "penicillin", "insteval", "cbpp",
                                            "verbagg", "crossed"))
size = num(cb["size"])
fits = {
    "sleepstudy": call("Reaction ~ Days + (Days | Subject)",
                       {"Reaction": num(ss["Reaction"]), "Days": num(ss["Days"])},
                       {"Subject": factor(ss["Subject"])}, reml=True),
    "penicillin": call("diameter ~ 1 + (1 | plate) + (1 | sample)",
                       {"diameter": num(pe["diameter"])},
                       {"plate": factor(pe["plate"]), "sample": factor(pe["sample"])}, reml=True),
    "insteval": call("y ~ service + (1 | s) + (1 | d) + (1 | dept)", {"y": num(ie["y"])},
                     {k: factor(ie[k]) for k in ("service", "s", "d", "dept")}, reml=True),
    "cbpp": call("p ~ period + (1 | herd)",
                 {"p": [i / s for i, s in zip(num(cb["incidence"]), size)]},
                 {"period": factor(cb["period"]), "herd": factor(cb["herd"])},
                 "binomial", "logit", weights=size),
    "verbagg": call("r2 ~ Anger + Gender + btype + situ + (1 | id) + (1 | item)",
                    {"r2": [1.0 if v == "Y" else 0.0 for v in va["r2"]], "Anger": num(va["Anger"])},
                    {k: factor(va[k]) for k in ("Gender", "btype", "situ", "id", "item")},
                    "binomial", "logit"),
    "crossed": call("y ~ x + (1 | g) + (1 | h)", {"y": num(cr["y"]), "x": num(cr["x"])},
                    {"g": factor(cr["g"]), "h": factor(cr["h"])}, "poisson", "log"),
}
sel = sys.argv[3].split(",") if len(sys.argv) > 3 else list(fits)
out = {}
for name in sel:
    f = fits[name]
    f()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter(); r = f(); times.append(time.perf_counter() - t0)
    out[name] = {"times": times, "loglik": r["loglik"]}
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--core", type=int, default=2)
    ap.add_argument("--preload", default="")
    ap.add_argument("--fits", default=",".join(FITS), help="a subset of the fits, comma-separated")
    opt = ap.parse_args()
    fits = opt.fits.split(",")
    folder = tempfile.mkdtemp(prefix="anchor_fits_")
    scripts = {}
    for name, text in (("export.R", EXPORT_R), ("time.R", TIME_R), ("engine.py", TIME_ENGINE)):
        scripts[name] = os.path.join(folder, name)
        with open(scripts[name], "w") as f:
            f.write(text)
    subprocess.run(["Rscript", scripts["export.R"], folder], check=True)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    renv = dict(env, **({"LD_PRELOAD": opt.preload} if opt.preload else {}))
    pin = ["taskset", "-c", str(opt.core)]
    times = {"R": {f: [] for f in fits}, **{d: {f: [] for f in fits} for d in opt.dirs}}
    ll = {}

    def run_r():
        out = subprocess.run(pin + ["Rscript", scripts["time.R"], folder, str(opt.reps), opt.fits], env=renv,
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            f, sec, lik = line.split()
            times["R"][f].append(float(sec))
            ll[("R", f)] = float(lik)

    def run_engine(d):
        e = dict(env, PYTHONPATH=os.path.abspath(d))
        out = subprocess.run(pin + [sys.executable, scripts["engine.py"], folder, str(opt.reps), opt.fits],
                             env=e, capture_output=True, text=True, check=True).stdout
        for f, v in json.loads(out).items():
            times[d][f].extend(v["times"])
            ll[(d, f)] = v["loglik"]

    parts = [run_r] + [lambda d=d: run_engine(d) for d in opt.dirs]
    for rnd in range(opt.rounds):
        k = rnd % len(parts)
        for part in parts[k:] + parts[:k]:
            part()
        print(f"round {rnd + 1}/{opt.rounds} done", file=sys.stderr, flush=True)
    print(f"core {opt.core}, {opt.rounds} rounds x {opt.reps} fits; medians in ms; "
          f"R BLAS preload: {opt.preload or 'none'}")
    for f in fits:
        r = statistics.median(times["R"][f])
        cells = [f"R {1e3 * r:9.2f}"]
        for d in opt.dirs:
            e = statistics.median(times[d][f])
            cells.append(f"{os.path.basename(os.path.normpath(d))} {1e3 * e:8.2f} ({r / e:6.1f}x)")
        print(f"{f:11s} " + "  ".join(cells))
        print(" " * 12 + "loglik " + "  ".join(f"{ll[(k, f)]:.6f}" for k in ["R"] + opt.dirs))


if __name__ == "__main__":
    main()
