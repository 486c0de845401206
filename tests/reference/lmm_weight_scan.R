# lme4 and lmerTest on the seeded LMM weight scan: nested and crossed structures under rows weighted
# far above the rest or weights spread over 1e-4..1e4 and 1e-8..1e8 (lmm_weight_scan/data.csv,
# written by lmm_weight_scan.py from lmm_weight_scan_data.py).
#
# Writes lmm_weight_scan/lme4.csv, one line per case: beta, standard errors, the random-effect
# variances and covariances in the order of the terms (";"-joined), the residual variance, the
# log-likelihood and lmerTest's Satterthwaite df of both coefficients, or the error lme4 stopped
# with. The tests read it beside the 60-digit optima to tell where lme4 reaches them.
#
# Run from the repository root: Rscript tests/reference/lmm_weight_scan.R
suppressPackageStartupMessages({
  library(lme4)
  library(lmerTest)
})

dir <- file.path("tests", "reference", "lmm_weight_scan")
source(file.path("tests", "reference", "lmer_common.R"))
all <- read.csv(file.path(dir, "data.csv"), colClasses = c("character", rep("numeric", 5)))

formulas <- list(
  nested = y ~ x + (1 | g/h),
  crossed = y ~ x + (1 | g) + (1 | h),
  crossed_slope = y ~ x + (1 + x | g) + (1 | h)
)

rows <- list()
for (name in unique(all$case)) {
  d <- all[all$case == name, ]
  d$g <- factor(d$g)
  d$h <- factor(d$h)
  if (startsWith(name, "report_")) {
    structure <- sub("^report_([a-z]+)_.*$", "\\1", name)
    reml <- TRUE
  } else {
    structure <- sub("_(reml|ml)_.*$", "", name)
    reml <- grepl("_reml_", name)
  }
  out <- tryCatch({
    fit <- fit_polished(formulas[[structure]], d, reml, weights = d$w)
    st <- lmerTest::as_lmerModLmerTest(fit)
    co <- coef(summary(st))
    vc <- c()
    for (term in VarCorr(fit)) {
      if (nrow(term) == 1) vc <- c(vc, term[1, 1]) else vc <- c(vc, term[1, 1], term[2, 1], term[2, 2])
    }
    data.frame(case = name, beta0 = co[1, "Estimate"], beta1 = co[2, "Estimate"],
               se0 = co[1, "Std. Error"], se1 = co[2, "Std. Error"],
               vc = paste(formatC(vc, digits = 17, format = "g"), collapse = ";"),
               sigma2 = sigma(fit)^2, loglik = as.numeric(logLik(fit)),
               df0 = co[1, "df"], df1 = co[2, "df"], error = "")
  }, error = function(e) {
    data.frame(case = name, beta0 = NA, beta1 = NA, se0 = NA, se1 = NA, vc = "", sigma2 = NA,
               loglik = NA, df0 = NA, df1 = NA, error = conditionMessage(e))
  })
  rows[[length(rows) + 1]] <- out
}
res <- do.call(rbind, rows)
for (k in c(2:5, 7:10)) res[[k]] <- formatC(res[[k]], digits = 17, format = "g")
write.csv(res, file.path(dir, "lme4.csv"), row.names = FALSE, quote = TRUE)
