# Reference fits for the separation tests: GLMs whose data have a finite optimum although an
# offset is large or a covariate that interacts with a factor lies far from 0, and binomial
# GLMMs of the same kind.
#
# Writes into glm_separation/:
#   family.csv          the seeded GLM designs, one row per observation: design id, kind, y, x,
#                       f (factor code 0..2), h (factor code 0..2), off (offset); x is written
#                       unshifted, the tests move it
#   family_results.csv  per design and shift (in sd of x): R's glm converged flag, its
#                       log-likelihood, its largest |eta|
#   family_glmm_results.csv  per logit design, glmer's (Laplace) log-likelihood of
#                       y ~ x * f + (1 | g) with g = row index mod 6, unshifted
#   glmm.csv, glmm_results.csv   binomial GLMMs y ~ x * f + offset(off) + (1 | g) fitted by
#                       lme4::glmer (Laplace) at shifts 0, 6.5, 100 and 1e4 sd
#   repro_results.txt   "key v1 v2 ..." lines for the reproducers (log-likelihoods and
#                       coefficients of R's glm)
# Kinds: pois_off  y ~ x * f + offset(off), Poisson, offsets of log exposures (sd 1.5) and a
#                  few rows at -40;  logit  y ~ x * f, binomial;  pois_int  y ~ x * f + h,
#                  Poisson. R's glm runs with epsilon 1e-15 and maxit 1000.
#
# Run from the repository root: Rscript tests/reference/glm_separation.R
suppressPackageStartupMessages(library(lme4))

out_dir <- file.path("tests", "reference", "glm_separation")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) formatC(v, digits = 17, format = "g")
ctl <- glm.control(epsilon = 1e-15, maxit = 1000)
SHIFTS <- c(0, 6.5, 20, 100, 1e3, 1e4)

set.seed(20571)
rows <- list()
results <- list()
design <- 0
for (kind in c("pois_off", "logit", "pois_int")) {
  for (rep in 1:25) {
    design <- design + 1
    n <- sample(c(30, 40, 60), 1)
    x <- round(rnorm(n, 3, 1.5), 4)
    f <- sample(0:2, n, replace = TRUE)
    h <- sample(0:2, n, replace = TRUE)
    off <- rep(0, n)
    b <- rnorm(6, 0, 0.6)
    lp <- b[1] + b[2] * (x - 3) + c(0, b[3], b[4])[f + 1] + c(0, b[5], b[6])[f + 1] * (x - 3)
    if (kind == "pois_off") {
      off <- round(rnorm(n, 0, 1.5), 4)
      off[sample(n, 2)] <- -40
      y <- rpois(n, exp(lp - 0.5 + off))
    } else if (kind == "logit") {
      y <- rbinom(n, 1, plogis(lp))
    } else {
      y <- rpois(n, exp(lp + 1 + 0.3 * h))
    }
    rows[[design]] <- data.frame(design, kind, y, x = x, f, h, off)
    for (s in SHIFTS) {
      xs <- x + s * sd(x)
      dat <- data.frame(y, xs, f = factor(f), h = factor(h), off)
      fit <- tryCatch(suppressWarnings(switch(kind,
        pois_off = glm(y ~ xs * f + offset(off), poisson, dat, control = ctl),
        logit = glm(y ~ xs * f, binomial, dat, control = ctl),
        pois_int = glm(y ~ xs * f + h, poisson, dat, control = ctl))),
        error = function(e) NULL)
      if (is.null(fit)) {
        results[[length(results) + 1]] <- data.frame(design, shift = s, converged = 0,
                                                     loglik = NaN, max_eta = NaN)
      } else {
        results[[length(results) + 1]] <- data.frame(
          design, shift = s, converged = as.integer(fit$converged),
          loglik = as.numeric(logLik(fit)), max_eta = max(abs(fit$linear.predictors)))
      }
    }
  }
}
data <- do.call(rbind, rows)
res <- do.call(rbind, results)
write.csv(data, file.path(out_dir, "family.csv"), row.names = FALSE, quote = FALSE)
res$loglik <- fmt(res$loglik)
res$max_eta <- fmt(res$max_eta)
write.csv(res, file.path(out_dir, "family_results.csv"), row.names = FALSE, quote = FALSE)

# The logit designs with a grouping of six levels (row i in level i mod 6): y ~ x * f + (1 | g) by
# glmer (Laplace), unshifted; the tests move x and expect the same log-likelihood.
results <- list()
for (d in unique(data$design[data$kind == "logit"])) {
  dd <- data[data$design == d, ]
  dd$f <- factor(dd$f)
  dd$g <- factor((seq_len(nrow(dd)) - 1) %% 6)
  fit <- suppressWarnings(suppressMessages(glmer(
    y ~ x * f + (1 | g), dd, binomial,
    control = glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5)))))
  results[[length(results) + 1]] <- data.frame(design = d, loglik = as.numeric(logLik(fit)))
}
res <- do.call(rbind, results)
res$loglik <- fmt(res$loglik)
write.csv(res, file.path(out_dir, "family_glmm_results.csv"), row.names = FALSE, quote = FALSE)

