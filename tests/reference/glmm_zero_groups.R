# Reference fits for the Poisson and negative binomial GLMMs of glmm_zero_groups_data.py (some
# group's counts all 0): glmmTMB (Laplace, as the engine; nbinom2 for the negative binomial)
# from its default start, and again from a start 5 standard deviations out (the log standard
# deviation of g raised by log 5, the fixed effects and dispersion from the first fit). Where
# the likelihood rises as the variance grows the second fit goes further out.
#
# Writes glmm_zero_groups/results.csv, per design: the log-likelihood and the variance of g of
# both fits and their convergence codes.
#
# Run from the repository root: Rscript tests/reference/glmm_zero_groups.R
suppressPackageStartupMessages(library(glmmTMB))

out_dir <- file.path("tests", "reference", "glmm_zero_groups")
rows <- read.csv(file.path(out_dir, "rows.csv"))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

fit_one <- function(d, start = NULL) {
  fam <- if (d$family[1] == "poisson") poisson() else nbinom2()
  suppressWarnings(tryCatch(glmmTMB(y ~ x + (1 | g), data = d, family = fam, start = start),
                            error = function(e) NULL))
}

summary_of <- function(f) {
  if (is.null(f)) return(c(NA, NA, NA))
  c(as.numeric(logLik(f)), as.numeric(VarCorr(f)$cond$g), f$fit$convergence)
}

out <- c("design,family,loglik,var_g,convergence,warm_loglik,warm_var_g,warm_convergence")
for (k in sort(unique(rows$design))) {
  d <- rows[rows$design == k, ]
  d$g <- factor(d$g)
  cold <- fit_one(d)
  ws <- c(NA, NA, NA)
  if (!is.null(cold)) {
    p <- cold$fit$parfull
    start <- list(theta = unname(p[names(p) == "theta"]) + log(5),
                  beta = unname(p[names(p) == "beta"]))
    if (any(names(p) == "betadisp")) start$betadisp <- unname(p[names(p) == "betadisp"])
    ws <- summary_of(fit_one(d, start))
  }
  out <- c(out, paste(k, d$family[1], paste(fmt(summary_of(cold)), collapse = ","),
                      paste(fmt(ws), collapse = ","), sep = ","))
}
writeLines(out, file.path(out_dir, "results.csv"))
cat(sprintf("R %s, glmmTMB %s\n", getRversion(), packageVersion("glmmTMB")))
