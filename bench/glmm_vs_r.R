# lme4::glmer and glmmTMB against the engine on the same GLMM data (Laplace):
#   crossed_binary: 7,584 rows, 316 subjects x 24 items (every subject answers every item),
#            y ~ fa + fb + (1 | g) + (1 | h), binomial logit, fa a 3-level subject factor and fb a
#            2-level item factor (the structured layout: subjects the primary grouping, the 24
#            items the crossed tail)
#   crossed_binary_large: 100,000 rows, 5,000 subjects x 400 items, 20 items per subject, same
#            model (a crossed tail of 400 levels)
#   binary:  20,000 rows, 500 groups of 40, y ~ x1 + x2 + x3 + x4 + (1 | g), binomial logit (p = 5)
#   poisson: 20,000 rows, 500 groups of 40, y ~ x + (1 + x | g), Poisson log (p = 2)
#   crossed_slopes: 5,000 rows, 100 x 60 crossed levels, y ~ x + (1 + x | g) + (1 + x | h),
#            Poisson log (320 modes: the packed-row layout, sparse form)
#   crossed_slopes_large: 20,000 rows, 200 x 100 crossed levels, same model (600 modes)
#   crossed_int: 5,000 rows, 520 x 560 levels crossed at random, y ~ x + (1 | g) + (1 | h),
#            Poisson log (1,080 modes: the packed-row layout, the second grouping's levels
#            eliminated first); the engine timed twice, with anova_test "auto" (a Poisson GLMM
#            then builds the likelihood-ratio table) and "Wald"
#   poisson_slope5, binary_slope5: 20,000 rows, 500 groups of 40,
#            y ~ x + x2 + x3 + x4 + (1 + x | g), Poisson log and binomial logit (p = 5)
#   poisson_int, gamma, nbinom: 20,000 rows, 500 groups of 40, y ~ x + (1 | g): Poisson log,
#            Gamma log (dispersion estimated), negative binomial log (shape estimated;
#            glmer.nb and glmmTMB's nbinom2)
# The data are simulated here (fixed seeds) and written as CSV (columns y, x1 .. x4 or x, g with
# the group codes 0 .. 499) to the directory given as the first argument (default: a folder in
# R's temporary directory), so that any other timing can read exactly the same rows. Each fit is
# timed as the median elapsed seconds of a few repetitions with the packages' default settings;
# the script prints the timings and log-likelihoods.
#
# The engine is timed in the same run through the Python call (veltra._native.fit on the same
# CSV) when the Python in $PYTHON (default python3; e.g. .venv/bin/python after `make test`) can
# import veltra and the fit converges; otherwise its line reads "n/a".
# Ratios are R's seconds over the engine's.
#
# Measured (8-core machine shared with other jobs, R with OPENBLAS_NUM_THREADS=1, 3 repetitions,
# one run of the script; seconds glmer / glmmTMB / engine, log-likelihoods glmer / glmmTMB /
# engine, ratios R over engine). Every engine fit includes its standard errors from the exact
# joint Hessian (or, where that route does not serve, the next one):
#   crossed_binary   1.546 / 1.154 / 0.0708  -4646.765567 / -4646.765456 / -4646.765456 (22x, 16x)
#   crossed_binary_large (1 repetition, earlier run)
#                   72.39 / 17.45 / 2.72   -61859.593449 / -61859.591335 / -61859.591333 (27x, 6.4x)
#   (peak memory: R's heap, gc's "max used", glmer 191 / 226 MB, glmmTMB 180 / 290 MB; the
#   engine's Python process 124 MB resident at its peak, of which the first fit added 63 MB, the
#   rest being the rows read from the CSV)
#   binary           3.777 / 2.235 / 0.0943  -12066.625331 / -12066.624253 / -12066.624253 (40x, 24x)
#   poisson          3.586 / 1.924 / 0.158   -32735.465339 / -32735.465240 / -32735.465240 (23x, 12x)
#   poisson_int      1.591 / 0.971 / 0.127   -32782.570583 / -32782.570557 / -32782.570557 (12.5x, 7.6x)
#   gamma            1.171 / 1.698 / 0.220   glmer's Gamma log-likelihood is another objective;
#                                            glmmTMB -26160.973930, engine the same    (5.3x, 7.7x)
#   nbinom          16.31 / 7.661 / 0.321    -35545.800963 (glmer.nb) / -35545.887793 / -35545.887792
#                                                                                      (51x, 24x)
#   poisson_slope5  11.84 / 3.282 / 0.784    -24805.017223 / -24805.015936 / -24805.015936 (15x, 4.2x)
#   binary_slope5    9.099 / 5.613 / 0.0979  -12959.202835 / -12959.201500 / -12959.201499 (93x, 57x)
#   (the slope and crossed fits are settled by the gradient search on the closed-form gradient;
#   on the central-difference gradient it replaced, crossed_binary took 0.37 s and
#   poisson_slope5 2.4 s)
#
# Packed-row layout, crossed slopes (a later run of these two cases, machine lightly loaded,
# after the dual assembly of the packed Hessian eliminated the primary clusters first):
#   crossed_slopes        5.688 / 1.778 / 0.557  -7769.621731 / -7769.621703 / -7769.621703
#                                                                                  (10.2x, 3.2x)
#   crossed_slopes_large 35.27 / 6.679 / 2.379   -30161.137737 / -30161.137733 / -30161.137733
#                                                                                  (14.8x, 2.8x)
#   (with wald_se = "rx" the engine takes 0.48 s and 1.9 s: the rest is the exact packed
#   Hessian of the standard errors. Before the Schur form of the packed system, with Eigen's
#   simplicial Cholesky, the fits took 2.23 s and 11.7 s.)
#
# Packed-row layout, crossed intercepts on random levels (machine heavily loaded by other
# builds, load average 15-30 on 8 cores, so only ratios within one run mean much; R's BLAS the
# OpenBLAS of Debian's libopenblas0-pthread preloaded (LD_PRELOAD), since this machine's R links
# the reference BLAS, with which glmmTMB took 32-58 s here; seconds glmer / glmmTMB / engine
# with anova_test "auto" / engine with "Wald", log-likelihoods glmer / glmmTMB / engine):
#   crossed_int, before the grouping eliminated first was chosen by cost (general sparse factor:
#   435 sparse columns, then a 645-wide dense block, >= 4.5e7 multiply-adds a factorisation)
#                 22.85 / 8.357 / 6.184 / 3.771   (glmmTMB 1.4x, 2.2x)
#   after (Schur form: the 560 second-grouping levels first, a 520-wide dense tail, 2.35e7)
#                 70.01 / 10.82 / 3.725 / 2.169   (glmmTMB 2.9x, 5.0x)
#                 23.55 / 4.674 / 3.078 / 1.326   (glmmTMB 1.5x, 3.5x; a second run)
#   log-likelihoods -7912.379095 / -7912.366711 / -7912.366711. With the machine less loaded the
#   engine alone took 1.23 s ("auto"), 0.81 s ("Wald") and 0.53 s (wald_se = "rx").
#
# After the Schur form's tail modes of few neighbours are eliminated one at a time before its
# dense block (a 464-wide block instead of 520): R 4.2 with Debian's OpenBLAS, one thread, on
# an 8-core Intel Xeon with AVX-512 shared with other tenants, nine runs of 3 repetitions:
#   glmer 3.35-5.12 s, glmmTMB 1.52-1.79 s, engine ("auto", Python) 0.59-0.85 s (2.1-2.9x
#   glmmTMB); the engine alone (glmm_packed_bench below) 0.56-0.82 s on its routes and
#   0.74-0.84 s on the narrow ones (2.6x and 2.0x glmmTMB at the medians).
#   With the 4-lane dense block's depth loop unrolled (glmm_packed_bench.cpp has the details),
#   seven rounds: glmer 3.15-4.34 s, glmmTMB 1.35-1.47 s; the engine alone 0.529-0.959 s on its
#   routes and 0.660-0.715 s on the narrow ones (2.56x and 2.04x glmmTMB at the medians).
#
# The crossed_int fit of the engine without Python, on the routes of a machine without AVX-512
# as well as its own: VELTRA_GLMM_BENCH_DIR=<data_dir> [VELTRA_BENCH_ROUTES=narrow]
# glmm_packed_bench --benchmark_filter=CrossedIntFit (the same request as the Python call).
#
# Usage (from the repository root):  Rscript bench/glmm_vs_r.R [data_dir] [repetitions] [cases]
# cases: comma-separated names (default: all). Run R single-threaded, as the engine is:
# OPENBLAS_NUM_THREADS=1.
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else file.path(tempdir(), "veltra_glmm_bench")
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
only <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else NULL
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

