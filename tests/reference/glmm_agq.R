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

designs <- read.csv(file.path(dir, "designs.csv"), stringsAsFactors = FALSE)
lines <- "design,point,nagq,lme4_dev"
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
      lines <- c(lines, paste(d$design, i - 1, k, num(f(par)), sep = ","))
    }
  }
}
writeLines(lines, out)
