# Satterthwaite degrees of freedom of linear mixed models by lmerTest, REML and ML, on designs
# simulated here.
#
# For every case it writes <case>.csv (the data: response, design columns, group codes counted
# from 0, weights) and <case>_results.txt, one line per quantity, "name v1 v2 ...", for the
# criteria REML and ML:
#   fixef, se    fixed effects and standard errors, in design-column order
#   df, t, p     the per-coefficient rows of lmerTest's summary(): Satterthwaite df, t value
#                and Pr(>|t|)
#   theta        lme4's theta (blocks in lme4's order, only for reading the output)
#   deviance     lme4's deviance (REML criterion under REML)
# The model is fitted by lme4::lmer with tight optimizer tolerances, polished by a restart from
# its optimum, and then handed to lmerTest::as_lmerModLmerTest, which computes the Hessian of the
# deviance in (theta, sigma) and the Jacobian of Var(beta) by numDeriv's Richardson extrapolation.
#
# Run from the repository root: Rscript tests/reference/satterthwaite.R
suppressPackageStartupMessages({
  library(lme4)
  library(lmerTest)
})

out_dir <- file.path("tests", "reference", "satterthwaite")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source(file.path("tests", "reference", "lmer_common.R"))

# The data are written with 17 significant digits and read back, so that lme4 fits exactly the
# numbers the tests read.
write_case <- function(name, data, formula, weights = NULL) {
  back <- round_trip(data, file.path(out_dir, paste0(name, ".csv")), list(w = weights))
  data <- back
  if (!is.null(weights)) weights <- back$w
  lines <- c()
  for (reml in c(TRUE, FALSE)) {
    tag <- if (reml) "REML" else "ML"
    fit <- fit_polished(formula, data, reml, weights)
    st <- lmerTest::as_lmerModLmerTest(fit)
    co <- coef(summary(st))
    lines <- c(lines,
      entry("fixef", tag, unname(co[, "Estimate"])),
      entry("se", tag, unname(co[, "Std. Error"])),
      entry("df", tag, unname(co[, "df"])),
      entry("t", tag, unname(co[, "t value"])),
      entry("p", tag, unname(co[, "Pr(>|t|)"])),
      entry("theta", tag, unname(getME(fit, "theta"))),
      entry("deviance", tag, unname(if (reml) getME(fit, "devcomp")$cmp["REML"]
                                    else deviance(fit))))
  }
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}

# Random intercept, unbalanced groups (deviance route).
set.seed(1201)
G <- 15
sizes <- sample(4:12, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
y <- 2 + 0.5 * x + rnorm(G, sd = 0.7)[g + 1] + rnorm(n)
write_case("intercept", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 | g))

# Correlated random intercept and slope, a second covariate without slope (gradient route).
set.seed(1202)
G <- 14
sizes <- sample(5:11, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n, mean = 2)
z <- runif(n)
L <- t(chol(matrix(c(1.0, 0.35, 0.35, 0.4), 2)))
bb <- t(L %*% matrix(rnorm(2 * G), 2))
y <- 1 - 0.7 * x + 0.4 * z + bb[g + 1, 1] + bb[g + 1, 2] * x + rnorm(n, sd = 0.8)
write_case("slope", data.frame(y = y, x = x, z = z, g = codes_factor(g, G)),
           y ~ 1 + x + z + (1 + x | g))

# Nested (1 | g/s): three slots per group (deviance route, two parameters).
set.seed(1203)
G <- 10; np <- 3
cells <- expand.grid(s = 0:(np - 1), g = 0:(G - 1))
reps <- sample(2:6, nrow(cells), replace = TRUE)
g <- rep(cells$g, reps)
s <- rep(cells$s, reps)
h <- g * np + s
n <- length(g)
x <- rnorm(n)
y <- 0.3 + 1.2 * x + rnorm(G, sd = 0.9)[g + 1] + rnorm(G * np, sd = 0.6)[h + 1] +
  rnorm(n, sd = 0.8)
