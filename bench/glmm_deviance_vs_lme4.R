# Warm-started Laplace deviance evaluations: lme4's deviance function (glmer, devFunOnly, its
# default inner tolerance), glmmTMB's obj$fn and the engine (bench/glmm_deviance_bench) on the
# same data: 100,000 rows, 2,000 groups, (1 | g) and (1 + x | g), logit and Poisson.
# Every tool evaluates at theta and at 1.01 theta in turn, the fixed effects held at the values
# the data were simulated with, so each inner solve starts from the previous mode.
#
# The data are simulated here and written as doubles (x row-major with the intercept, y, group
# codes) to a directory that the benchmark reads through VELTRA_GLMM_BENCH_DIR; the script then
# runs the benchmark and prints evaluations per second, the ratios and the three deviances
# (engine objective + constant = lme4 = 2 glmmTMB fn up to the tools' inner tolerances).
#
# Usage (from the repository root, after building with -DVELTRA_BENCH=ON):
#   Rscript bench/glmm_deviance_vs_lme4.R build/dev/bench/glmm_deviance_bench
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})

args <- commandArgs(trailingOnly = TRUE)
bench_bin <- if (length(args) >= 1) args[1] else "build/dev/bench/glmm_deviance_bench"
dir <- file.path(tempdir(), "veltra_glmm_bench")
dir.create(dir, showWarnings = FALSE)

n <- 100000
groups <- 2000
cases <- list(
  list(name = "logit_q1", family = binomial(), q = 1, theta = 0.8, beta = c(-0.5, 0.8)),
  list(name = "logit_q2", family = binomial(), q = 2, theta = c(0.8, 0.2, 0.4), beta = c(-0.5, 0.8)),
  list(name = "poisson_q1", family = poisson(), q = 1, theta = 0.5, beta = c(0.3, 0.4)),
  list(name = "poisson_q2", family = poisson(), q = 2, theta = c(0.5, 0.1, 0.3), beta = c(0.3, 0.4))
)

simulate <- function(cs, seed) {
  set.seed(seed)
  g <- (0:(n - 1)) %% groups
  x <- rnorm(n)
  th <- cs$theta
  b0 <- th[1] * rnorm(groups)
  b1 <- if (cs$q == 2) th[2] * b0 / th[1] + th[3] * rnorm(groups) else rep(0, groups)
  eta <- cs$beta[1] + cs$beta[2] * x + b0[g + 1] + b1[g + 1] * x
  y <- if (cs$family$family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  data.frame(y = y, x = x, g = factor(g))
}

write_bin <- function(df, name) {
  con <- file(file.path(dir, paste0(name, ".bin")), "wb")
  writeBin(as.vector(rbind(1, df$x)), con, size = 8)
  writeBin(as.numeric(df$y), con, size = 8)
  writeBin(as.numeric(as.integer(df$g) - 1), con, size = 8)
  close(con)
}

# glmmTMB's covariance parameters of Sigma = Lambda Lambda': log sds, then the correlation's t.
tmb_theta <- function(th, q) {
  if (q == 1) return(log(abs(th)))
  sd1 <- abs(th[1]); sd2 <- sqrt(th[2]^2 + th[3]^2)
  rho <- th[1] * th[2] / (sd1 * sd2)
  c(log(sd1), log(sd2), rho / sqrt(1 - rho^2))
}

time_evals <- function(f, a, b, reps) {
  f(a)  # first evaluation from the cold start is not timed
  t0 <- proc.time()[["elapsed"]]
  for (r in seq_len(reps)) { f(b); f(a) }
  (proc.time()[["elapsed"]] - t0) / (2 * reps)
}

results <- list()
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  df <- simulate(cs, 100 + k)
  write_bin(df, cs$name)
  form <- if (cs$q == 1) y ~ x + (1 | g) else y ~ x + (1 + x | g)
  devf <- glmer(form, data = df, family = cs$family, devFunOnly = TRUE)
  a <- c(cs$theta, cs$beta); b <- c(1.01 * cs$theta, cs$beta)
  lme4_s <- time_evals(devf, a, b, 5)
  lme4_dev <- devf(a)
  tmb <- glmmTMB(form, data = df, family = cs$family, doFit = FALSE)
  obj <- with(tmb, TMB::MakeADFun(data = data.tmb, parameters = parameters, map = mapArg,
                                   random = randomArg, profile = NULL, silent = TRUE,
                                   DLL = "glmmTMB"))
  pa <- c(cs$beta, tmb_theta(cs$theta, cs$q)); pb <- c(cs$beta, tmb_theta(1.01 * cs$theta, cs$q))
  tmb_s <- time_evals(function(p) obj$fn(p), pa, pb, 5)
  tmb_2fn <- 2 * obj$fn(pa)
  sat <- if (cs$family$family == "poisson") sum(dpois(df$y, df$y, log = TRUE)) else 0
  results[[cs$name]] <- list(lme4_s = lme4_s, tmb_s = tmb_s, lme4_dev = lme4_dev,
                             tmb_2fn = tmb_2fn, constant = -2 * sat)
}

Sys.setenv(VELTRA_GLMM_BENCH_DIR = dir)
out <- system2(bench_bin, c("--benchmark_format=csv"), stdout = TRUE, stderr = FALSE)
csv <- read.csv(text = out[grep("^name|^\"BM_", out)])
to_seconds <- function(r) r$real_time * switch(r$time_unit, ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)

cat(sprintf("%-11s %12s %12s %12s %9s %9s   %s\n", "case", "veltra ev/s", "lme4 ev/s",
            "glmmTMB ev/s", "x lme4", "x glmmTMB", "deviance: veltra+const, lme4, 2 fn"))
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  r <- csv[k, ]
  v_s <- 1 / r$evals_per_s
  res <- results[[cs$name]]
  cat(sprintf("%-11s %12.1f %12.2f %12.2f %9.1f %9.1f   %.6f %.6f %.6f\n", cs$name,
              1 / v_s, 1 / res$lme4_s, 1 / res$tmb_s, res$lme4_s / v_s, res$tmb_s / v_s,
              as.numeric(strsplit(r$label, " ")[[1]][2]) + res$constant, res$lme4_dev,
              res$tmb_2fn))
}
