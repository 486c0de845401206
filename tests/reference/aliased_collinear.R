# Reference fits of designs whose aliased column is an exact combination, with large
# coefficients, of earlier columns that are themselves nearly collinear. The normal equations
# square the condition number of those columns, so the remainder of the combination computed
# from X'X is mostly rounding error; R's QR of X (dqrdc2, tol 1e-7) puts it near 1e-16.
#
# 1. A seeded family, from R's lm. Design s (seeds 1 .. 300): n rows (8 to 60); x1 with three
#    decimals; a chain x2 .. xK (K from 2 to 4), each x_k = x_(k-1) + d * sd(x_(k-1)) * noise with
#    d = 10^u, u uniform in (-4.5, -3.5); then c = sum_i a_i (x_(i+1) - x_i) / d with a_i of two
#    decimals (aliased), and on every other seed a further independent column z after it (kept).
#    y ~ x1 + ... + xK + c [+ z], y = 1 + x1 + noise.
#    aliased/collinear_family.txt, one block per design:
#      design <seed> <n> <number of columns of the data, y first>
#      <name> v1 .. vn               one line per data column, 17 significant digits
#      aliased 0/1 per coefficient (intercept first)
#      coef (NaN at aliased coefficients)
#      rss
#    The data are written with 17 digits and read back before the fit, so lm fits exactly the
#    numbers the tests read.
#
# 2. The reproducer of eight rows (x3 = (x2 - x1) / d exactly up to rounding, d = 1e-4 of x1's
#    scale) as a Gaussian linear model (lm), a Poisson GLM (glm: aliased flags under its default
#    control, coefficients of the kept columns iterated to epsilon 1e-14) and a Gaussian
#    LMM with a random intercept over three groups (lmer, REML, polished); lmer drops aliased
#    columns itself (check.rankX):
#    aliased/collinear_reproducer_results.txt: lines "<key>_<model> v1 v2 ...", keys aliased, coef
#    (NaN at aliased), and rss (lm), loglik (glm, lmer).
#
# Run from the repository root: Rscript tests/reference/aliased_collinear.R
suppressPackageStartupMessages(library(lme4))
source(file.path("tests", "reference", "lmer_common.R"))
out_dir <- file.path("tests", "reference", "aliased")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

coef_line <- function(b) {
  aliased <- is.na(b)
  b[aliased] <- NaN
  c(paste("aliased", paste(as.integer(aliased), collapse = " ")), paste("coef", fmt(b)))
}

# The data as the tests read them: every value through its 17-digit text.
through_text <- function(d) as.data.frame(lapply(d, function(v) as.numeric(formatC(v, digits = 17, format = "g"))))

family_design <- function(seed) {
  set.seed(seed)
  n <- sample(8:60, 1)
  k <- sample(2:4, 1)
  d <- 10^runif(1, -4.5, -3.5)
  xs <- list(round(rnorm(n), 3))
  for (j in 2:k) xs[[j]] <- xs[[j - 1]] + d * sd(xs[[j - 1]]) * rnorm(n)
  a <- round(rnorm(k - 1), 2)
  comb <- Reduce(`+`, lapply(seq_len(k - 1), function(i) a[i] * (xs[[i + 1]] - xs[[i]]) / d))
  data <- c(list(y = 1 + xs[[1]] + rnorm(n)), setNames(xs, paste0("x", seq_len(k))), list(c = comb))
  if (seed %% 2 == 0) data$z <- rnorm(n)
  through_text(as.data.frame(data))
}

lines <- c()
for (seed in 1:300) {
  d <- family_design(seed)
  fit <- lm(as.formula(paste("y ~", paste(names(d)[-1], collapse = " + "))), data = d)
  lines <- c(lines, paste("design", seed, nrow(d), ncol(d)),
             vapply(names(d), function(v) paste(v, fmt(d[[v]])), ""),
             coef_line(coef(fit)), paste("rss", fmt(sum(residuals(fit)^2))))
}
writeLines(lines, file.path(out_dir, "collinear_family.txt"))

# The reproducer, with the numbers exactly as the tests pass them.
rep_data <- data.frame(
  y = c(0.53, 1.66, 0.63, -0.18, -1.52, -1.56, 0.2, 0.69),
  c = c(1, 3, 0, 2, 5, 1, 0, 2),
  x1 = c(-1.431, -0.937, 0.394, -0.524, 0.526, 0.807, -1.444, 1.017),
  x2 = c(-1.4310894, -0.9366859000000001, 0.39410935, -0.52408085, 0.52603015, 0.80703225,
         -1.4439505, 1.01720895),
  x3 = c(-0.596000000000115, 2.0939999999998924, 0.7290000000000537, -0.5390000000001413,
         0.2009999999996737, 0.21499999999970618, 0.33000000000023755, 1.3929999999999036),
  g = factor(c(0, 1, 2, 0, 1, 2, 0, 1)))
out <- c()
add <- function(tag, key, v) out <<- c(out, paste(paste0(key, "_", tag), fmt(v)))
add_coef <- function(tag, b) {
  aliased <- is.na(b)
  b[aliased] <- NaN
  add(tag, "aliased", as.integer(aliased))
  add(tag, "coef", b)
}
fit <- lm(y ~ x1 + x2 + x3, data = rep_data)
add_coef("lm", coef(fit))
add("lm", "rss", sum(residuals(fit)^2))
# glm's QR tolerance is min(1e-7, epsilon / 1000): under its default control (tol 1e-11) it drops
# x3, under a tight one it would keep it. The aliased flags come from the default control, the
# fit itself from the kept columns iterated to epsilon 1e-14.
aliased <- is.na(coef(glm(c ~ x1 + x2 + x3, family = poisson, data = rep_data)))
fit <- glm(c ~ x1 + x2, family = poisson, data = rep_data,
           control = glm.control(epsilon = 1e-14, maxit = 100))
b <- setNames(rep(NA_real_, 4), c("(Intercept)", "x1", "x2", "x3"))
b[names(coef(fit))] <- coef(fit)
stopifnot(identical(is.na(b), aliased))
add_coef("glm", b)
add("glm", "loglik", as.numeric(logLik(fit)))
# lmer refuses a rank-deficient fixed design by dropping the aliased column itself
# (check.rankX = "message+drop.cols"); its coefficients are then widened back with NaN.
fit <- fit_polished(y ~ x1 + x2 + x3 + (1 | g), rep_data, TRUE)
b <- setNames(rep(NA_real_, 4), c("(Intercept)", "x1", "x2", "x3"))
b[names(fixef(fit))] <- fixef(fit)
add_coef("lmer", b)
add("lmer", "loglik", as.numeric(logLik(fit)))
writeLines(out, file.path(out_dir, "collinear_reproducer_results.txt"))
