# lme4 adaptive-quadrature fits (glmer(nAGQ = k), one random intercept) of the logit and Poisson
# data sets of glmm_fit/ (written by glmm_fit.R), k in 7 and 25, optimised with bobyqa to
# rhoend 1e-10 and the inner solve to tolPwrss 1e-13.
#
# At nAGQ >= 2 lme4's deviance function, and the logLik it reports, are measured from the
# saturated model (the sum of deviance residuals stands where -2 log L stands at nAGQ = 1;
# checked against the numpy quadrature of glmm_agq.py). The script therefore writes
#   dev     lme4's deviance function at its optimum (the engine's objective scale)
#   loglik  -dev/2 + the saturated log-likelihood with every normalising constant
#           (binomial: sum ln dbinom(s, m, s/m); Poisson: sum ln dpois(y, y))
#   theta, fixef  lme4's estimates.
#
# Run from the repository root:  Rscript tests/reference/glmm_agq_fit.R
# Output: glmm_agq/<name>_agq<k>_results.txt, "key v1 v2 ..." lines (17 digits).
suppressPackageStartupMessages(library(lme4))
data_dir <- file.path("tests", "reference", "glmm_fit")
out_dir <- file.path("tests", "reference", "glmm_agq")
num <- function(v) paste(sprintf("%.17g", v), collapse = " ")

cases <- list(
  list(name = "cbind", family = "binomial", formula = cbind(succ, fail) ~ period + (1 | g),
       factors = "period"),
  list(name = "binary", family = "binomial", formula = y ~ x1 + x2 + x3 + (1 | g),
       factors = character(0)),
  list(name = "poisson_offset", family = "poisson", formula = y ~ x + f + (1 | g),
       factors = "f", offset = "off"))
ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                     optCtrl = list(rhoend = 1e-10, maxfun = 1e5))

for (cs in cases) {
  dat <- read.csv(file.path(data_dir, paste0(cs$name, ".csv")))
  G <- max(dat$g) + 1
  dat$g <- factor(dat$g, levels = 0:(G - 1))
  for (f in cs$factors) dat[[f]] <- factor(dat[[f]], levels = sort(unique(dat[[f]])))
  fam <- if (cs$family == "binomial") binomial() else poisson()
  sat <- if (cs$name == "cbind") {
    m <- dat$succ + dat$fail
    sum(dbinom(dat$succ, m, dat$succ / m, log = TRUE))
  } else if (cs$family == "binomial") 0 else sum(dpois(dat$y, dat$y, log = TRUE))
  for (k in c(7, 25)) {
    args <- list(formula = cs$formula, data = dat, family = fam, nAGQ = k, control = ctrl)
    if (!is.null(cs$offset)) args$offset <- dat[[cs$offset]]
    fit <- do.call(glmer, args)
    dargs <- c(args, list(devFunOnly = TRUE))
    devf <- do.call(glmer, dargs)
    theta <- unname(getME(fit, "theta"))
    beta <- unname(fixef(fit))
    dev <- devf(c(theta, beta))
    lines <- c(paste("theta", num(theta)), paste("fixef", num(beta)), paste("dev", num(dev)),
               paste("loglik", num(-dev / 2 + sat)),
               paste("lme4_loglik", num(as.numeric(logLik(fit)))))
    writeLines(lines, file.path(out_dir, paste0(cs$name, "_agq", k, "_results.txt")))
  }
}
