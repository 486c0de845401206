# lme4 on the nested one-row-a-cell LMM under prior weights (lmm_nested_cells_scale/data.csv,
# written by lmm_nested_cells_scale.py): y ~ x + (1 | g/h), REML, at the weights as drawn, with
# BOBYQA to rhoend 1e-10 and a restart from its optimum.
#
# Writes lmm_nested_cells_scale/lme4.csv, one line per seed: beta, standard errors, the variances
# of g:h and g, the residual variance, the log-likelihood (the same at every scale of the
# weights: they scale the residual variance only).
#
# Run from the repository root: Rscript tests/reference/lmm_nested_cells_scale.R
suppressPackageStartupMessages(library(lme4))

dir <- file.path("tests", "reference", "lmm_nested_cells_scale")
all <- read.csv(file.path(dir, "data.csv"))
ctrl <- lmerControl(optimizer = "bobyqa", calc.derivs = FALSE,
                    optCtrl = list(rhoend = 1e-10, maxfun = 100000),
                    check.conv.singular = "ignore", check.nobs.vs.nlev = "ignore",
                    check.nobs.vs.nRE = "ignore")
f17 <- function(v) formatC(v, digits = 17, format = "g")
rows <- list()
for (seed in unique(all$seed)) {
  d <- all[all$seed == seed, ]
  d$g <- factor(d$g)
  d$h <- factor(d$h)
  fit <- lmer(y ~ x + (1 | g/h), data = d, weights = w, REML = TRUE, control = ctrl)
  fit <- lmer(y ~ x + (1 | g/h), data = d, weights = w, REML = TRUE, control = ctrl,
              start = getME(fit, "theta"))
  vc <- as.data.frame(VarCorr(fit))
  rows[[length(rows) + 1]] <- data.frame(
    seed = seed, beta0 = f17(fixef(fit)[1]), beta1 = f17(fixef(fit)[2]),
    se0 = f17(sqrt(diag(vcov(fit)))[1]), se1 = f17(sqrt(diag(vcov(fit)))[2]),
    var_gh = f17(vc$vcov[vc$grp == "h:g"]), var_g = f17(vc$vcov[vc$grp == "g"]),
    sigma2 = f17(sigma(fit)^2), loglik = f17(as.numeric(logLik(fit))))
}
write.csv(do.call(rbind, rows), file.path(dir, "lme4.csv"), row.names = FALSE, quote = FALSE)