write_case("nested", data.frame(y = y, x = x, g = codes_factor(g, G), s = codes_factor(s, np), h = codes_factor(h, G * np)),
           y ~ 1 + x + (1 | g) + (1 | g:h))

# Two crossed intercept-only groupings (deviance route, two parameters).
set.seed(1204)
Gg <- 7; Gf <- 11
n <- 150
g <- sample(0:(Gg - 1), n, replace = TRUE)
f <- sample(0:(Gf - 1), n, replace = TRUE)
x <- rnorm(n)
y <- 1 + 0.3 * x + rnorm(Gg, sd = 0.8)[g + 1] + rnorm(Gf, sd = 0.5)[f + 1] + rnorm(n, sd = 0.7)
write_case("crossed", data.frame(y = y, x = x, g = codes_factor(g, Gg), f = codes_factor(f, Gf)),
           y ~ 1 + x + (1 | g) + (1 | f))

# Prior weights with a correlated random slope (gradient route on a weighted kernel).
set.seed(1205)
G <- 12
sizes <- sample(7:12, G, replace = TRUE)
g <- rep(0:(G - 1), sizes)
n <- length(g)
x <- rnorm(n)
w <- runif(n, 0.5, 4)
L <- t(chol(matrix(c(0.8, -0.2, -0.2, 0.3), 2)))
bb <- t(L %*% matrix(rnorm(2 * G), 2))
y <- 0.5 + 0.8 * x + bb[g + 1, 1] + bb[g + 1, 2] * x + rnorm(n, sd = 0.9) / sqrt(w)
write_case("weights", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 + x | g),
           weights = w)

# A random intercept whose variance estimate is zero: theta sits on its boundary.
set.seed(1206)
G <- 8
g <- rep(0:(G - 1), each = 6)
n <- length(g)
x <- rnorm(n)
y <- 1 + 0.5 * x + rnorm(n)
# Remove the group means of the noise, so that the between-group variance is exactly below
# what the residual variance implies.
y <- y - ave(y - 0.5 * x, g) + mean(y - 0.5 * x)
y <- y + 0.01 * (g %% 2)
write_case("boundary", data.frame(y = y, x = x, g = codes_factor(g, G)), y ~ 1 + x + (1 | g))

# Designs for the sparse kernel.
# A crossed grouping with a correlated random slope (an extra grouping with slopes).
set.seed(1207)
Gg <- 9; Gf <- 12
n <- 240
g <- sample(0:(Gg - 1), n, replace = TRUE)
f <- sample(0:(Gf - 1), n, replace = TRUE)
x <- rnorm(n)
L <- t(chol(matrix(c(0.6, 0.15, 0.15, 0.3), 2)))
bf <- t(L %*% matrix(rnorm(2 * Gf), 2))
y <- 0.5 + 0.4 * x + rnorm(Gg, sd = 0.7)[g + 1] + bf[f + 1, 1] + bf[f + 1, 2] * x +
  rnorm(n, sd = 0.6)
write_case("crossed_slope", data.frame(y = y, x = x, g = codes_factor(g, Gg), f = codes_factor(f, Gf)),
           y ~ 1 + x + (1 | g) + (1 + x | f))

# Two crossed intercepts with more than 500 levels in total.
set.seed(1208)
Gg <- 40; Gf <- 600
n <- 2400
g <- sample(0:(Gg - 1), n, replace = TRUE)
f <- sample(0:(Gf - 1), n, replace = TRUE)
x <- rnorm(n)
y <- 1 - 0.2 * x + rnorm(Gg, sd = 0.5)[g + 1] + rnorm(Gf, sd = 0.8)[f + 1] + rnorm(n)
write_case("crossed_many", data.frame(y = y, x = x, g = codes_factor(g, Gg), f = codes_factor(f, Gf)),
           y ~ 1 + x + (1 | g) + (1 | f))
