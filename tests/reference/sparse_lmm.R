# Reference fits by lme4::lmer, REML and ML, of linear mixed models that need the sparse kernel
# (crossed groupings with many levels, a nested pair beside a large crossed grouping, a crossed
# random slope), on designs simulated here.
#
# For every case it writes <case>.csv (response, covariate, group codes counted from 0) and
# <case>_results.txt, one line per quantity "name v1 v2 ...", for REML and ML:
#   loglik       log-likelihood (restricted under REML)
#   fixef, se    fixed effects and their standard errors, in design-column order
#   sigma2       residual variance
#   theta        relative covariance factors, blocks in the model's declaration order, each
#                packed lower triangle by columns (lme4's own theta reordered)
#   ranef        per block (declaration order), level after level, the block's columns
# lme4 orders random terms by their number of levels; the blocks are put back in declaration
# order before writing. Optimizer tolerances are tightened so the reference optimum is good to
# far more digits than the tests ask for.
#
# Run from the repository root: Rscript tests/reference/sparse_lmm.R
suppressPackageStartupMessages(library(lme4))

out_dir <- file.path("tests", "reference", "sparse_lmm")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source(file.path("tests", "reference", "lmer_common.R"))

# terms: lme4 grouping names in declaration order. Data go through a 17-digit CSV round trip
# first, so lme4 fits exactly the numbers the tests read.
write_case <- function(name, data, formula, terms, weighted = FALSE) {
  back <- round_trip(data, file.path(out_dir, paste0(name, ".csv")))
  lines <- c()
  for (reml in c(TRUE, FALSE)) {
    tag <- if (reml) "REML" else "ML"
    fit <- fit_polished(formula, back, reml, if (weighted) back$w)
    s2 <- sigma(fit)^2
    th <- getME(fit, "theta")
    cnms <- getME(fit, "cnms")
    # Split lme4's theta into its terms (lme4 order), then write them in declaration order.
    th_terms <- list()
    at <- 0
    for (i in seq_along(cnms)) {
      k <- length(cnms[[i]])
      len <- k * (k + 1) / 2
      th_terms[[names(cnms)[i]]] <- th[(at + 1):(at + len)]
      at <- at + len
    }
    re <- ranef(fit)
    theta_out <- c(); ranef_out <- c()
    for (t in terms) {
      theta_out <- c(theta_out, th_terms[[t]])
      r <- as.matrix(re[[t]])
      # Level codes from the row names: "7", or "2:3" for an interaction (ordered by its first
      # code, then its second: the padded order a * slots + b of a nested level).
      parts <- strsplit(rownames(r), ":", fixed = TRUE)
      first <- as.integer(sapply(parts, `[`, 1))
      second <- as.integer(sapply(parts, function(v) if (length(v) > 1) v[2] else "0"))
      r <- r[order(first, second), , drop = FALSE]
      ranef_out <- c(ranef_out, as.vector(t(r)))
    }
    lines <- c(lines,
      entry("loglik", tag, as.numeric(logLik(fit))),
      entry("fixef", tag, unname(fixef(fit))),
      entry("se", tag, unname(sqrt(diag(as.matrix(vcov(fit)))))),
      entry("sigma2", tag, s2),
      entry("theta", tag, unname(theta_out)),
      entry("ranef", tag, ranef_out))
  }
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}

# Codes renumbered 0, 1, ... over the levels that occur (lme4 drops levels without rows).
fac <- function(codes) {
  u <- sort(unique(codes))
  factor(match(codes, u) - 1, levels = seq_along(u) - 1)
}

# Two crossed intercepts: 2500 primary levels, 600 crossed levels. Each primary group meets a
# few crossed levels near its own position (classes that share neighbouring rooms), so the
# crossed tail is sparse; every crossed level occurs.
set.seed(1101)
G <- 2500; F <- 600
g <- rep(0:(G - 1), each = 3)
n <- length(g)
f <- (floor(g * F / G) + sample(-4:4, n, replace = TRUE)) %% F
x <- rnorm(n)
y <- 1 + 0.4 * x + rnorm(G, sd = 0.7)[g + 1] + rnorm(F, sd = 0.5)[f + 1] + rnorm(n, sd = 0.8)
write_case("crossed_two", data.frame(y = y, x = x, g = fac(g), f = fac(f)),
           y ~ 1 + x + (1 | g) + (1 | f), c("g", "f"))

