# lme4::lmer against the engine on the same data, REML, correlated random intercept and slope:
#   small: 180 rows, 18 groups, p = 2;  large: 1,000,000 rows, 10,000 groups, p = 10.
# The data are simulated here and written as doubles (x row-major, y, group codes) to a
# directory that bench/lmm_fit_bench reads through VELTRA_LMM_BENCH_DIR; the script then runs
# that benchmark and prints both timings, their ratio and the two log-likelihoods.
#
# When python3 can import veltra, the small model is also timed through the Python call
# (bench/lmm_small_python.py).
#
# Usage (from the repository root, after building with -DVELTRA_BENCH=ON):
#   Rscript bench/lmm_vs_lme4.R build/bench/bench/lmm_fit_bench
suppressPackageStartupMessages(library(lme4))

args <- commandArgs(trailingOnly = TRUE)
bench_bin <- if (length(args) >= 1) args[1] else "build/bench/bench/lmm_fit_bench"
dir <- file.path(tempdir(), "veltra_lmm_bench")
dir.create(dir, showWarnings = FALSE)

simulate <- function(groups, per_group, p, seed) {
  set.seed(seed)
  n <- groups * per_group
  g <- rep(0:(groups - 1), each = per_group)
  x <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  b0 <- 0.8 * rnorm(groups)
  b1 <- 0.3 * b0 + 0.4 * rnorm(groups)
  eta <- 1 + x[, -1, drop = FALSE] %*% (0.1 * seq_len(p - 1))
  y <- as.vector(eta) + b0[g + 1] + b1[g + 1] * x[, 2] + rnorm(n)
  list(x = x, y = y, g = g)
}

write_bin <- function(d, name) {
  con <- file(file.path(dir, paste0(name, ".bin")), "wb")
  writeBin(as.vector(t(d$x)), con, size = 8)
  writeBin(d$y, con, size = 8)
  writeBin(as.numeric(d$g), con, size = 8)
  close(con)
}

frame_of <- function(d) {
  df <- data.frame(y = d$y, d$x[, -1, drop = FALSE], g = factor(d$g))
  names(df)[2:(ncol(d$x))] <- paste0("x", seq_len(ncol(d$x) - 1))
  df
}

time_lmer <- function(d, reps) {
  df <- frame_of(d)
  rhs <- paste(paste0("x", seq_len(ncol(d$x) - 1)), collapse = " + ")
  f <- as.formula(paste("y ~", rhs, "+ (1 + x1 | g)"))
  times <- numeric(reps)
  fit <- NULL
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- lmer(f, data = df, REML = TRUE)
    times[r] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = median(times), loglik = as.numeric(logLik(fit)))
}

small <- simulate(18, 10, 2, 1)
large <- simulate(10000, 100, 10, 2)
write_bin(small, "small")
write_bin(large, "large")

lme4_small <- time_lmer(small, 25)
lme4_large <- time_lmer(large, 2)

Sys.setenv(VELTRA_LMM_BENCH_DIR = dir)
out <- system2(bench_bin, c("--benchmark_format=csv"), stdout = TRUE, stderr = FALSE)
csv <- read.csv(text = out[grep("^name|^\"BM_", out)])
row_of <- function(prefix) csv[grep(prefix, csv$name), ][1, ]
to_seconds <- function(r) r$real_time * switch(r$time_unit, ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)

report <- function(label, lme4_res, r) {
  v <- to_seconds(r)
  cat(sprintf("%-6s lmer %.4f s  veltra %.6f s  ratio %.1f  loglik lmer %.6f veltra %.6f  (veltra evals %d, allocations %d)\n",
              label, lme4_res$seconds, v, lme4_res$seconds / v, lme4_res$loglik, r$loglik,
              as.integer(r$n_eval), as.integer(r$allocs)))
}
report("small", lme4_small, row_of("Small"))
report("large", lme4_large, row_of("Large"))

py <- suppressWarnings(system2("python3", file.path("bench", "lmm_small_python.py"),
                               stdout = TRUE, stderr = FALSE))
if (length(py) == 1 && is.null(attr(py, "status"))) {
  v <- as.numeric(strsplit(py, " ")[[1]])
  cat(sprintf("small through Python: lmer %.4f s  veltra %.6f s  ratio %.1f  loglik veltra %.6f\n",
              lme4_small$seconds, v[1], lme4_small$seconds / v[1], v[2]))
}
