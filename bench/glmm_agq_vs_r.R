# Adaptive-quadrature GLMM fits: lme4::glmer(nAGQ = k) against the engine's fit(nagq = k) on the
# same data, and the engine's fits with two and three random effects per group (which glmer
# does not fit by quadrature).
#   binary:  10,000 rows, 500 groups of 20, y ~ x1 + x2 + (1 | g), binomial logit; nagq 7, 25
#   slope2:  the same rows, y ~ x1 + x2 + (1 + x1 | g); engine only, nagq 7
#   slope3:  the same rows, y ~ x1 + x2 + (1 + x1 + x2 | g); engine only, nagq 5
# The data are simulated here (fixed seed) and written as CSV to the directory given as the
# first argument (default: a folder in R's temporary directory). Timings are the median elapsed
# seconds of a few repetitions (second argument, default 3); the engine runs through Python
# ($PYTHON, default python3, e.g. .venv/bin/python after `make test`). Run R with
# OPENBLAS_NUM_THREADS=1 for a single-threaded comparison.
#
# Usage (from the repository root):  OPENBLAS_NUM_THREADS=1 Rscript bench/glmm_agq_vs_r.R
#
# Measured 2026-12-12 on the shared 8-core 2.6 GHz build machine (5 repetitions, same run),
# after the table-driven log1p and ln Phi of the node sums:
#   (1 | g)            nagq  7: glmer 1.271 s, veltra 0.061 s (20.9x)
#   (1 | g)            nagq 25: glmer 2.383 s, veltra 0.139 s (17.1x)
#   (1 + x1 | g)       nagq  7: veltra 0.534 s
#   (1 + x1 + x2 | g)  nagq  5: veltra 3.196 s
# (a run a minute earlier: glmer 1.671 / 2.337 s, veltra 0.102 / 0.138 s; before the table
# kernels: 1.214 / 2.192 s against 0.093 / 0.190 s.) veltra's times include its exact-Hessian
# standard errors (about half of the q = 2, 3 fits). The (1 | g) fits take the gradient search
# on the analytic quadrature gradient (14 evaluations; 40 without it).
suppressPackageStartupMessages(library(lme4))

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else file.path(tempdir(), "veltra_agq_bench")
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

set.seed(33101)
G <- 500
g <- rep(0:(G - 1), each = 20)
n <- length(g)
x1 <- rnorm(n)
x2 <- runif(n, -1, 1)
b0 <- rnorm(G, sd = 0.9)
b1 <- rnorm(G, sd = 0.3)
eta <- -0.4 + 0.6 * x1 - 0.5 * x2 + b0[g + 1] + b1[g + 1] * x1
dat <- data.frame(y = rbinom(n, 1, plogis(eta)), x1 = x1, x2 = x2, g = g)
path <- file.path(dir, "binary.csv")
out <- dat
for (col in c("x1", "x2")) out[[col]] <- formatC(out[[col]], digits = 17, format = "g")
write.csv(out, path, row.names = FALSE, quote = FALSE)
d <- read.csv(path)
d$g <- factor(d$g)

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

veltra_script <- '
import csv, statistics, sys, time
from veltra import _native
path, formula, nagq, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(path) as f:
    rows = list(csv.DictReader(f))
cols = {k: [float(r[k]) for r in rows] for k in rows[0]}
args = dict(formula=formula, numeric_columns=cols, factor_columns={}, family="binomial",
            link="logit", wald_se="hessian", nagq=nagq, dispersion=None, weights=None,
            offset=None, warm_start=None, satterthwaite=False, reml=None)
fit = _native.fit(**args)
if not fit.get("converged"):
    sys.exit(1)
times = []
for _ in range(reps):
    t0 = time.perf_counter()
    _native.fit(**args)
    times.append(time.perf_counter() - t0)
print(f"{statistics.median(times):.6f} {fit[\'loglik\']:.9f}")
'

time_veltra <- function(formula, nagq) {
  python <- Sys.getenv("PYTHON", "python3")
  out <- suppressWarnings(system2(python, c("-c", shQuote(veltra_script), shQuote(path),
                                               shQuote(formula), nagq, reps),
                                  stdout = TRUE, stderr = FALSE))
  if (length(out) != 1 || !is.null(attr(out, "status"))) return(NULL)
  v <- as.numeric(strsplit(out, " ")[[1]])
  list(seconds = v[1], loglik = v[2])
}

cat(sprintf("binary, %d rows, %d groups\n", nrow(d), nlevels(d$g)))
for (k in c(7, 25)) {
  form <- y ~ x1 + x2 + (1 | g)
  lme <- time_it(function() glmer(form, data = d, family = binomial(), nAGQ = k), reps)
  vel <- time_veltra("y ~ x1 + x2 + (1 | g)", k)
  # glmer's logLik at nAGQ >= 2 is measured from the saturated model, which is 0 for 0/1 data.
  cat(sprintf("  (1 | g) nagq %2d: glmer %7.3f s  loglik %.6f\n", k, lme$seconds,
              as.numeric(logLik(lme$value))))
  if (is.null(vel)) {
    cat("                   veltra     n/a\n")
  } else {
    cat(sprintf("                   veltra %7.4f s  loglik %.6f  glmer/veltra %.1f\n",
                vel$seconds, vel$loglik, lme$seconds / vel$seconds))
  }
}
for (cs in list(list(f = "y ~ x1 + x2 + (1 + x1 | g)", k = 7),
                list(f = "y ~ x1 + x2 + (1 + x1 + x2 | g)", k = 5))) {
  vel <- time_veltra(cs$f, cs$k)
  if (is.null(vel)) {
    cat(sprintf("  %s nagq %d: veltra n/a\n", cs$f, cs$k))
  } else {
    cat(sprintf("  %s nagq %d: veltra %7.3f s  loglik %.6f\n", cs$f, cs$k, vel$seconds,
                vel$loglik))
  }
}
cat("data in", dir, "\n")