simulate_binary <- function() {
  set.seed(31001)
  G <- 500
  g <- rep(0:(G - 1), each = 40)
  n <- length(g)
  x <- matrix(rnorm(n * 4), n, 4)
  b <- rnorm(G, sd = 0.8)
  eta <- -0.3 + x %*% c(0.5, -0.4, 0.3, 0.2) + b[g + 1]
  data.frame(y = rbinom(n, 1, plogis(as.vector(eta))), x1 = x[, 1], x2 = x[, 2],
             x3 = x[, 3], x4 = x[, 4], g = g)
}

simulate_poisson <- function() {
  set.seed(31002)
  G <- 500
  g <- rep(0:(G - 1), each = 40)
  n <- length(g)
  x <- runif(n, -1, 1)
  b0 <- rnorm(G, sd = 0.6)
  b1 <- -0.2 * b0 + rnorm(G, sd = 0.3)
  data.frame(y = rpois(n, exp(0.5 + 0.3 * x + b0[g + 1] + b1[g + 1] * x)), x = x, g = g)
}

simulate_crossed <- function(seed, n, G, H) {
  set.seed(seed)
  i <- 0:(n - 1)
  g <- i %% G
  h <- (i * 7 + i %/% G) %% H
  x <- rnorm(n)
  bg <- matrix(rnorm(2 * G), G, 2) %*% t(matrix(c(0.5, 0, -0.1, 0.25), 2, 2, byrow = TRUE))
  bh <- matrix(rnorm(2 * H), H, 2) %*% t(matrix(c(0.4, 0, 0.1, 0.2), 2, 2, byrow = TRUE))
  eta <- 0.3 + 0.4 * x + bg[g + 1, 1] + bg[g + 1, 2] * x + bh[h + 1, 1] + bh[h + 1, 2] * x
  data.frame(y = rpois(n, exp(eta)), x = x, g = g, h = h)
}

