# Reference values of the GLMM Laplace deviance for models with several groupings (random
# slopes on two crossed groupings, large crossed designs, a nested grouping), from lme4's
# deviance function (glmer(..., devFunOnly = TRUE) with glmerControl(tolPwrss = 1e-13)).
#
# For every design the script simulates a data set with a fixed seed, writes it to
# glmm_packed/<design>.csv (17 significant digits), reads it back and evaluates lme4's deviance
# function at a few (theta, beta) points, written to glmm_packed/<design>_points.csv.
#
# Data columns: y (binomial: proportion of successes), w (binomial trials, else 1), g (primary
# code, 0-based), h (code of the second grouping, 0-based; for the nested design the global code
# of the inner level, g * slots + slot), x (the covariate of the slopes and of the fixed part).
# Fixed part: intercept and x (X_0 = 1, X_1 = x).
# Points: theta_* in the engine's order (the primary grouping's block, then the second
# grouping's; each block's lower-triangular factor column by column), beta_0, beta_1,
# lme4_dev, two_sat_loglik (2 x the saturated log-likelihood with every normalising constant).
# The identity: engine Laplace deviance - two_sat_loglik = lme4_dev.
#
# Fits (glmm_packed/<design>_results.txt): lme4 under glmerControl(optimizer = "bobyqa",
# tolPwrss = 1e-13, optCtrl = list(rhoend = 1e-10, maxfun = 1e5)) and glmmTMB polished by nlminb
# with a tightened inner solve (as in glmm_fit.R): loglik, fixef, theta (engine order), ranef
# (engine order: the primary grouping's levels, q values each, then the second grouping's).
#
# Run from the repository root:  Rscript tests/reference/glmm_packed.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

out_dir <- file.path("tests", "reference", "glmm_packed")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) sprintf("%.17g", v)

crossed_codes <- function(n, G, H) {
  i <- 0:(n - 1)
  list(g = i %% G, h = (i * 7 + i %/% G) %% H)
}

sim_poisson_slopes <- function() {
  set.seed(31001)
  G <- 60; H <- 40; n <- 1200
  cc <- crossed_codes(n, G, H)
  x <- rnorm(n)
  bg <- matrix(rnorm(2 * G), G, 2) %*% t(matrix(c(0.5, 0, -0.1, 0.25), 2, 2, byrow = TRUE))
  bh <- matrix(rnorm(2 * H), H, 2) %*% t(matrix(c(0.4, 0, 0.1, 0.2), 2, 2, byrow = TRUE))
  eta <- 0.3 + 0.4 * x + bg[cc$g + 1, 1] + bg[cc$g + 1, 2] * x + bh[cc$h + 1, 1] + bh[cc$h + 1, 2] * x
  list(data = data.frame(y = rpois(n, exp(eta)), w = 1, g = cc$g, h = cc$h, x = x),
       family = "poisson", form = y ~ x + (1 + x | g) + (1 + x | h), qg = 2, qh = 2,
       theta_map = identity)
}

sim_binary_crossed <- function() {
  set.seed(31002)
  G <- 620; H <- 520; n <- 6000
  cc <- crossed_codes(n, G, H)
  x <- rnorm(n)
  eta <- -0.2 + 0.5 * x + rnorm(G, sd = 0.8)[cc$g + 1] + rnorm(H, sd = 0.6)[cc$h + 1]
  list(data = data.frame(y = rbinom(n, 1, plogis(eta)), w = 1, g = cc$g, h = cc$h, x = x),
       family = "binomial", form = y ~ x + (1 | g) + (1 | h), qg = 1, qh = 1,
       theta_map = identity)
}

sim_cbind_slope <- function() {
  set.seed(31003)
  G <- 50; H <- 20; n <- 500
  cc <- crossed_codes(n, G, H)
  x <- runif(n, -1.5, 1.5)
  w <- sample(2:20, n, replace = TRUE)
  bh <- matrix(rnorm(2 * H), H, 2) %*% t(matrix(c(0.5, 0, 0.2, 0.3), 2, 2, byrow = TRUE))
  eta <- -0.5 + 0.3 * x + rnorm(G, sd = 0.6)[cc$g + 1] + bh[cc$h + 1, 1] + bh[cc$h + 1, 2] * x
  s <- rbinom(n, w, plogis(eta))
  list(data = data.frame(y = s / w, w = w, g = cc$g, h = cc$h, x = x),
       family = "binomial", form = y ~ x + (1 | g) + (1 + x | h), qg = 1, qh = 2,
       theta_map = identity)
}

sim_nested <- function() {
  set.seed(31004)
  A <- 30; S <- 10; per <- 3
  a <- rep(0:(A - 1), each = S * per)
  slot <- rep(rep(0:(S - 1), each = per), times = A)
  n <- length(a)
  x <- rnorm(n)
  b <- a * S + slot
  eta <- 0.2 + 0.3 * x + rnorm(A, sd = 0.7)[a + 1] + rnorm(A * S, sd = 0.5)[b + 1]
  # lme4 puts the inner term (b:a, more levels) first; the engine puts the primary a first.
  list(data = data.frame(y = rpois(n, exp(eta)), w = 1, g = a, h = b, x = x),
       family = "poisson", form = y ~ x + (1 | g / hh), qg = 1, qh = 1,
       theta_map = function(t) c(t[2], t[1]))
}

