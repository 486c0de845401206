# Reference values of the GLMM Laplace deviance at fixed parameter points, from glmmTMB's
# objective (fit$obj$fn) and lme4's deviance function (glmer(..., devFunOnly = TRUE) with
# glmerControl(tolPwrss = 1e-13)).
#
# For every design below the script simulates a data set with a fixed seed, writes it to
# glmm_deviance/<design>.csv (17 significant digits) and reads it back, fits glmmTMB once to
# find the optimum, and evaluates both references at about five points near and away from it.
# The points are written in veltra's coordinates (see glmm_deviance/README.md for the file
# formats, the coordinate maps and the identity the C++ tests check):
#   theta     Lambda's lower triangle column by column (q = 2: a, b, c with
#             Lambda = [a 0; b c]); the random effects are b = Lambda u, u ~ N(0, I), for every
#             family (Gamma and negative binomial included: no scale factor)
#   beta      fixed effects in the model-matrix column order written to the data file
#   log_disp  Gamma: log of the dispersion phi (variance phi mu^2); negative binomial: log of
#             the shape k (variance mu + mu^2 / k); absent for binomial and Poisson
#
# Run from the repository root:  Rscript tests/reference/glmm_deviance.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})

out_dir <- file.path("tests", "reference", "glmm_deviance")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) sprintf("%.17g", v)

# ---------------------------------------------------------------- simulation
# Each simulator returns a data frame with y, w (binomial: trials, y the proportion; else 1),
# g (0-based group), off (offset, 0 when the design has none) and the covariates its
# formulas use.
sim_binom_cbind <- function() {
  set.seed(26001)
  G <- 15
  g <- rep(0:(G - 1), each = 4)
  period <- rep(1:4, times = G)
  w <- sample(2:30, length(g), replace = TRUE)
  b <- rnorm(G, sd = 0.7)
  eta <- -1.2 + c(0, -0.9, -1.1, -1.6)[period] + b[g + 1]
  succ <- rbinom(length(g), w, plogis(eta))
  data.frame(y = succ / w, w = w, g = g, off = 0, period = period)
}