# Random intercepts of two groupings crossed at random: G and H levels (each level drawn at least
# once), n rows, Poisson log.
simulate_crossed_int <- function(seed, n, G, H) {
  set.seed(seed)
  g <- c(0:(G - 1), sample.int(G, n - G, replace = TRUE) - 1L)
  h <- c(sample(0:(H - 1)), sample.int(H, n - H, replace = TRUE) - 1L)
  x <- rnorm(n)
  eta <- 0.2 + 0.3 * x + rnorm(G, sd = 0.5)[g + 1] + rnorm(H, sd = 0.4)[h + 1]
  data.frame(y = rpois(n, exp(eta)), x = x, g = g, h = h)
}

simulate_intercept <- function(kind) {
  set.seed(31003)
  G <- 500
  g <- rep(0:(G - 1), each = 40)
  n <- length(g)
  x <- runif(n, -1, 1)
  b <- rnorm(G, sd = 0.5)
  mu <- exp(0.5 + 0.3 * x + b[g + 1])
  y <- switch(kind,
              poisson = rpois(n, mu),
              gamma = rgamma(n, shape = 3, rate = 3 / mu),
              nbinom = rnbinom(n, size = 2.5, mu = mu))
  data.frame(y = y, x = x, g = g)
}

# Correlated random intercepts and slopes with four covariates.
simulate_slopes5 <- function(kind) {
  set.seed(if (kind == "poisson") 31006 else 31007)
  G <- 500
  g <- rep(0:(G - 1), each = 40)
  n <- length(g)
  x <- matrix(rnorm(n * 4), n, 4)
  b0 <- rnorm(G, sd = 0.6)
  b1 <- 0.3 * b0 + rnorm(G, sd = 0.3)
  eta <- as.vector(-0.2 + x %*% c(0.3, -0.2, 0.15, 0.1)) + b0[g + 1] + b1[g + 1] * x[, 1]
  y <- if (kind == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  data.frame(y = y, x = x[, 1], x2 = x[, 2], x3 = x[, 3], x4 = x[, 4], g = g)
}

# Subjects crossed with items, binary: S subjects each answering `per` of I items (all of them
# when per = I), a 3-level subject factor fa and a 2-level item factor fb.
simulate_subjects_items <- function(seed, S, I, per) {
  set.seed(seed)
  subj <- rep(0:(S - 1), each = per)
  item <- if (per == I) rep(0:(I - 1), S) else
    as.vector(vapply(seq_len(S), function(s) sort(sample.int(I, per) - 1L), integer(per)))
  a <- sample(0:2, S, replace = TRUE)[subj + 1]
  b <- item %% 2
  eta <- -0.3 + c(0, 0.5, -0.4)[a + 1] + 0.6 * b + rnorm(S, sd = 0.9)[subj + 1] +
    rnorm(I, sd = 0.6)[item + 1]
  data.frame(y = rbinom(length(subj), 1, plogis(eta)), fa = a, fb = b, g = subj, h = item)
}

cases <- list(
  list(name = "crossed_binary", data = simulate_subjects_items(32101, 316, 24, 24),
       family = "binomial", formula = "y ~ fa + fb + (1 | g) + (1 | h)",
       factors = c("fa", "fb", "g", "h")),
  list(name = "crossed_binary_large", data = simulate_subjects_items(32102, 5000, 400, 20),
       family = "binomial", formula = "y ~ fa + fb + (1 | g) + (1 | h)",
       factors = c("fa", "fb", "g", "h")),
  list(name = "poisson_slope5", data = simulate_slopes5("poisson"), family = "poisson",
       formula = "y ~ x + x2 + x3 + x4 + (1 + x | g)"),
  list(name = "binary_slope5", data = simulate_slopes5("binary"), family = "binomial",
       formula = "y ~ x + x2 + x3 + x4 + (1 + x | g)"),
  list(name = "binary", data = simulate_binary(), family = "binomial",
       formula = "y ~ x1 + x2 + x3 + x4 + (1 | g)"),
  list(name = "poisson", data = simulate_poisson(), family = "poisson",
       formula = "y ~ x + (1 + x | g)"),
  list(name = "crossed_slopes", data = simulate_crossed(31003, 5000, 100, 60), family = "poisson",
       formula = "y ~ x + (1 + x | g) + (1 + x | h)"),
  list(name = "crossed_slopes_large", data = simulate_crossed(31004, 20000, 200, 100),
       family = "poisson", formula = "y ~ x + (1 + x | g) + (1 + x | h)"),
  list(name = "crossed_int", data = simulate_crossed_int(31005, 5000, 520, 560),
       family = "poisson", formula = "y ~ x + (1 | g) + (1 | h)", anova = c("auto", "Wald")),
  list(name = "poisson_int", data = simulate_intercept("poisson"), family = "poisson",
       formula = "y ~ x + (1 | g)"),
  list(name = "gamma", data = simulate_intercept("gamma"), family = "gamma",
       formula = "y ~ x + (1 | g)"),
  list(name = "nbinom", data = simulate_intercept("nbinom"), family = "negativebinomial",
       formula = "y ~ x + (1 | g)")
)
if (!is.null(only)) cases <- Filter(function(cs) cs$name %in% only, cases)

# Median elapsed seconds of reps calls of f(); returns the seconds and the last value.
time_it <- function(f, reps) {
  times <- numeric(reps)
  value <- NULL
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    times[r] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = median(times), value = value)
}