# Binomial GLMMs with offsets and a covariate that interacts with a factor, at the same shifts.
set.seed(20572)
rows <- list()
results <- list()
for (design in 1:6) {
  n <- 120
  g <- rep(0:11, each = 10)
  x <- round(rnorm(n, 2, 1), 4)
  f <- sample(0:2, n, replace = TRUE)
  off <- round(rnorm(n, 0, 1), 4)
  u <- rnorm(12, 0, 0.8)
  lp <- -0.3 + 0.6 * (x - 2) + c(0, 0.4, -0.5)[f + 1] + c(0, -0.5, 0.3)[f + 1] * (x - 2) +
    0.5 * off + u[g + 1]
  y <- rbinom(n, 1, plogis(lp))
  rows[[design]] <- data.frame(design, y, x, f, g, off)
  for (s in c(0, 6.5, 100, 1e4)) {
    dat <- data.frame(y, xs = x + s * sd(x), f = factor(f), g = factor(g), off)
    fit <- suppressWarnings(suppressMessages(glmer(
      y ~ xs * f + offset(off) + (1 | g), dat, binomial,
      control = glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5)))))
    results[[length(results) + 1]] <- data.frame(design, shift = s,
                                                 loglik = as.numeric(logLik(fit)))
  }
}
data <- do.call(rbind, rows)
write.csv(data, file.path(out_dir, "glmm.csv"), row.names = FALSE, quote = FALSE)
res <- do.call(rbind, results)
res$loglik <- fmt(res$loglik)
write.csv(res, file.path(out_dir, "glmm_results.csv"), row.names = FALSE, quote = FALSE)

# Reproducers.
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, paste(fmt(v), collapse = " ")))
cnt <- c(0, 3, 7, 1, 3, 1, 85, 0, 8, 0, 19, 11, 0, 71, 0, 1, 7, 0, 8, 2, 2, 1)
lexpo <- c(2.08, 1.38, 2.96, -0.38, 0.65, 0.49, 2.8, -0.62, 2.53, -0.19, 2.78, 2.82, -0.37, 0.88,
           -0.35, 1.47, 1.53, 0.79, 2.3, 0.17, 0.08, 0.03)
z <- c(12.55, 11.49, 6.19, 9.51, 13.48, 10.76, 16.59, 8.48, 8.99, 8.56, 12.62, 1.37, 11.11, 8.32,
       16.82, 12.49, 8.23, 7.06, 11.68, 10.52, 14.26, 4.89)
pos <- c(1.06, 0.6, 0.1, 0.26, 2.38, 1.21, 39.84, 14.88, 0.14, 1.71, 14.41, 2.09, 1.46, 70.54,
         6.85, 11.03, 6.54, 0.55, 1.29, 3.55, 4.72, 0.44)
fk <- factor(c("K", "q", "m", "B2", "lo")[c(4, 0, 3, 4, 2, 3, 2, 1, 2, 2, 2, 0, 2, 4, 0, 4, 1, 2,
                                              0, 3, 1, 1) + 1],
             levels = c("K", "q", "m", "B2", "lo"))
fit <- glm(cnt ~ offset(lexpo) + pos + pos:fk + I(z^3):pos:fk, poisson, control = ctl)
put("offset_loglik", as.numeric(logLik(fit)))
put("offset_min_mu", min(fitted(fit)))

y <- c(8, 3, 12, 582, 2, 8, 23, 4, 4, 40, 24, 13, 1550, 4, 29, 5, 19, 13, 14, 3, 17, 554, 8, 4, 2,
       84, 4, 35, 6, 8, 2, 8, 8, 3, 12, 9, 172, 3, 2, 8, 3, 10)
x <- c(4.251, 5.73, 9.567, 29.848, 4.474, 5.95, 11.187, 4.428, 6.942, 20.596, 13.156, 6.24, 39.776,
       5.48, 13.652, 7.334, 12.172, 9.75, 7.576, 7.034, 11.234, 28.015, 10.142, 5.372, 4.55,
       24.137, 7.99, 17.184, 6.171, 6.614, 6.428, 9.408, 4.865, 4.818, 9.936, 8.788, 27.703, 5.513,
       4.397, 9.743, 5.737, 7.422)
f <- factor(c(2, 1, 2, 1, 1, 3, 2, 2, 3, 3, 0, 3, 2, 1, 2, 0, 1, 3, 2, 3, 3, 0, 1, 3, 1, 3, 3, 2, 0,
              1, 0, 2, 0, 3, 2, 1, 3, 3, 1, 0, 3, 0))
h <- factor(c(1, 0, 0, 2, 1, 0, 1, 2, 1, 1, 1, 2, 1, 0, 0, 0, 2, 2, 0, 2, 2, 0, 1, 0, 1, 1, 1, 1, 0,
              1, 1, 1, 2, 0, 1, 0, 0, 2, 0, 0, 1, 2))
for (s in c(0, 40, 81.3, 120)) {
  xs <- x + s
  fit <- glm(y ~ xs * f + h, poisson, control = ctl)
  put(paste0("shift_loglik_", s), as.numeric(logLik(fit)))
  put(paste0("shift_slope_", s), coef(fit)[["xs"]])
}
writeLines(lines, file.path(out_dir, "repro_results.txt"))
