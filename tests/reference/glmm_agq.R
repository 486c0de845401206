# lme4's adaptive Gauss-Hermite quadrature deviance at fixed (theta, beta) for the random-intercept
# logit and Poisson designs of glmm_deviance/ (data and points written by glmm_deviance.R):
# glmer(..., nAGQ = k, devFunOnly = TRUE, control = glmerControl(tolPwrss = 1e-13)) evaluated at
# c(theta, beta) for k in 3, 7, 25.
#
# At nAGQ >= 2 lme4's deviance function sums the family's deviance residuals (measured from the
# saturated model), the same scale as the engine's quadrature deviance, so `lme4_dev` is compared
# directly. (At nAGQ = 1 it is -2 log L instead; glmm_deviance.R handles that case.)
#
# Run from the repository root:  Rscript tests/reference/glmm_agq.R
# Output: glmm_agq/lme4_points.csv with design, point, nagq, lme4_dev (17 digits).
suppressPackageStartupMessages(library(lme4))
dir <- file.path("tests", "reference", "glmm_deviance")
out <- file.path("tests", "reference", "glmm_agq", "lme4_points.csv")
num <- function(v) sprintf("%.17g", v)

source(file.path("tests", "reference", "glmm_agq_points.R"))
lines <- c("design,point,nagq,lme4_dev",
           agq_point_lines(dir, function(design, point, k, f, par)
             paste(design, point, k, num(f(par)), sep = ",")))
writeLines(lines, out)
