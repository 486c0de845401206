# Fits the LMMs of lmm_variance_ratios_data.py (group sd 1 to 900 times the residual's) with lme4
# and lmerTest, and writes what the engine must reproduce at the optimum.
#
# Every fit runs bobyqa with rhoend 1e-12 from lme4's own start, then again from the best point
# found scaled by 1.5 and by 1/1.5 (entries at 0 moved to 0.5), until no start improves the
# criterion by more than 1e-10; the best is kept. At that point lmerTest gives the Satterthwaite df
# of the two coefficients (its numerical Hessian of the deviance in (theta, sigma)).
#
# Writes lmm_variance_ratios/results.csv: design, loglik (REML or ML criterion as logLik reports
# it, prior weights included), loglik_default (from lme4's start alone), sigma, theta (lme4's
# relative covariance factor, packed as getME(, "theta"), ";"-separated), df_intercept, df_x.
#
# Run from the repository root after lmm_variance_ratios_data.py:
#   Rscript tests/reference/lmm_variance_ratios.R
suppressPackageStartupMessages({
  library(lme4)
  library(lmerTest)
})
here <- file.path("tests", "reference", "lmm_variance_ratios")
data_all <- read.csv(file.path(here, "data.csv"))
designs <- read.csv(file.path(here, "designs.csv"), stringsAsFactors = FALSE)
num <- function(v) paste(sprintf("%.17g", v), collapse = ";")
ctrl <- function() {
  lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12, maxfun = 1e6),
              check.conv.singular = "ignore", check.conv.grad = "ignore",
              check.conv.hess = "ignore", calc.derivs = FALSE)
}
fit_from <- function(form, d, reml, start) {
  if (is.null(start)) {
    lmerTest::lmer(form, data = d, REML = reml, weights = w, control = ctrl())
  } else {
    lmerTest::lmer(form, data = d, REML = reml, weights = w, control = ctrl(),
                   start = list(theta = start))
  }
}
rows <- character(0)
for (i in seq_len(nrow(designs))) {
  des <- designs[i, ]
  d <- data_all[data_all$data == des$data, ]
  d$g <- factor(d$g); d$h <- factor(d$h); d$k <- factor(d$k)
  form <- as.formula(des$formula)
  reml <- des$reml == 1
  best <- fit_from(form, d, reml, NULL)
  default_ll <- as.numeric(logLik(best))
  repeat {
    improved <- FALSE
    th <- getME(best, "theta")
    lower <- getME(best, "lower")
    for (f in c(1.5, 1 / 1.5)) {
      start <- ifelse(th == 0, 0.5, th * f)
      start <- ifelse(lower == 0, pmax(start, 0), start)
      cand <- fit_from(form, d, reml, start)
      if (as.numeric(logLik(cand)) > as.numeric(logLik(best)) + 1e-10) {
        best <- cand
        improved <- TRUE
      }
    }
    if (!improved) break
  }
  df <- summary(best)$coefficients[, "df"]
  rows <- c(rows, paste(des$design, sprintf("%.17g", as.numeric(logLik(best))),
                        sprintf("%.17g", default_ll), sprintf("%.17g", sigma(best)),
                        num(getME(best, "theta")), sprintf("%.17g", df[1]),
                        sprintf("%.17g", df[2]), sep = ","))
  cat(des$design, "\n")
}
writeLines(c("design,loglik,loglik_default,sigma,theta,df_intercept,df_x", rows),
           file.path(here, "results.csv"))