# The engine through Python on the CSV at path: prints "seconds loglik" (median of reps fits),
# or nothing when veltra cannot be imported or the fit fails.
veltra_script <- '
import csv, resource, statistics, sys, time
from veltra import _native
path, formula, family, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
factor_names = [f for f in sys.argv[5].split(",") if f] if len(sys.argv) > 5 else []
anova = sys.argv[6] if len(sys.argv) > 6 else "auto"
with open(path) as f:
    rows = list(csv.DictReader(f))
cols = {k: [float(r[k]) for r in rows] for k in rows[0] if k not in factor_names}
factors = {}
for k in factor_names:
    levels = sorted(set(int(r[k]) for r in rows))
    at = {v: i for i, v in enumerate(levels)}
    factors[k] = ([str(v) for v in levels], [at[int(r[k])] for r in rows])
link = "logit" if family == "binomial" else "log"
args = dict(formula=formula, numeric_columns=cols, factor_columns=factors, family=family, link=link,
            wald_se="hessian", nagq=1, dispersion=None, weights=None, offset=None,
            warm_start=None, satterthwaite=False, reml=None, anova_test=anova)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fit = _native.fit(**args)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if not fit.get("converged"):
    sys.exit(1)
times = []
for _ in range(reps):
    t0 = time.perf_counter()
    _native.fit(**args)
    times.append(time.perf_counter() - t0)
