# lme4 adaptive-quadrature fits (glmer, nAGQ = 5) of y ~ x + (1 | g) on the designs of
# glmm_extremes/ (written by glmm_extremes_data.py): binomial logit and Poisson, with one row
# with a response at offset -30. lme4's links clamp the mean (logit at |eta| = 30, log at a mean
# of 2.2e-16), so it cannot reach offsets of -300 and beyond; at -30 the row's mean, e^-30 or
# less, moves no estimate by more than about 1e-12, so these are the fits that the engine gives
# with that row at -300 to -1000.
# The cloglog link is left out: lme4 holds its mean within [2.2e-16, 1 - 2.2e-16], which moves
# its optimum on these designs by 2e-3 to 2e-2 (an unclamped quadrature ranks it below the
# engine's). Optimised with bobyqa to rhoend 1e-10, the inner solve to tolPwrss 1e-13.
#
# Run from the repository root:  OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_extremes.R
# Output: glmm_extremes/glmm_extremes_results.txt, lines "<family>_<link>_<seed> theta beta0
# beta1" (17 digits).
suppressPackageStartupMessages(library(lme4))
dir <- file.path("tests", "reference", "glmm_extremes")
num <- function(v) paste(sprintf("%.17g", v), collapse = " ")
ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                     optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
out <- character(0)
cases <- list(c("binomial", "logit"), c("poisson", "log"))
for (cs in cases) {
  for (seed in 100:102) {
    dat <- read.csv(file.path(dir, paste0(cs[1], "_", seed, ".csv")))
    dat$g <- factor(dat$g)
    fam <- if (cs[1] == "binomial") binomial(link = cs[2]) else poisson()
    fit <- glmer(y ~ x + (1 | g), data = dat, family = fam, offset = dat$off, nAGQ = 5,
                 control = ctrl)
    out <- c(out, paste(paste0(cs[1], "_", cs[2], "_", seed),
                        num(c(unname(getME(fit, "theta")), unname(fixef(fit))))))
  }
}
writeLines(out, file.path(dir, "glmm_extremes_results.txt"))
