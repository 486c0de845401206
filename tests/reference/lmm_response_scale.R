# lme4 on a linear mixed model's response times 10^k, for the test that scales the response of
# an LMM (tests/python/test_satterthwaite_origin.py): the data of satterthwaite_origin/scale.csv,
# y ~ x + (1 | g), with k in -150, 0, 150 (lme4 forms its sums on the response as given, which
# keeps them within the doubles there).
#
# Cases: reml; ml; weighted (REML, prior weights 0.5 + (i mod 4) / 2 for row i from 0); offset
# (ML, offset 0.25 x - 0.1, scaled with the response).
# Writes lmm_response_scale/scale_results.txt, one line per quantity and case and exponent,
# "<what>_<case>_<k> v1 v2 ...":
#   loglik   logLik()
#   sigma2   sigma()^2
#   varcorr  the variance of the random intercept
#   beta     fixef()
#   df       lmerTest's Satterthwaite df of each coefficient (summary of the lmerModLmerTest),
#   p        and its Pr(>|t|); for k = 0 only: neither depends on the scale, and lmerTest's
#            numerical Hessian of the deviance gives NaN at 10^-150 and 10^150
# Run from the repository root: Rscript tests/reference/lmm_response_scale.R
suppressPackageStartupMessages(library(lme4))
suppressPackageStartupMessages(library(lmerTest))
source(file.path("tests", "reference", "lmer_common.R"))
d <- read.csv(file.path("tests", "reference", "satterthwaite_origin", "scale.csv"))
d$g <- factor(d$g, levels = sort(unique(d$g)))
n <- nrow(d)
w <- 0.5 + ((seq_len(n) - 1) %% 4) / 2
o <- 0.25 * d$x - 0.1

lines <- c()
for (case in c("reml", "ml", "weighted", "offset")) {
  for (k in c(-150, 0, 150)) {
    c <- 10^k
    dk <- d
    dk$y <- d$y * c
    m <- fit_polished(y ~ x + (1 | g), dk, case %in% c("reml", "weighted"),
                      weights = if (case == "weighted") w else NULL,
                      offset = if (case == "offset") o * c else NULL)
    tag <- paste0(case, "_", if (k < 0) paste0("m", -k) else k)
    lines <- c(lines,
               entry("loglik", tag, as.numeric(logLik(m))),
               entry("sigma2", tag, sigma(m)^2),
               entry("varcorr", tag, as.numeric(VarCorr(m)$g)),
               entry("beta", tag, unname(fixef(m))))
    if (k == 0) {
      coefs <- summary(lmerTest::as_lmerModLmerTest(m))$coefficients
      lines <- c(lines, entry("df", case, unname(coefs[, "df"])),
                 entry("p", case, unname(coefs[, "Pr(>|t|)"])))
    }
  }
}
writeLines(lines, file.path("tests", "reference", "lmm_response_scale", "scale_results.txt"))
