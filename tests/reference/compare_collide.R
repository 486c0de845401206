# Wald F tests of Gamma GLMs (log link) whose factors' level names make coefficient names of two
# terms coincide in the comparisons' data: car::linearHypothesis of every coefficient the larger
# model adds, on glm fits iterated to convergence. R names the columns its own way, so the
# hypotheses are written by column, not by name.
#
# Reads compare/collide.csv (y, x and the factor codes fa, fb from 0; made by numpy's
# default_rng(42): fa, fb uniform on 0..2, x standard normal, y Gamma with shape 4 and mean
# exp(0.5 + 0.3 fa - 0.4 fb + 0.3 x)) and writes compare/collide_results.txt, one line per
# quantity: "name F df den_df p".
#
# Run from the repository root: Rscript tests/reference/compare_collide.R
suppressPackageStartupMessages(library(car))

dir <- file.path("tests", "reference", "compare")
d <- read.csv(file.path(dir, "collide.csv"))
d$fa <- factor(d$fa, levels = 0:2)
d$fb <- factor(d$fb, levels = 0:2)
control <- glm.control(epsilon = 1e-12, maxit = 100)
lines <- c()
wald_f <- function(key, formula, added) {
  fit <- glm(formula, family = Gamma(link = "log"), data = d, control = control)
  names <- names(coef(fit))
  hyp <- diag(length(names))[grepl(added, names), , drop = FALSE]
  h <- linearHypothesis(fit, hyp, rhs = rep(0, nrow(hyp)), test = "F")
  lines <<- c(lines, paste(key, sprintf("%.17g", h$F[2]), h$Df[2], h$Res.Df[2],
                           sprintf("%.17g", h[["Pr(>F)"]][2])))
}
# y ~ fa*fb + x against y ~ fa + x: fb and fa:fb (6 columns).
wald_f("interaction", y ~ fa * fb + x, "^fb|:fb")
# y ~ fa + fb + x against y ~ fa + x: fb (2 columns).
wald_f("main", y ~ fa + fb + x, "^fb")
writeLines(lines, file.path(dir, "collide_results.txt"))
