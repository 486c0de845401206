# lme4::lmer against the engine on the same data: REML fit of
#   y ~ service + (1 | s) + (1 | d) + (1 | dept)
# on a simulated teaching-evaluation survey (about 73,000 ratings by 2,972 students of 1,128
# lecturers in 14 departments; students rate mostly lecturers of their home department).
# The data are simulated here and written as doubles (columns y, service, s, d, dept, one after
# another) to a directory that bench/sparse_lmm_bench reads through VELTRA_SPARSE_BENCH_DIR;
# the script times lmer, runs that benchmark and prints both timings, their ratio, both REML
# deviances and the peak memory of each side. With "InstEval" in place of the home share the
# data are lme4's own InstEval ratings (73,421 rows of the same shape) instead.
#
# Usage (from the repository root, after building with -DVELTRA_BENCH=ON; R's BLAS single-threaded
# so that both sides run on one core):
#   OPENBLAS_NUM_THREADS=1 Rscript bench/sparse_lmm_vs_lme4.R build/bench/bench/sparse_lmm_bench \
#     [home_share | InstEval]
# With VELTRA_BENCH_ROUTES=narrow in the environment the engine runs the routes of a machine
# without AVX-512 (scalar gather/scatter, 4-lane dense kernels), from the same build.
# The cost of one evaluation against the core's ceiling: the same binary with
# --benchmark_filter=Deviance, and dense_llt_bench --benchmark_filter='Fma|DenseLlt'.
suppressPackageStartupMessages(library(lme4))

args <- commandArgs(trailingOnly = TRUE)
bench_bin <- if (length(args) >= 1) args[1] else "build/bench/bench/sparse_lmm_bench"
inst_eval <- length(args) >= 2 && args[2] == "InstEval"
home_share <- if (length(args) >= 2 && !inst_eval) as.numeric(args[2]) else 0.9
# The data directory: $VELTRA_SPARSE_BENCH_DIR when set (kept, for profiling the benchmark
# alone afterwards), otherwise a temporary one.
dir <- Sys.getenv("VELTRA_SPARSE_BENCH_DIR", file.path(tempdir(), "veltra_sparse_bench"))
dir.create(dir, showWarnings = FALSE)

if (inst_eval) {
  data(InstEval, package = "lme4")
  y <- InstEval$y
  service <- as.integer(InstEval$service) - 1L
  s <- as.integer(InstEval$s); d <- as.integer(InstEval$d); dept <- as.integer(InstEval$dept)
  n <- length(y)
} else {
  set.seed(20261212)
  n_s <- 2972; n_d <- 1128; n_dept <- 14
  lecturer_dept <- sample.int(n_dept, n_d, replace = TRUE)
  by_dept <- split(seq_len(n_d), factor(lecturer_dept, levels = seq_len(n_dept)))
  home <- sample.int(n_dept, n_s, replace = TRUE)
  count <- pmax(1, rpois(n_s, 24.7))
  s <- rep(seq_len(n_s), count)
  n <- length(s)
  at_home <- runif(n) < home_share
  d <- integer(n)
  for (i in seq_len(n)) {
    pool <- if (at_home[i]) by_dept[[home[s[i]]]] else seq_len(n_d)
    d[i] <- pool[sample.int(length(pool), 1)]
  }
  dept <- lecturer_dept[d]
  service <- rbinom(n, 1, 0.4)
  y <- 3.2 + 0.1 * service + rnorm(n_s, sd = 0.32)[s] + rnorm(n_d, sd = 0.52)[d] +
    rnorm(n_dept, sd = 0.08)[dept] + rnorm(n, sd = 1.18)
}
# Codes from 0 over the levels that occur.
recode <- function(v) match(v, sort(unique(v))) - 1
s0 <- recode(s); d0 <- recode(d); dept0 <- recode(dept)

con <- file(file.path(dir, "survey.bin"), "wb")
writeBin(c(y, as.numeric(service), as.numeric(s0), as.numeric(d0), as.numeric(dept0)), con,
         size = 8)
close(con)

peak_kb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", st[grep("^VmHWM", st)]))
}

df <- data.frame(y = y, service = factor(service), s = factor(s0), d = factor(d0),
                 dept = factor(dept0))
invisible(gc(reset = TRUE))
before_kb <- peak_kb()
t0 <- proc.time()[["elapsed"]]
fit <- lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept), data = df, REML = TRUE)
lmer_seconds <- proc.time()[["elapsed"]] - t0
after_kb <- peak_kb()
lmer_dev <- -2 * as.numeric(logLik(fit))

Sys.setenv(VELTRA_SPARSE_BENCH_DIR = dir)
out <- system2(bench_bin, c("--benchmark_format=csv", "--benchmark_filter=BM_SparseLmmSurvey/"),
               stdout = TRUE, stderr = FALSE)
csv <- read.csv(text = out[grep("^name|^\"BM_", out)])
r <- csv[1, ]
to_seconds <- function(r) r$real_time * switch(r$time_unit, ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)
v <- to_seconds(r)
veltra_dev <- as.numeric(readLines(file.path(dir, "veltra_deviance.txt"))[1])

cat(sprintf("rows %d, students %d, lecturers %d, departments %d, %s\n", n,
            length(unique(s0)), length(unique(d0)), length(unique(dept0)),
            if (inst_eval) "lme4's InstEval" else sprintf("home share %.2f", home_share)))
cat(sprintf("lmer   %.3f s  REML deviance %.8f  evaluations %d  peak RSS %.0f MB (%.0f MB before the fit)\n",
            lmer_seconds, lmer_dev, fit@optinfo$feval, after_kb / 1024, before_kb / 1024))
cat(sprintf("veltra %.3f s  REML deviance %.8f  evaluations %d  peak RSS %.0f MB (%.0f MB before the fit)\n",
            v, veltra_dev, as.integer(r$n_eval), r$peak_rss_mb, r$rss_before_mb))
cat(sprintf("ratio %.1f  deviance difference %.2e\n", lmer_seconds / v, veltra_dev - lmer_dev))
