# Reference fits of linear mixed models by lme4::lmer, REML and ML, on designs simulated here.
#
# For every case it writes <case>.csv (the data: response, design columns, group codes counted
# from 0, weights, offset) and <case>_results.txt: one line per quantity, "name v1 v2 ...",
# for the criteria REML and ML. Quantities are laid out the way the engine reports them:
#   loglik       log-likelihood (restricted under REML)
#   fixef, se    fixed effects and their standard errors, in design-column order
#   sigma2       residual variance
#   tau2         per theta entry sigma2 * theta^2, blocks in declaration order
#   varcorr      per block the covariance matrix packed lower triangle by columns
#   ranef        per block (declaration order), level after level, the block's columns
# lme4 orders random terms by their number of levels; the blocks are put back in the order the
# model declares them before writing. The optimizer tolerances are tightened so that the
# reference optimum is good to far more digits than the tests ask for.
#
# Run from the repository root: Rscript tests/reference/lmm_fit.R
suppressPackageStartupMessages(library(lme4))

out_dir <- file.path("tests", "reference", "lmm_fit")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source(file.path("tests", "reference", "lmer_common.R"))

# terms: list of list(name = grouping factor name in lme4, cols = number of columns)
# in declaration order. The data are written first with 17 significant digits and read back,
# so that lme4 fits exactly the numbers the tests read.
write_case <- function(name, data, formula, terms, weights = NULL, offset = NULL) {
  back <- round_trip(data, file.path(out_dir, paste0(name, ".csv")),
                     list(w = weights, off = offset))
  data <- back
  if (!is.null(weights)) weights <- back$w
  if (!is.null(offset)) offset <- back$off
  lines <- c()
  for (reml in c(TRUE, FALSE)) {
    tag <- if (reml) "REML" else "ML"
    fit <- fit_polished(formula, data, reml, weights, offset)
    s2 <- sigma(fit)^2
    vc <- VarCorr(fit)
    re <- ranef(fit)
    th <- getME(fit, "theta")
    tau2 <- c(); varc <- c(); ranef_out <- c()
    for (t in terms) {
      m <- vc[[t$name]]
      rel <- m / s2
      f <- t(chol(rel))  # lower factor
      tau2 <- c(tau2, s2 * pack_lower(f)^2)
      varc <- c(varc, pack_lower(as.matrix(m)))
      r <- as.matrix(re[[t$name]])
      # Level codes from the row names ("7" or, for an interaction, "2:7": the last part).
      r <- r[order(as.integer(sub(".*:", "", rownames(r)))), , drop = FALSE]
      ranef_out <- c(ranef_out, as.vector(t(r)))
    }
    lines <- c(lines,
      entry("loglik", tag, as.numeric(logLik(fit))),
      entry("fixef", tag, unname(fixef(fit))),
      entry("se", tag, unname(sqrt(diag(as.matrix(vcov(fit)))))),
      entry("sigma2", tag, s2),
      entry("theta_lme4", tag, unname(th)),
      entry("tau2", tag, tau2),
      entry("varcorr", tag, varc),
      entry("ranef", tag, ranef_out))
  }
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}

# Random intercept, unbalanced groups.
set.seed(101)
G <- 20
sizes <- sample(5:15, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
b <- rnorm(G, sd = 0.8)
y <- 2 + 0.5 * x + b[g + 1] + rnorm(n)
write_case("intercept", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 | g),
           list(list(name = "g", cols = 1)))

# Correlated random intercept and slope.
set.seed(202)
G <- 25
sizes <- sample(6:14, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
L <- t(chol(matrix(c(1.0, 0.4, 0.4, 0.5), 2)))
bb <- t(L %*% matrix(rnorm(2 * G), 2))
y <- 1 - 0.7 * x + bb[g + 1, 1] + bb[g + 1, 2] * x + rnorm(n, sd = 0.7)
write_case("slope", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 + x | g),
           list(list(name = "g", cols = 2)))

# Nested (1 | g/h): three slots per group.
set.seed(303)
G <- 12; np <- 3
cells <- expand.grid(s = 0:(np - 1), g = 0:(G - 1))
reps <- sample(3:7, nrow(cells), replace = TRUE)
g <- rep(cells$g, reps)
s <- rep(cells$s, reps)
h <- g * np + s
n <- length(g)
x <- rnorm(n)
y <- 0.3 + 1.2 * x + rnorm(G, sd = 1.0)[g + 1] + rnorm(G * np, sd = 0.6)[h + 1] + rnorm(n, sd = 0.8)
write_case("nested", data.frame(y = y, x = x, g = codes_factor(g, G), h = codes_factor(h, G * np)),
           y ~ 1 + x + (1 | g) + (1 | g:h),
           list(list(name = "g", cols = 1), list(name = "g:h", cols = 1)))

# Prior weights with a random slope.
set.seed(404)
G <- 16
sizes <- sample(8:14, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
w <- runif(n, 0.5, 3)
L <- t(chol(matrix(c(0.8, -0.2, -0.2, 0.3), 2)))
bb <- t(L %*% matrix(rnorm(2 * G), 2))
y <- 0.5 + 0.8 * x + bb[g + 1, 1] + bb[g + 1, 2] * x + rnorm(n, sd = 0.9) / sqrt(w)
write_case("weights", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 + x | g),
           list(list(name = "g", cols = 2)), weights = w)

# An offset.
set.seed(505)
G <- 18
sizes <- sample(4:12, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
off <- runif(n, -2, 2)
y <- off + 1.5 - 0.4 * x + rnorm(G, sd = 0.6)[g + 1] + rnorm(n)
write_case("offset", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 | g),
           list(list(name = "g", cols = 1)), offset = off)

# Columns far from unit scale: a slope on a column of mean 1000 and sd 250, and a column of
# size 1e-3.
set.seed(606)
G <- 20
sizes <- sample(8:16, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
z1 <- rnorm(n); z2 <- rnorm(n)
x1 <- 1000 + 250 * z1
x2 <- 1e-3 * z2
L <- t(chol(matrix(c(0.9, 0.25, 0.25, 0.4), 2)))
bb <- t(L %*% matrix(rnorm(2 * G), 2))
y <- 3 + 0.6 * z1 + 0.4 * z2 + bb[g + 1, 1] + bb[g + 1, 2] * z1 + rnorm(n, sd = 0.8)
write_case("scaled", data.frame(y = y, x1 = x1, x2 = x2, g = codes_factor(g, G)),
           y ~ 1 + x1 + x2 + (1 + x1 | g),
           list(list(name = "g", cols = 2)))

# Two crossed intercept-only groupings; the second has more levels than the first.
set.seed(707)
Gg <- 8; Gf <- 14
n <- 220
g <- sample(0:(Gg - 1), n, replace = TRUE)
f <- sample(0:(Gf - 1), n, replace = TRUE)
x <- rnorm(n)
y <- 1 + 0.3 * x + rnorm(Gg, sd = 0.9)[g + 1] + rnorm(Gf, sd = 0.5)[f + 1] + rnorm(n, sd = 0.7)
write_case("crossed", data.frame(y = y, x = x, g = codes_factor(g, Gg), f = codes_factor(f, Gf)),
           y ~ 1 + x + (1 | g) + (1 | f),
           list(list(name = "g", cols = 1), list(name = "f", cols = 1)))
