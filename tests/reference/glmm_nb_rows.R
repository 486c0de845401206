# Reference fits of negative-binomial GLMMs with many rows per random effect by glmmTMB (nbinom2,
# Laplace), on the data glmm_nb_rows_data.py writes. For every design it writes
# glmm_nb_rows/<design>_results.txt, one line per quantity "key v1 v2 ...":
#   tmb_loglik   Laplace log-likelihood
#   tmb_fixef    fixed effects in model-matrix column order
#   tmb_shape    the negative binomial's shape (glmmTMB's sigma)
#   tmb_pd       1 when glmmTMB's Hessian is positive definite
# glmmTMB's fit is polished by nlminb from its optimum with a tight inner solve.
#
# Run from the repository root:  OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_nb_rows.R
suppressPackageStartupMessages(library(glmmTMB))
dir <- "tests/reference/glmm_nb_rows"
designs <- list(near_poisson = y ~ x + (1 + x | a), slope_two = y ~ x + (1 + x | a) + (1 | b))
for (name in names(designs)) {
  d <- read.csv(file.path(dir, paste0(name, ".csv")))
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  m <- glmmTMB(designs[[name]], data = d, family = nbinom2(),
               control = glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-14)))
  m2 <- update(m, start = list(beta = fixef(m)$cond, theta = m$fit$par[names(m$fit$par) == "theta"],
                               betad = m$fit$par[names(m$fit$par) == "betad"]))
  if (as.numeric(logLik(m2)) > as.numeric(logLik(m))) m <- m2
  out <- file.path(dir, paste0(name, "_results.txt"))
  lines <- c(sprintf("tmb_loglik %.17g", as.numeric(logLik(m))),
             paste("tmb_fixef", paste(sprintf("%.17g", fixef(m)$cond), collapse = " ")),
             sprintf("tmb_shape %.17g", sigma(m)),
             sprintf("tmb_pd %d", as.integer(isTRUE(m$sdr$pdHess))))
  writeLines(lines, out)
  cat(name, lines, sep = "\n")
}
