# The gradient of lme4's adaptive Gauss-Hermite deviance function in (theta, beta) for the
# random-intercept logit and Poisson designs of glmm_deviance/, by numDeriv's Richardson
# extrapolation: glmer(..., nAGQ = k, devFunOnly = TRUE, control = glmerControl(tolPwrss = 1e-13))
# differentiated at c(theta, beta) for k in 3, 7, 25. The deviance is measured from the saturated
# model at nAGQ >= 2, a constant shift that leaves the gradient unchanged.
#
# Run from the repository root:  Rscript tests/reference/glmm_agq_gradient.R
# Output: glmm_agq/lme4_gradients.csv with design, point, nagq, then g_0 (theta) and g_1 .. g_p
# (beta), 17 digits.
suppressPackageStartupMessages({
  library(lme4)
  library(numDeriv)
})
dir <- file.path("tests", "reference", "glmm_deviance")
out <- file.path("tests", "reference", "glmm_agq", "lme4_gradients.csv")
num <- function(v) sprintf("%.17g", v)

source(file.path("tests", "reference", "glmm_agq_points.R"))
max_p <- 4
lines <- c(paste(c("design,point,nagq", paste0("g_", 0:max_p)), collapse = ","),
           agq_point_lines(dir, function(design, point, k, f, par) {
             g <- grad(f, par, method.args = list(eps = 1e-4, d = 1e-3, r = 6))
             g <- c(g, rep(NA, max_p + 1 - length(g)))
             paste(design, point, k, paste(num(g), collapse = ","), sep = ",")
           }))
writeLines(lines, out)