sim_binary <- function() {
  set.seed(26002)
  G <- 500
  sizes <- sample(3:12, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x1 <- rnorm(n)
  x2 <- runif(n, -1, 1)
  x3 <- rbinom(n, 1, 0.4)
  b <- rnorm(G, sd = 0.9)
  eta <- -0.4 + 0.7 * x1 - 0.5 * x2 + 0.6 * x3 + b[g + 1]
  data.frame(y = rbinom(n, 1, plogis(eta)), w = 1, g = g, off = 0, x1 = x1, x2 = x2, x3 = x3)
}

sim_poisson_offset <- function() {
  set.seed(26003)
  G <- 118
  sizes <- sample(2:7, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- rnorm(n)
  f <- sample(1:3, n, replace = TRUE)
  off <- log(runif(n, 0.5, 3))
  b <- rnorm(G, sd = 0.6)
  eta <- 0.3 + 0.4 * x + c(0, 0.5, -0.3)[f] + off + b[g + 1]
  data.frame(y = rpois(n, exp(eta)), w = 1, g = g, off = off, x = x, f = f)
}

sim_slope <- function(seed, family, link = "logit") {
  set.seed(seed)
  G <- 40
  sizes <- sample(6:14, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- runif(n, -1.5, 1.5)
  L <- matrix(c(0.7, 0, -0.15, 0.35), 2, 2, byrow = TRUE)
  bb <- matrix(rnorm(2 * G), G, 2) %*% t(L)
  if (family == "poisson") {
    eta <- 0.8 + 0.3 * x + bb[g + 1, 1] + bb[g + 1, 2] * x
    y <- rpois(n, exp(eta))
  } else {
    eta <- -0.2 + 0.8 * x + bb[g + 1, 1] + bb[g + 1, 2] * x
    y <- rbinom(n, 1, binomial(link = link)$linkinv(eta))
  }
  data.frame(y = y, w = 1, g = g, off = 0, x = x)
}

sim_binary_link <- function(seed, link) {
  set.seed(seed)
  G <- 60
  sizes <- sample(5:12, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- rnorm(n)
  f <- sample(1:3, n, replace = TRUE)
  b <- rnorm(G, sd = 0.6)
  eta <- -0.3 + 0.5 * x + c(0, 0.4, -0.2)[f] + b[g + 1]
  inv <- binomial(link = link)$linkinv
  data.frame(y = rbinom(n, 1, inv(eta)), w = 1, g = g, off = 0, x = x, f = f)
}

sim_cbind_link <- function(seed, link) {
  set.seed(seed)
  G <- 30
  sizes <- sample(3:6, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- rnorm(n)
  w <- sample(1:15, n, replace = TRUE)
  b <- rnorm(G, sd = 0.5)
  eta <- -0.6 + 0.4 * x + b[g + 1]
  inv <- binomial(link = link)$linkinv
  data.frame(y = rbinom(n, w, inv(eta)) / w, w = w, g = g, off = 0, x = x)
}

sim_gamma <- function() {
  set.seed(26008)
  G <- 40
  sizes <- sample(4:10, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- rnorm(n)
  b <- rnorm(G, sd = 0.4)
  mu <- exp(1.0 + 0.3 * x + b[g + 1])
  shape <- 3
  data.frame(y = rgamma(n, shape = shape, scale = mu / shape), w = 1, g = g, off = 0, x = x)
}

sim_negbin <- function() {
  set.seed(26009)
  G <- 50
  sizes <- sample(4:10, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  x <- rnorm(n)
  b <- rnorm(G, sd = 0.5)
  mu <- exp(1.2 + 0.4 * x + b[g + 1])
  data.frame(y = rnbinom(n, size = 2.5, mu = mu), w = 1, g = g, off = 0, x = x)
}

# ---------------------------------------------------------------- designs
# fixed: right-hand side of the fixed part; slope: the random-slope covariate or NULL.
# lme4: whether lme4's deviance function is a reference (canonical links only).
designs <- list(
  list(name = "binom_cbind", family = "binomial", link = "logit", sim = sim_binom_cbind,
       fixed = "factor(period)", slope = NULL, lme4 = TRUE),
  list(name = "binary", family = "binomial", link = "logit", sim = sim_binary,
       fixed = "x1 + x2 + x3", slope = NULL, lme4 = TRUE),
  list(name = "poisson_offset", family = "poisson", link = "log", sim = sim_poisson_offset,
       fixed = "x + factor(f)", slope = NULL, lme4 = TRUE),
  list(name = "poisson_slope", family = "poisson", link = "log",
       sim = function() sim_slope(26004, "poisson"), fixed = "x", slope = "x", lme4 = TRUE),
  list(name = "binary_slope", family = "binomial", link = "logit",
       sim = function() sim_slope(26005, "binomial"), fixed = "x", slope = "x", lme4 = TRUE),
  list(name = "binary_probit", family = "binomial", link = "probit",
       sim = function() sim_binary_link(26006, "probit"), fixed = "x + factor(f)",
       slope = NULL, lme4 = FALSE),
  list(name = "probit_slope", family = "binomial", link = "probit",
       sim = function() sim_slope(26013, "binomial", "probit"), fixed = "x", slope = "x",
       lme4 = FALSE),
  list(name = "cbind_cloglog", family = "binomial", link = "cloglog",
       sim = function() sim_cbind_link(26007, "cloglog"), fixed = "x", slope = NULL,
       lme4 = FALSE),
  list(name = "gamma_log", family = "Gamma", link = "log", sim = sim_gamma, fixed = "x",
       slope = NULL, lme4 = FALSE),
  list(name = "negbin", family = "negative_binomial", link = "log", sim = sim_negbin,
       fixed = "x", slope = NULL, lme4 = FALSE)
)

# ---------------------------------------------------------------- constants
# Twice the saturated log-likelihood (every mean equal to its observation), with all
# normalising constants, for binomial (y a proportion of w trials) and Poisson.
two_sat_loglik <- function(family, y, w) {
  if (family == "binomial") {
    s <- round(y * w)
    2 * sum(dbinom(s, w, s / w, log = TRUE))
  } else if (family == "poisson") {
    2 * sum(dpois(y, y, log = TRUE))
  } else {
    NA_real_
  }
}

# The dispersion term that turns the Laplace deviance into -2 times the Laplace log-likelihood:
# Gamma at dispersion phi = exp(log_disp): 2 sum log y + sum 2 Q(1 / phi),
#   Q(k) = k - k log k + lgamma(k)  (prior weights all 1);
# negative binomial at shape k = exp(log_disp): -2 times the saturated log-likelihood.
disp_term <- function(family, y, log_disp) {
  if (family == "Gamma") {
    k <- exp(-log_disp)
    2 * sum(log(y)) + length(y) * 2 * (k - k * log(k) + lgamma(k))
  } else if (family == "negative_binomial") {
    -2 * sum(dnbinom(y, size = exp(log_disp), mu = y, log = TRUE))
  } else {
    0
  }
}

# ---------------------------------------------------------------- coordinate maps
source(file.path("tests", "reference", "glmm_theta_maps.R"))

# glmmTMB's dispersion parameter betad <-> veltra log_disp. glmmTMB's Gamma takes the shape
# exp(betad) (phi = 1 / shape), its nbinom2 the shape exp(betad).
tmb_disp_sign <- function(family) if (family == "Gamma") -1 else 1

# ---------------------------------------------------------------- points
# Five points: the optimum and four away from it, moving theta, beta and the dispersion; a
# sixth at log_disp = 0 for Gamma and the negative binomial.
make_points <- function(theta, beta, log_disp, q) {
  p <- length(beta)
  alt <- rep(c(1, -1), length.out = p)
  pts <- list()
  add <- function(th, be, ld) pts[[length(pts) + 1]] <<- list(theta = th, beta = be, log_disp = ld)
  if (q == 1) {
    add(theta, beta, log_disp)
    add(theta * 0.6, beta + 0.05 * alt, log_disp - 0.3)
    add(theta * 1.8, beta - 0.1 * alt, log_disp + 0.4)
    add(0.15, beta + 0.2, log_disp)
    add(theta * 1.2, beta - 0.25, log_disp - 0.6)
    # Dispersion (or shape) exactly 1: the engine then uses the prior weights unscaled.
    if (!is.na(log_disp)) add(theta, beta, 0)
  } else {
    add(theta, beta, log_disp)
    add(theta * c(0.6, 1, 0.7), beta + 0.05 * alt, log_disp)
    add(c(theta[1] * 1.5, -theta[2] - 0.2, theta[3] * 0.6), beta - 0.1 * alt, log_disp)
    add(c(0.3, 0.25, 0.15), beta + 0.2, log_disp)
    add(c(theta[1] * 1.1, theta[2] + 0.3, theta[3] * 1.5), beta - 0.15, log_disp)
  }
  pts
}

# ---------------------------------------------------------------- cross-check
# A direct evaluation of the same Laplace deviance, used only to check the coordinate maps to
# glmmTMB: the clusters are independent given (theta, beta), so each cluster's mode is found by
# its own Newton iteration (with step halving) on -log f(y | u) + |u|^2 / 2, and the
# log-determinant takes the observed information -d^2 log f / d eta^2 as weights.
#
# Row log-likelihood with its first two derivatives in eta.
rowll <- function(family, link, y, w, eta, ld) {
  if (family == "binomial") {
    s <- round(y * w)
    # mu and its first two derivatives in eta
    if (link == "logit") {
      mu <- plogis(eta); m1 <- mu * (1 - mu); m2 <- m1 * (1 - 2 * mu)
    } else if (link == "probit") {
      mu <- pnorm(eta); m1 <- dnorm(eta); m2 <- -eta * m1
    } else {
      mu <- -expm1(-exp(eta)); m1 <- exp(eta - exp(eta)); m2 <- m1 * (1 - exp(eta))
    }
    ll <- dbinom(s, w, mu, log = TRUE)
    a <- s / mu - (w - s) / (1 - mu)
    d1 <- a * m1
    d2 <- (-s / mu^2 - (w - s) / (1 - mu)^2) * m1^2 + a * m2
  } else if (family == "poisson") {
    mu <- exp(eta); ll <- dpois(y, mu, log = TRUE); d1 <- y - mu; d2 <- -mu
  } else if (family == "Gamma") {
    nu <- exp(-ld); mu <- exp(eta)
    ll <- dgamma(y, shape = nu, scale = mu / nu, log = TRUE)
    d1 <- -nu + nu * y / mu; d2 <- -nu * y / mu
  } else {
    k <- exp(ld); mu <- exp(eta)
    ll <- dnbinom(y, size = k, mu = mu, log = TRUE)
    d1 <- y - (y + k) * mu / (k + mu); d2 <- -(y + k) * mu * k / (k + mu)^2
  }
  list(ll = ll, d1 = d1, d2 = d2)
}
laplace_direct <- function(dat, family, link, theta, beta, ld, q) {
  X <- as.matrix(dat[, grep("^X_", names(dat))])
  Z <- as.matrix(dat[, grep("^Z_", names(dat)), drop = FALSE])
  G <- max(dat$g) + 1
  gi <- dat$g + 1
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- theta
  M <- Z %*% L  # rows of Z Lambda
  eta0 <- drop(X %*% beta) + dat$offset
  u <- matrix(0, G, q)
  obj <- function(u) {
    eta <- eta0 + rowSums(M * u[gi, , drop = FALSE])
    r <- rowll(family, link, dat$y, dat$w, eta, ld)
    list(r = r, f = -rowsum(r$ll, gi, reorder = TRUE)[, 1] + 0.5 * rowSums(u^2))
  }
  # Per-cluster Hessian entries of -log f(y | u) + |u|^2 / 2 (q = 2: h11, h12, h22).
  hess <- function(r) {
    h11 <- rowsum(-r$d2 * M[, 1]^2, gi)[, 1] + 1
    if (q == 1) return(list(h11 = h11))
    list(h11 = h11, h12 = rowsum(-r$d2 * M[, 1] * M[, 2], gi)[, 1],
         h22 = rowsum(-r$d2 * M[, 2]^2, gi)[, 1] + 1)
  }
  cur <- obj(u)
  for (it in 1:200) {
    r <- cur$r
    g1 <- -rowsum(M * r$d1, gi) + u
    h <- hess(r)
    if (q == 1) {
      step <- g1 / h$h11
    } else {
      det <- h$h11 * h$h22 - h$h12^2
      step <- cbind((h$h22 * g1[, 1] - h$h12 * g1[, 2]) / det,
                    (h$h11 * g1[, 2] - h$h12 * g1[, 1]) / det)
    }
    if (max(abs(step)) < 1e-15) break
    t <- rep(1, G)
    for (h in 1:40) {
      un <- u - step * t
      new <- obj(un)
      bad <- new$f > cur$f + 1e-12 * abs(cur$f)
      if (!any(bad)) break
      t[bad] <- t[bad] / 2
    }
    u <- un; cur <- new
  }
  h <- hess(cur$r)
  logdet <- if (q == 1) sum(log(h$h11)) else sum(log(h$h11 * h$h22 - h$h12^2))
  -2 * sum(cur$r$ll) + sum(u^2) + logdet
}

# ---------------------------------------------------------------- run
tmb_family <- function(d) {
  switch(d$family,
         binomial = binomial(link = d$link),
         poisson = poisson(link = d$link),
         Gamma = Gamma(link = d$link),
         negative_binomial = nbinom2(link = d$link))
}

index_rows <- list()
agreement <- list()
direct_rel <- numeric(0)
for (d in designs) {
  dat <- d$sim()
  n <- nrow(dat)
  q <- if (is.null(d$slope)) 1L else 2L
  n_theta <- q * (q + 1) / 2
  has_disp <- d$family %in% c("Gamma", "negative_binomial")
  X <- model.matrix(as.formula(paste("~", d$fixed)), data = dat)
  p <- ncol(X)
  Z <- if (q == 1) matrix(1, n, 1) else cbind(1, dat[[d$slope]])

  out <- data.frame(y = num(dat$y), w = num(dat$w), g = dat$g, offset = num(dat$off))
  for (j in seq_len(p)) out[[paste0("X_", j - 1)]] <- num(X[, j])
  for (j in seq_len(q)) out[[paste0("Z_", j - 1)]] <- num(Z[, j])
  path <- file.path(out_dir, paste0(d$name, ".csv"))
  write.csv(out, path, row.names = FALSE, quote = FALSE)

  # Everything below uses the numbers as the C++ test reads them.
  back <- read.csv(path)
  X <- as.matrix(back[, paste0("X_", seq_len(p) - 1)])
  Z <- as.matrix(back[, paste0("Z_", seq_len(q) - 1), drop = FALSE])
  rdat <- data.frame(y = back$y, w = back$w, gf = factor(back$g), off = back$offset, X, Z)
  if (d$family == "binomial") {
    rdat$succ <- round(back$y * back$w)
    rdat$fail <- back$w - rdat$succ
    lhs <- "cbind(succ, fail)"
  } else {
    lhs <- "y"
  }
  xs <- paste0("X_", seq_len(p) - 1)
  re <- if (q == 1) "(1 | gf)" else "(1 + Z_1 | gf)"
  form <- as.formula(paste(lhs, "~ 0 +", paste(xs, collapse = " + "), "+ offset(off) +", re))

  fit <- glmmTMB(form, data = rdat, family = tmb_family(d))
  obj <- fit$obj
  # Tight inner Newton solve, so that the random-effect mode is converged far below 1e-7.
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  par0 <- fit$fit$par
  nm <- names(par0)
  theta_opt <- tmb_to_theta(par0[nm == "theta"], q)
  beta_opt <- unname(par0[nm == "beta"])
  ld_opt <- if (has_disp) tmb_disp_sign(d$family) * unname(par0[nm == "betad"]) else NA_real_

  devf <- NULL
  if (d$lme4) {
    devf <- glmer(form, data = rdat, family = tmb_family(d), devFunOnly = TRUE,
                  control = glmerControl(tolPwrss = 1e-13))
  }
  tsl <- two_sat_loglik(d$family, back$y, back$w)

  pts <- make_points(theta_opt, beta_opt, ld_opt, q)
  rows <- list()
  for (k in seq_along(pts)) {
    pt <- pts[[k]]
    tp <- par0
    tp[nm == "beta"] <- pt$beta
    tp[nm == "theta"] <- sigma_to_tmb(theta_to_sigma(pt$theta, q))
    if (has_disp) tp[nm == "betad"] <- tmb_disp_sign(d$family) * pt$log_disp
    tmb <- 2 * obj$fn(tp)
    lme <- if (is.null(devf)) NA_real_ else devf(c(pt$theta, pt$beta))
    constant <- if (has_disp) disp_term(d$family, back$y, pt$log_disp) else -tsl
    direct <- laplace_direct(back, d$family, d$link, pt$theta, pt$beta, pt$log_disp, q)
    if (abs(direct - tmb) > 1e-12 * abs(tmb)) {
      stop(sprintf("%s point %d: glmmTMB %.17g, direct %.17g", d$name, k - 1, tmb, direct))
    }
    direct_rel <- c(direct_rel, (tmb - direct) / abs(tmb))
    ref <- tmb
    row <- data.frame(point = k - 1)
    for (j in seq_len(n_theta)) row[[paste0("theta_", j - 1)]] <- num(pt$theta[j])
    for (j in seq_len(p)) row[[paste0("beta_", j - 1)]] <- num(pt$beta[j])
    if (has_disp) row$log_disp <- num(pt$log_disp)
    row$tmb_2fn <- num(tmb)
    row$lme4_dev <- if (is.na(lme)) "nan" else num(lme)
    row$two_sat_loglik <- if (is.na(tsl)) "nan" else num(tsl)
    row$constant <- num(constant + 0)  # no "-0"
    row$objective <- num(ref - constant)
    rows[[k]] <- row
    if (!is.na(lme)) {
      agreement[[length(agreement) + 1]] <- data.frame(
        design = d$name, point = k - 1, tmb = tmb, lme4 = lme, rel = (tmb - lme) / abs(lme))
    }
  }
  pts_out <- do.call(rbind, rows)
  write.csv(pts_out, file.path(out_dir, paste0(d$name, "_points.csv")), row.names = FALSE,
            quote = FALSE)
  index_rows[[length(index_rows) + 1]] <- data.frame(
    design = d$name, family = tolower(d$family), link = d$link, n = n, p = p, q = q,
    groups = nlevels(rdat$gf), n_theta = n_theta, has_offset = as.integer(any(back$offset != 0)),
    has_disp = as.integer(has_disp), lme4 = as.integer(d$lme4), points = length(pts))
  cat(sprintf("%-15s n=%5d p=%d q=%d  optimum theta=%s%s\n", d$name, n, p, q,
              paste(sprintf("%.4f", theta_opt), collapse = ","),
              if (has_disp) sprintf(" log_disp=%.4f", ld_opt) else ""))
}
write.csv(do.call(rbind, index_rows), file.path(out_dir, "designs.csv"), row.names = FALSE,
          quote = FALSE)

ag <- do.call(rbind, agreement)
cat("\nglmmTMB 2*fn against lme4 devFunOnly (tolPwrss = 1e-13):\n")
print(ag, digits = 15, row.names = FALSE)
cat(sprintf("largest relative difference: %.3g\n", max(abs(ag$rel))))
cat(sprintf("glmmTMB against the direct evaluation, all %d points: largest relative difference %.3g\n",
            length(direct_rel), max(abs(direct_rel))))
