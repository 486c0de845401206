# Shared by glmm_agq.R and glmm_agq_gradient.R: lme4's adaptive-quadrature deviance function for
# every random-intercept logit and Poisson design of glmm_deviance/, at nAGQ 3, 7 and 25, visited
# at each of the design's parameter points. Sourced from the repository root.

# Calls row(design, point, nagq, devfun, par) for every design, nAGQ and point (point counted
# from 0, par = c(theta, beta)) and returns the character lines it gives, in that order.
agq_point_lines <- function(dir, row) {
  designs <- read.csv(file.path(dir, "designs.csv"), stringsAsFactors = FALSE)
  lines <- character()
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
        lines <- c(lines, row(d$design, i - 1, k, f, par))
      }
    }
  }
  lines
}