# Three crossed intercepts: 2000, 450 and 80 levels (530 crossed levels in total).
set.seed(2202)
G <- 2000; F <- 450; H <- 80
g <- rep(0:(G - 1), each = 4)
n <- length(g)
f <- (floor(g * F / G) + sample(-3:3, n, replace = TRUE)) %% F
h <- sample(0:(H - 1), n, replace = TRUE)
x <- rnorm(n)
y <- 2 - 0.3 * x + rnorm(G, sd = 0.6)[g + 1] + rnorm(F, sd = 0.4)[f + 1] +
  rnorm(H, sd = 0.3)[h + 1] + rnorm(n, sd = 0.9)
write_case("crossed_three", data.frame(y = y, x = x, g = fac(g), f = fac(f), h = fac(h)),
           y ~ 1 + x + (1 | g) + (1 | f) + (1 | h), c("g", "f", "h"))

# A nested pair (1 | a) + (1 | a:b), four slots per a, beside a crossed intercept with 700
# levels. b is the slot within a; s = a * 4 + b is the padded code of the pair's nested level.
set.seed(3303)
A <- 40; B <- 4; C <- 700
cells <- expand.grid(b = 0:(B - 1), a = 0:(A - 1))
reps <- sample(20:30, nrow(cells), replace = TRUE)
a <- rep(cells$a, reps)
b <- rep(cells$b, reps)
n <- length(a)
cc <- (floor(a * C / A) + sample(0:(2 * C / A), n, replace = TRUE)) %% C
x <- rnorm(n)
y <- 0.5 + 0.8 * x + rnorm(A, sd = 0.9)[a + 1] + rnorm(A * B, sd = 0.5)[a * B + b + 1] +
  rnorm(C, sd = 0.4)[cc + 1] + rnorm(n, sd = 0.7)
write_case("nested", data.frame(y = y, x = x, a = fac(a), b = fac(b), c = fac(cc)),
           y ~ 1 + x + (1 | a) + (1 | a:b) + (1 | c), c("a", "a:b", "c"))

# A crossed random slope: (1 | g) + (1 + x | f), 40 primary and 150 crossed levels.
set.seed(4404)
G <- 40; F <- 150
g <- rep(0:(G - 1), each = 60)
n <- length(g)
f <- sample(0:(F - 1), n, replace = TRUE)
x <- rnorm(n)
L <- t(chol(matrix(c(0.6, 0.15, 0.15, 0.3), 2)))
bf <- t(L %*% matrix(rnorm(2 * F), 2))
y <- 1 + 0.5 * x + rnorm(G, sd = 0.8)[g + 1] + bf[f + 1, 1] + bf[f + 1, 2] * x + rnorm(n, sd = 0.6)
write_case("crossed_slope", data.frame(y = y, x = x, g = fac(g), f = fac(f)),
           y ~ 1 + x + (1 | g) + (1 + x | f), c("g", "f"))

# Prior weights with two crossed intercepts (520 crossed levels).
set.seed(5505)
G <- 300; F <- 520
g <- rep(0:(G - 1), each = 6)
n <- length(g)
f <- (floor(g * F / G) + sample(-5:5, n, replace = TRUE)) %% F
x <- rnorm(n)
w <- runif(n, 0.4, 2.5)
y <- 0.7 - 0.5 * x + rnorm(G, sd = 0.6)[g + 1] + rnorm(F, sd = 0.5)[f + 1] + rnorm(n, sd = 0.9) / sqrt(w)
write_case("crossed_weights", data.frame(y = y, x = x, w = w, g = fac(g), f = fac(f)),
           y ~ 1 + x + (1 | g) + (1 | f), c("g", "f"), weighted = TRUE)
