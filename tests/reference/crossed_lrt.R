# Crossed Poisson GLMMs whose levels hold two to three rows each, and the sub-models of their
# likelihood-ratio rows, fitted by glmmTMB (Laplace).
#   tail:   900 rows, a with 450 levels, b with 300, y ~ x + z + (1 | a) + (1 | b)
#   narrow: 900 rows, a with 300 levels, b with 60,  y ~ x + z + (1 | a) + (1 | b)
#   slope:  1,200 rows, a with 400 levels, b with 150, c with 10,
#           y ~ x + z + (1 | a) + (1 + x | b) + (1 | c)
# y ~ Poisson(exp(0.5 + 0.3 x - 0.2 z + u_a + v_b (+ w_b x + c_c))), x and z standard normal
# rounded to 4 decimals so that the data files stay small.
#
# Writes crossed_lrt/<design>.csv (the data) and crossed_lrt/<design>_results.txt, "key v1 ..."
# lines: loglik the full model's logLik; loglik_no_x, loglik_no_z those of the model without x
# and without z (slope: only without z, x carries the random slope). glmmTMB (Laplace), its
# nlminb run to rel.tol 1e-12 and refitted from its optimum; lme4's glmer stopped up to 3e-6 of
# log-likelihood short of it on these designs. nlminb's "singular convergence (7)" warnings at
# this tolerance say that it could not lower the objective any further.
#
# Run from the repository root: Rscript tests/reference/crossed_lrt.R
suppressPackageStartupMessages(library(glmmTMB))
out_dir <- file.path("tests", "reference", "crossed_lrt")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) paste(sprintf("%.17g", v), collapse = " ")
ctl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
fit_twice <- function(formula, data) {
  fit <- glmmTMB(formula, data = data, family = poisson(), control = ctl)
  fit <- glmmTMB(formula, data = data, family = poisson(), control = ctl,
                 start = list(beta = fixef(fit)$cond, theta = getME(fit, "theta")))
  as.numeric(logLik(fit))
}

design <- function(name, seed, n, la, lb, lc, slope) {
  set.seed(seed)
  a <- sample.int(la, n, replace = TRUE) - 1
  b <- sample.int(lb, n, replace = TRUE) - 1
  c <- if (slope) sample.int(lc, n, replace = TRUE) - 1 else rep(0, n)
  x <- round(rnorm(n), 4)
  z <- round(rnorm(n), 4)
  eta <- 0.5 + 0.3 * x - 0.2 * z + rnorm(la, sd = 0.6)[a + 1] + rnorm(lb, sd = 0.5)[b + 1]
  if (slope) eta <- eta + rnorm(lb, sd = 0.2)[b + 1] * x + rnorm(lc, sd = 0.3)[c + 1]
  y <- rpois(n, exp(eta))
  path <- file.path(out_dir, paste0(name, ".csv"))
  write.csv(data.frame(a, b, c, x, z, y), path, row.names = FALSE, quote = FALSE)
  data <- read.csv(path)
  for (v in c("a", "b", "c")) data[[v]] <- factor(data[[v]])
  re <- if (slope) "(1 | a) + (1 + x | b) + (1 | c)" else "(1 | a) + (1 | b)"
  f <- function(fixed) as.formula(paste("y ~", fixed, "+", re))
  lines <- c(paste("loglik", num(fit_twice(f("x + z"), data))),
             paste("loglik_no_z", num(fit_twice(f("x"), data))))
  if (!slope) lines <- c(lines, paste("loglik_no_x", num(fit_twice(f("z"), data))))
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}
design("tail", 11, 900, 450, 300, 0, FALSE)
design("narrow", 12, 900, 300, 60, 0, FALSE)
design("slope", 13, 1200, 400, 150, 10, TRUE)
