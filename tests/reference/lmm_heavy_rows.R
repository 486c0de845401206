# lme4 and lmerTest on `y ~ x + (1 | g)` by REML with one to three rows weighted far above the
# rest: the designs of lmm_heavy_rows/data.csv (written by lmm_heavy_rows_exact.py).
#
# Writes lmm_heavy_rows/lme4.csv, one line per case: beta, standard errors, the random-intercept
# variance tau2, the residual variance sigma2, the REML log-likelihood and lmerTest's
# Satterthwaite df of both coefficients, or the error lme4 stopped with (the other fields NA).
# lme4 forms the penalised cross-products, so from some weight on it refuses ("Downdated VtV is
# not positive definite"); the tests compare with it where it fits and with the 60-digit optimum
# of lmm_heavy_rows_exact.py everywhere.
#
# Run from the repository root: Rscript tests/reference/lmm_heavy_rows.R
suppressPackageStartupMessages({
  library(lme4)
  library(lmerTest)
})

dir <- file.path("tests", "reference", "lmm_heavy_rows")
source(file.path("tests", "reference", "lmer_common.R"))
all <- read.csv(file.path(dir, "data.csv"), colClasses = c("character", rep("numeric", 4)))

rows <- list()
for (name in unique(all$case)) {
  d <- all[all$case == name, ]
  d$g <- factor(d$g)
  out <- tryCatch({
    fit <- fit_polished(y ~ x + (1 | g), d, TRUE, weights = d$w)
    st <- lmerTest::as_lmerModLmerTest(fit)
    co <- coef(summary(st))
    vc <- as.data.frame(VarCorr(fit))
    data.frame(case = name, beta0 = co[1, "Estimate"], beta1 = co[2, "Estimate"],
               se0 = co[1, "Std. Error"], se1 = co[2, "Std. Error"],
               tau2 = vc$vcov[1], sigma2 = sigma(fit)^2,
               loglik = as.numeric(logLik(fit)), df0 = co[1, "df"], df1 = co[2, "df"],
               error = "")
  }, error = function(e) {
    data.frame(case = name, beta0 = NA, beta1 = NA, se0 = NA, se1 = NA, tau2 = NA, sigma2 = NA,
               loglik = NA, df0 = NA, df1 = NA, error = conditionMessage(e))
  })
  rows[[length(rows) + 1]] <- out
}
res <- do.call(rbind, rows)
for (k in 2:10) res[[k]] <- formatC(res[[k]], digits = 17, format = "g")
write.csv(res, file.path(dir, "lme4.csv"), row.names = FALSE, quote = TRUE)
