# lme4 on the heavy-row families of lmm_heavy_zero_point_data.py (data.csv written by it):
# the random-slope family by ML at rows weighted 2^30 and 2^40, beside lm() (the same model with
# every variance 0); the crossed family by REML and ML. BOBYQA to rhoend 1e-12.
#
# Writes lmm_heavy_zero_point/lme4.csv: family, seed, criterion, lme4's log-likelihood and theta
# (";"-separated), lm's log-likelihood (slope family), and lme4's error where it stopped.
#
# Run from the repository root: Rscript tests/reference/lmm_heavy_zero_point.R
suppressPackageStartupMessages(library(lme4))

dir <- file.path("tests", "reference", "lmm_heavy_zero_point")
all <- read.csv(file.path(dir, "data.csv"))
ctrl <- lmerControl(optimizer = "bobyqa", calc.derivs = FALSE,
                    optCtrl = list(rhoend = 1e-12, maxfun = 100000),
                    check.conv.singular = "ignore", check.nobs.vs.nlev = "ignore",
                    check.nobs.vs.nRE = "ignore")
f17 <- function(v) trimws(formatC(v, digits = 17, format = "g"))
rows <- list()
for (family in unique(all$family)) for (seed in unique(all$seed)) {
  d <- all[all$family == family & all$seed == seed, ]
  d$g <- factor(d$g)
  d$h <- factor(d$h)
  slope <- family != "crossed"
  for (reml in if (slope) FALSE else c(TRUE, FALSE)) {
    form <- if (slope) y ~ x + (1 + x | g) else y ~ x + (1 | g) + (1 | h)
    fit <- tryCatch(lmer(form, data = d, weights = w, REML = reml, control = ctrl),
                    error = function(e) conditionMessage(e))
    ok <- !is.character(fit)
    rows[[length(rows) + 1]] <- data.frame(
      family = family, seed = seed, criterion = if (reml) "reml" else "ml",
      loglik = if (ok) f17(as.numeric(logLik(fit))) else "",
      theta = if (ok) paste(f17(getME(fit, "theta")), collapse = ";") else "",
      lm_loglik = if (slope) f17(as.numeric(logLik(lm(y ~ x, data = d, weights = w)))) else "",
      error = if (ok) "" else gsub(",", " ", fit))
  }
}
write.csv(do.call(rbind, rows), file.path(dir, "lme4.csv"), row.names = FALSE, quote = FALSE)
