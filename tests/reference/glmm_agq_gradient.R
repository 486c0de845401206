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

designs <- read.csv(file.path(dir, "designs.csv"), stringsAsFactors = FALSE)
max_p <- 4
lines <- paste(c("design,point,nagq", paste0("g_", 0:max_p)), collapse = ",")
for (r in seq_len(nrow(designs))) {
  d <- designs[r, ]
  if (d$q != 1 || !(d$link %in% c("logit", "log")) || !(d$family %in% c("binomial", "poisson")))
    next
  data <- read.csv(file.path(dir, paste0(d$design, ".csv")))
  pts <- read.csv(file.path(dir, paste0(d$design, "_points.csv")))
  X <- as.matrix(data[, paste0("X_", 0:(d$p - 1)), drop = FALSE])
  data$g <- factor(data$g)
  fam <- if (d$family == "binomial") binomial() else poisson()
  for (k in c(3, 7, 25)) {
    f <- glmer(y ~ 0 + X + (1 | g), data = data, family = fam, weights = w,
               offset = data$offset, nAGQ = k, devFunOnly = TRUE,
               control = glmerControl(tolPwrss = 1e-13))
    for (i in seq_len(nrow(pts))) {
      par <- c(pts$theta_0[i], unlist(pts[i, paste0("beta_", 0:(d$p - 1))]))
      g <- grad(f, par, method.args = list(eps = 1e-4, d = 1e-3, r = 6))
      g <- c(g, rep(NA, max_p + 1 - length(g)))
      lines <- c(lines, paste(d$design, i - 1, k, paste(num(g), collapse = ","), sep = ","))
    }
  }
}
writeLines(lines, out)
