# Reference values of the GLMM Laplace deviance for crossed and nested random effects at fixed
# parameter points: lme4's deviance function (glmer(..., devFunOnly = TRUE) with
# glmerControl(tolPwrss = 1e-13)) for the canonical links, glmmTMB's objective (2 fit$obj$fn, with
# a tight inner solve) for every design.
#
# Each design is simulated with a fixed seed and written to glmm_structured/<design>.csv (17
# significant digits), then read back, so that the references see the numbers the C++ tests read:
#   y, w        response (binomial: proportion of w trials) and prior weight
#   g           primary grouping code, 0-based
#   e0, e1, ... codes of the further groupings in the order of the model (nested codes number the
#               nested levels cluster by cluster: cluster c owns c * np .. c * np + np - 1)
#   X_0 ..      fixed-effect model-matrix columns;  x  the random-slope covariate (if any)
# <design>_points.csv: theta in the engine's order (the primary block's lower triangle column by
# column, then one lambda per further grouping), beta, lme4_dev (nan when not a reference),
# tmb_2fn, two_sat_loglik, and objective = reference + two_sat_loglik (the Laplace deviance
# without the saturated constant: sum of unit deviances + |u|^2 + log det).
#
# Run from the repository root:  Rscript tests/reference/glmm_structured.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})

out_dir <- file.path("tests", "reference", "glmm_structured")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) sprintf("%.17g", v)

sim_crossed_binary <- function() {
  set.seed(32001)
  S <- 316; I <- 24
  d <- expand.grid(item = 0:(I - 1), subj = 0:(S - 1))
  n <- nrow(d)
  a <- sample(0:2, S, replace = TRUE)[d$subj + 1]  # 3-level subject factor
  b <- (d$item %% 2)                                  # 2-level item factor
  eta <- -0.3 + c(0, 0.5, -0.4)[a + 1] + 0.6 * b + rnorm(S, sd = 0.9)[d$subj + 1] +
    rnorm(I, sd = 0.6)[d$item + 1]
  data.frame(y = rbinom(n, 1, plogis(eta)), w = 1, g = d$subj, e0 = d$item,
             fa = factor(a), fb = factor(b))
}

sim_broods <- function() {
  set.seed(32002)
  L <- 60
  loc <- rep(0:(L - 1), each = 7)[1:400]
  n <- length(loc)
  slot <- sample(0:1, n, replace = TRUE)
  brood <- loc * 2 + slot
  year <- sample(0:2, n, replace = TRUE)
  eta <- 0.8 + c(0, 0.3, -0.2)[year + 1] + rnorm(L, sd = 0.5)[loc + 1] +
    rnorm(2 * L, sd = 0.4)[brood + 1]
  data.frame(y = rpois(n, exp(eta)), w = 1, loc = loc, brood = brood, fy = factor(year))
}

sim_cbind_slope <- function() {
  set.seed(32003)
  G <- 40; H <- 12
  g <- rep(0:(G - 1), each = 8)
  n <- length(g)
  h <- sample(0:(H - 1), n, replace = TRUE)
  x <- runif(n, -1, 1)
  w <- sample(2:12, n, replace = TRUE)
  eta <- -0.4 + 0.7 * x + rnorm(G, sd = 0.6)[g + 1] + rnorm(G, sd = 0.3)[g + 1] * x +
    rnorm(H, sd = 0.5)[h + 1]
  data.frame(y = rbinom(n, w, plogis(eta)) / w, w = w, g = g, e0 = h, x = x)
}

sim_crossed_link <- function(seed, link) {
  set.seed(seed)
  S <- 60; I <- 10
  d <- expand.grid(item = 0:(I - 1), subj = 0:(S - 1))
  n <- nrow(d)
  x <- rnorm(n)
  eta <- -0.2 + 0.5 * x + rnorm(S, sd = 0.6)[d$subj + 1] + rnorm(I, sd = 0.4)[d$item + 1]
  inv <- binomial(link = link)$linkinv
  data.frame(y = rbinom(n, 1, inv(eta)), w = 1, g = d$subj, e0 = d$item, x = x)
}

broods <- sim_broods()
designs <- list(
  list(name = "crossed_binary", link = "logit", family = "binomial", data = sim_crossed_binary(),
       fixed = "fa + fb", re = "(1 | gf) + (1 | e0f)", q = 1, extra = 1, lme4 = TRUE,
       theta = list(c(0.9, 0.6), c(0.5, 1.0), c(1.4, 0.3))),
  list(name = "nested_poisson", link = "log", family = "poisson",
       data = transform(broods, g = loc, e0 = brood),
       fixed = "fy", re = "(1 | gf) + (1 | e0f)", q = 1, extra = 1, lme4 = TRUE,
       theta = list(c(0.5, 0.4), c(0.2, 0.8), c(1.0, 0.1))),
  list(name = "crossed_poisson", link = "log", family = "poisson",
       data = transform(broods, g = brood, e0 = loc),
       fixed = "fy", re = "(1 | gf) + (1 | e0f)", q = 1, extra = 1, lme4 = TRUE,
       theta = list(c(0.4, 0.5), c(0.8, 0.2), c(0.1, 1.0))),
  list(name = "cbind_slope", link = "logit", family = "binomial", data = sim_cbind_slope(),
       fixed = "x", re = "(1 + x | gf) + (1 | e0f)", q = 2, extra = 1, lme4 = TRUE,
       theta = list(c(0.6, 0.1, 0.3, 0.5), c(0.9, -0.2, 0.5, 0.2), c(0.3, 0.05, 0.1, 0.9))),
  list(name = "probit_crossed", link = "probit", family = "binomial",
       data = sim_crossed_link(32004, "probit"), fixed = "x", re = "(1 | gf) + (1 | e0f)",
       q = 1, extra = 1, lme4 = FALSE, theta = list(c(0.6, 0.4), c(0.3, 0.8))),
  list(name = "cloglog_crossed", link = "cloglog", family = "binomial",
       data = sim_crossed_link(32005, "cloglog"), fixed = "x", re = "(1 | gf) + (1 | e0f)",
       q = 1, extra = 1, lme4 = FALSE, theta = list(c(0.6, 0.4), c(0.3, 0.8)))
)