designs <- list(poisson_slopes = sim_poisson_slopes(), binary_crossed = sim_binary_crossed(),
                cbind_slope = sim_cbind_slope(), nested = sim_nested())

two_sat <- function(d, family) {
  if (family == "binomial") {
    s <- round(d$y * d$w)
    2 * sum(dbinom(s, d$w, s / d$w, log = TRUE))
  } else {
    2 * sum(dpois(d$y, d$y, log = TRUE))
  }
}

# Points: near the truth and away from it, in the engine's theta order.
points_for <- function(qg, qh) {
  tg <- if (qg == 2) list(c(0.5, -0.1, 0.25), c(0.8, 0.2, 0.1), c(0.3, 0, 0.4)) else list(0.7, 1.1, 0.3)
  th <- if (qh == 2) list(c(0.4, 0.1, 0.2), c(0.2, -0.2, 0.3), c(0.6, 0.05, 0.15)) else list(0.5, 0.2, 0.9)
  be <- list(c(0.2, 0.4), c(-0.3, 0.6), c(0.0, 0.1))
  lapply(1:3, function(k) list(theta = c(tg[[k]], th[[k]]), beta = be[[k]]))
}

glmer_ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                           optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
summary_rows <- list()
for (name in names(designs)) {
  d <- designs[[name]]
  path <- file.path(out_dir, paste0(name, ".csv"))
  dat <- d$data
  write.csv(data.frame(y = num(dat$y), w = num(dat$w), g = dat$g, h = dat$h, x = num(dat$x)),
            path, row.names = FALSE, quote = FALSE)
  back <- read.csv(path)
  rdat <- data.frame(y = back$y, w = back$w, x = back$x, g = factor(back$g),
                     hh = factor(back$h %% 10), h = factor(back$h))
  fam <- if (d$family == "binomial") binomial() else poisson()
  devf <- if (d$family == "binomial") {
    glmer(d$form, data = rdat, family = fam, weights = w, devFunOnly = TRUE,
          control = glmerControl(tolPwrss = 1e-13))
  } else {
    glmer(d$form, data = rdat, family = fam, devFunOnly = TRUE,
          control = glmerControl(tolPwrss = 1e-13))
  }
  sat <- two_sat(back, d$family)
  rows <- list()
  for (pt in points_for(d$qg, d$qh)) {
    lme <- devf(c(d$theta_map(pt$theta), pt$beta))
    row <- list()
    for (j in seq_along(pt$theta)) row[[paste0("theta_", j - 1)]] <- num(pt$theta[j])
    for (j in seq_along(pt$beta)) row[[paste0("beta_", j - 1)]] <- num(pt$beta[j])
    row$lme4_dev <- num(lme)
    row$two_sat_loglik <- num(sat)
    rows[[length(rows) + 1]] <- as.data.frame(row)
  }
  write.csv(do.call(rbind, rows), file.path(out_dir, paste0(name, "_points.csv")),
            row.names = FALSE, quote = FALSE)

  # Fits at tight controls.
  fit <- if (d$family == "binomial") {
    glmer(d$form, data = rdat, family = fam, weights = w, control = glmer_ctrl)
  } else {
    glmer(d$form, data = rdat, family = fam, control = glmer_ctrl)
  }
  theta <- d$theta_map(unname(getME(fit, "theta")))  # the map is its own inverse here
  re <- ranef(fit)
  inner <- if (name == "nested") "hh:g" else "h"
  re_engine <- c(as.vector(t(as.matrix(re$g))), as.vector(t(as.matrix(re[[inner]]))))
  tfit <- if (d$family == "binomial") {
    glmmTMB(d$form, data = rdat, family = fam, weights = w)
  } else {
    glmmTMB(d$form, data = rdat, family = fam)
  }
  obj <- tfit$obj
  opt <- tmb_optimum(tfit)
  tmb_loglik <- -obj$fn(opt$par)
  nm <- names(opt$par)
  lines <- c(paste("loglik", paste(num(as.numeric(logLik(fit))), collapse = " ")),
             paste("tmb_loglik", num(tmb_loglik)),
             paste("fixef", paste(num(unname(fixef(fit))), collapse = " ")),
             paste("tmb_fixef", paste(num(unname(opt$par[nm == "beta"])), collapse = " ")),
             paste("theta", paste(num(theta), collapse = " ")),
             paste("ranef", paste(num(re_engine), collapse = " ")))
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
  cat(sprintf("%s: lme4 loglik %.10f, glmmTMB %.10f\n", name, as.numeric(logLik(fit)), tmb_loglik))
  summary_rows[[name]] <- data.frame(design = name, family = d$family, n = nrow(back),
                                     G = length(unique(back$g)), H = length(unique(back$h)),
                                     qg = d$qg, qh = d$qh)
}
write.csv(do.call(rbind, summary_rows), file.path(out_dir, "designs.csv"), row.names = FALSE,
          quote = FALSE)
cat(sprintf("R %s, lme4 %s\n", getRversion(), packageVersion("lme4")))
