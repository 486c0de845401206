# A Poisson random-slope design whose slope variance sits on the zero boundary: 30 groups of 500
# rows, y ~ Poisson(exp(2 + 0.3 x + u_g)) with a random intercept u_g (sd 0.5) and no random
# slope; x rounded to 3 decimals so that the data file stays small. Its Laplace fit pins the
# slope's diagonal factor entry at zero and reaches the boundary refit.
#
# Writes glmm_refit/refit.csv (the data) and glmm_refit/refit_results.txt, "key v1 v2 ..." lines:
#   loglik   logLik of glmer(y ~ x + (1 + x | g), poisson), Laplace, bobyqa to rhoend 1e-12 and
#            the inner solve to tolPwrss 1e-13, refitted from its optimum
#   theta    its relative covariance factor (L00, L10, L11); fixef its fixed effects
#   loglik_intercept  the same for y ~ x + (1 | g) (the model with the slope variance at zero and
#            the slope-intercept covariance at zero)
#
# Run from the repository root: Rscript tests/reference/glmm_refit.R
suppressPackageStartupMessages(library(lme4))
out_dir <- file.path("tests", "reference", "glmm_refit")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) paste(sprintf("%.17g", v), collapse = " ")

set.seed(9)
n_g <- 30
per <- 500
n <- n_g * per
g <- rep(0:(n_g - 1), each = per)
x <- round(rnorm(n), 3)
u <- rnorm(n_g, sd = 0.5)[g + 1]
y <- rpois(n, exp(2 + 0.3 * x + u))
path <- file.path(out_dir, "refit.csv")
write.csv(data.frame(g, x, y), path, row.names = FALSE, quote = FALSE)
data <- read.csv(path)
data$g <- factor(data$g)

ctl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                    optCtrl = list(maxfun = 1e5, rhoend = 1e-12), check.conv.singular = "ignore")
fit_twice <- function(formula) {
  fit <- glmer(formula, data = data, family = poisson(), control = ctl)
  pars <- getME(fit, c("theta", "fixef"))
  glmer(formula, data = data, family = poisson(), control = ctl,
        start = list(theta = pars$theta, fixef = pars$fixef))
}
slope <- fit_twice(y ~ x + (1 + x | g))
intercept <- fit_twice(y ~ x + (1 | g))
writeLines(c(paste("loglik", num(as.numeric(logLik(slope)))),
             paste("theta", num(unname(getME(slope, "theta")))),
             paste("fixef", num(unname(fixef(slope)))),
             paste("loglik_intercept", num(as.numeric(logLik(intercept))))),
           file.path(out_dir, "refit_results.txt"))