two_sat_loglik <- function(family, y, w) {
  if (family == "binomial") {
    s <- round(y * w)
    2 * sum(dbinom(s, w, s / w, log = TRUE))
  } else {
    2 * sum(dpois(y, y, log = TRUE))
  }
}

# Engine theta of one term -> glmmTMB's theta (log standard deviations, then the correlation
# parameter t with rho = t / sqrt(1 + t^2)).
term_tmb <- function(th) {
  if (length(th) == 1) return(log(abs(th)))
  L <- matrix(c(th[1], th[2], 0, th[3]), 2, 2)
  S <- L %*% t(L)
  sd <- sqrt(diag(S))
  rho <- S[1, 2] / (sd[1] * sd[2])
  c(log(sd), rho / sqrt(1 - rho^2))
}

index <- list()
for (d in designs) {
  dat <- d$data
  X <- model.matrix(as.formula(paste("~", d$fixed)), data = dat)
  p <- ncol(X)
  out <- data.frame(y = num(dat$y), w = num(dat$w), g = dat$g, e0 = dat$e0)
  out$x <- if (is.null(dat$x)) num(0) else num(dat$x)
  for (j in seq_len(p)) out[[paste0("X_", j - 1)]] <- num(X[, j])
  path <- file.path(out_dir, paste0(d$name, ".csv"))
  write.csv(out, path, row.names = FALSE, quote = FALSE)
  back <- read.csv(path)
  X <- as.matrix(back[, paste0("X_", seq_len(p) - 1)])
  rdat <- data.frame(y = back$y, w = back$w, gf = factor(back$g), e0f = factor(back$e0),
                     x = back$x, X)
  if (d$family == "binomial") {
    rdat$succ <- round(back$y * back$w)
    rdat$fail <- back$w - rdat$succ
    lhs <- "cbind(succ, fail)"
  } else {
    lhs <- "y"
  }
  form <- as.formula(paste(lhs, "~ 0 +", paste(paste0("X_", seq_len(p) - 1), collapse = " + "),
                           "+", d$re))
  fam <- binomial(link = d$link)
  if (d$family == "poisson") fam <- poisson()
  beta0 <- unname(coef(glm(as.formula(paste(lhs, "~ 0 +", paste(paste0("X_", seq_len(p) - 1),
                                                                   collapse = " + "))),
                           data = rdat, family = fam)))
  fit <- glmmTMB(form, data = rdat, family = fam)
  obj <- fit$obj
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  par0 <- fit$fit$par
  nm <- names(par0)
  tmb_terms <- names(fit$modelInfo$reTrms$cond$cnms)
  devf <- NULL
  lme_terms <- NULL
  if (d$lme4) {
    devf <- glmer(form, data = rdat, family = fam, devFunOnly = TRUE,
                  control = glmerControl(tolPwrss = 1e-13))
    lme_terms <- names(glFormula(form, data = rdat, family = fam)$reTrms$cnms)
  }
  tsl <- two_sat_loglik(d$family, back$y, back$w)
  n_prim <- d$q * (d$q + 1) / 2
  rows <- list()
  k <- 0
  for (th in d$theta) {
    for (shift in c(0, 0.1)) {
      be <- beta0 + shift * rep(c(1, -1), length.out = p)
      terms <- list(gf = th[seq_len(n_prim)], e0f = th[n_prim + 1])
      tp <- par0
      tp[nm == "beta"] <- be
      tp[nm == "theta"] <- unlist(lapply(tmb_terms, function(t) term_tmb(terms[[t]])))
      tmb <- 2 * obj$fn(tp)
      lme <- if (is.null(devf)) NA_real_ else devf(c(unlist(terms[lme_terms]), be))
      ref <- if (is.na(lme)) tmb else lme
      row <- data.frame(point = k)
      for (j in seq_along(th)) row[[paste0("theta_", j - 1)]] <- num(th[j])
      for (j in seq_len(p)) row[[paste0("beta_", j - 1)]] <- num(be[j])
      row$tmb_2fn <- num(tmb)
      row$lme4_dev <- if (is.na(lme)) "nan" else num(lme)
      row$two_sat_loglik <- num(tsl)
      row$objective <- num(ref + tsl)
      rows[[length(rows) + 1]] <- row
      cat(sprintf("%-16s point %d  lme4 %.12g  tmb %.12g  rel %.2e\n", d$name, k, lme, tmb,
                  (tmb - lme) / abs(lme)))
      k <- k + 1
    }
  }
  write.csv(do.call(rbind, rows), file.path(out_dir, paste0(d$name, "_points.csv")),
            row.names = FALSE, quote = FALSE)
  index[[length(index) + 1]] <- data.frame(
    design = d$name, family = d$family, link = d$link, n = nrow(back), p = p, q = d$q,
    groups = length(unique(back$g)), levels_e0 = length(unique(back$e0)),
    nested = as.integer(d$name == "nested_poisson"), lme4 = as.integer(d$lme4),
    points = length(rows))
}
write.csv(do.call(rbind, index), file.path(out_dir, "designs.csv"), row.names = FALSE, quote = FALSE)
