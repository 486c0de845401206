# Crossed Poisson GLMMs with random slopes whose levels hold few rows each, fitted by glmmTMB
# (Laplace), with the standard errors of the fixed effects from the exact Hessian.
#   s5: 1,130 rows, y ~ x + z + f + (1 | a) + (1 + x | b),      a 230 levels, b 328
#   s6:   680 rows, y ~ x + z + f + (1 + x | a) + (1 + x | b),  a 140 levels, b 260
#   s9: 2,000 rows, y ~ x + z + f + (1 + x | a) + (1 + x | b),  a 380 levels, b 290
# The data (crossed_slopes/<design>.csv) come from crossed_slopes_data.py.
#
# The optimum is glmmTMB's polished by glmm_tmb_optimum.R. The Hessian over all outer parameters
# is the Jacobian of TMB's exact (automatic-differentiation) gradient of the Laplace objective,
# by Richardson extrapolation (numDeriv), symmetrised; the standard errors are the square roots
# of the fixed effects' block of its inverse (the same block whatever the parametrisation of the
# covariance, at a stationary point). se_sdreport: glmmTMB's own vcov() of its unpolished fit.
#
# Writes crossed_slopes/<design>_results.txt, "key v1 ..." lines: loglik, fixef (intercept, x,
# z, f1, f2), se, se_sdreport.
#
# Run from the repository root (design names: only those):
#   Rscript tests/reference/crossed_slopes.R [s9]
suppressPackageStartupMessages({
  library(glmmTMB)
  library(numDeriv)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))
out_dir <- file.path("tests", "reference", "crossed_slopes")
num <- function(v) paste(sprintf("%.17g", v), collapse = " ")
forms <- list(s5 = y ~ x + z + f + (1 | a) + (1 + x | b),
              s6 = y ~ x + z + f + (1 + x | a) + (1 + x | b),
              s9 = y ~ x + z + f + (1 + x | a) + (1 + x | b))
wanted <- commandArgs(TRUE)
if (length(wanted) == 0) wanted <- names(forms)
for (name in wanted) {
  d <- read.csv(file.path(out_dir, paste0(name, ".csv")))
  for (k in c("a", "b", "f")) d[[k]] <- factor(d[[k]])
  fit <- glmmTMB(forms[[name]], data = d, family = poisson())
  se_sdr <- sqrt(diag(vcov(fit)$cond))
  opt <- tmb_optimum(fit)
  obj <- fit$obj
  par <- opt$par
  H <- jacobian(obj$gr, par, method = "Richardson")
  H <- (H + t(H)) / 2
  beta <- which(names(par) == "beta")
  se <- sqrt(diag(solve(H))[beta])
  lines <- c(paste("loglik", num(-obj$fn(par))),
             paste("fixef", num(par[beta])),
             paste("se", num(se)),
             paste("se_sdreport", num(se_sdr)),
             paste("max_abs_gradient", num(max(abs(obj$gr(par))))))
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
  cat(name, "\n"); cat(lines, sep = "\n")
}