print(f"{statistics.median(times):.6f} {fit[\'loglik\']:.9f} {peak / 1024:.1f} {(peak - before) / 1024:.1f}")
'

time_veltra <- function(path, formula, family, reps, factors, anova = "auto") {
  python <- Sys.getenv("PYTHON", "python3")
  out <- suppressWarnings(system2(python, c("-c", shQuote(veltra_script), shQuote(path),
                                               shQuote(formula), family, reps,
                                               shQuote(paste(factors, collapse = ",")), anova),
                                  stdout = TRUE, stderr = FALSE))
  if (length(out) != 1 || !is.null(attr(out, "status"))) return(NULL)
  v <- as.numeric(strsplit(out, " ")[[1]])
  list(seconds = v[1], loglik = v[2], peak_mb = v[3], fit_mb = v[4])
}

# Median seconds of reps fits and the R heap's peak over them (gc's "max used", MB).
time_with_memory <- function(f, reps) {
  invisible(gc(reset = TRUE))
  r <- time_it(f, reps)
  r$peak_mb <- sum(gc()[, 6])
  r
}

for (cs in cases) {
  if (!is.null(only) && !(cs$name %in% only)) next
  path <- file.path(dir, paste0(cs$name, ".csv"))
  out <- cs$data
  for (col in names(out)) {
    if (is.double(out[[col]])) out[[col]] <- formatC(out[[col]], digits = 17, format = "g")
  }
  write.csv(out, path, row.names = FALSE, quote = FALSE)
  d <- read.csv(path)
  d$g <- factor(d$g)
  if (!is.null(d$h)) d$h <- factor(d$h)
  for (f in cs$factors) d[[f]] <- factor(d[[f]])
  fam <- switch(cs$family, binomial = binomial(), poisson = poisson(),
                gamma = Gamma(link = "log"), negativebinomial = nbinom2())
  form <- as.formula(cs$formula)

  lme <- if (cs$family == "negativebinomial") {
    time_with_memory(function() glmer.nb(form, data = d), reps)
  } else {
    time_with_memory(function() glmer(form, data = d, family = fam), reps)
  }
  tmb <- time_with_memory(function() glmmTMB(form, data = d, family = fam), reps)
  anovas <- if (is.null(cs$anova)) "auto" else cs$anova
  vels <- lapply(anovas, function(a) time_veltra(path, cs$formula, cs$family, reps, cs$factors, a))

  cat(sprintf("%-8s %d rows, %d groups: %s\n", cs$name, nrow(d), nlevels(d$g), cs$formula))
  cat(sprintf("  glmer    %8.3f s  loglik %.6f  R heap peak %.0f MB\n", lme$seconds,
              as.numeric(logLik(lme$value)), lme$peak_mb))
  cat(sprintf("  glmmTMB  %8.3f s  loglik %.6f  R heap peak %.0f MB\n", tmb$seconds,
              as.numeric(logLik(tmb$value)), tmb$peak_mb))
  for (k in seq_along(anovas)) {
    vel <- vels[[k]]
    label <- if (anovas[k] == "auto") "veltra  " else sprintf("veltra (anova_test %s)", anovas[k])
    if (is.null(vel)) {
      cat(sprintf("  %s      n/a\n", label))
    } else {
      cat(sprintf(paste("  %s %8.4f s  loglik %.6f  glmer/veltra %.1f  glmmTMB/veltra %.1f",
                        " peak RSS %.0f MB (%.0f MB during the first fit)\n"),
                  label, vel$seconds, vel$loglik, lme$seconds / vel$seconds,
                  tmb$seconds / vel$seconds, vel$peak_mb, vel$fit_mb))
    }
  }
}
cat("data in", dir, "\n")
