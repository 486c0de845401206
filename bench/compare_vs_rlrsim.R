# The R side of bench/compare_vs_rlrsim.py: RLRsim::exactRLRT on the fitted lmer model, and two
# ML lmer fits plus anova(), on the CSV files the Python script wrote to the directory given.
# Prints "name median_seconds p_value" lines. Run single-threaded (OPENBLAS_NUM_THREADS=1).
suppressPackageStartupMessages({
  library(lme4)
  library(RLRsim)
})
dir <- commandArgs(trailingOnly = TRUE)[1]

median_time <- function(reps, f) {
  times <- numeric(reps)
  value <- NULL
  for (i in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    times[i] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = median(times), value = value)
}

for (name in c("exact20", "exact100")) {
  d <- read.csv(file.path(dir, paste0(name, ".csv")))
  d$g <- factor(d$g)
  m <- lmer(y ~ x + (1 | g), data = d, REML = TRUE)
  for (nsim in c(10000, 100000)) {
    r <- median_time(if (nsim == 10000) 7 else 3,
                     function() exactRLRT(m, nsim = nsim, seed = 20261008))
    cat(sprintf("%s_nsim%d %.6f %.6f\n", name, nsim, r$seconds, r$value$p.value))
  }
}

d <- read.csv(file.path(dir, "ml30.csv"))
d$g <- factor(d$g)
r <- median_time(11, function() {
  m0 <- lmer(y ~ x + (1 | g), data = d, REML = FALSE)
  m1 <- lmer(y ~ x + z + (1 | g), data = d, REML = FALSE)
  anova(m0, m1)
})
cat(sprintf("ml30 %.6f %.6g\n", r$seconds, r$value[["Pr(>Chisq)"]][2]))
