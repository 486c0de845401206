# Reference values of the Laplace deviance with the fixed effects profiled out at fixed theta.
#
# plain  lme4's deviance function with nAGQ = 0 (glmer(..., nAGQ = 0, devFunOnly = TRUE,
#        control = glmerControl(tolPwrss = 1e-13))): the fixed effects move inside the same
#        penalized IRLS as the modes; its value is -2 log L + |u|^2 + log det(I + L'Z'WZL) at
#        the joint solution, and pp$beta(1) the fixed effects it reached. Canonical links only.
# exact  the minimum over beta of the Laplace deviance at fixed theta: optim (BFGS, with
#        glmmTMB's gradient, run twice, then three Newton steps on optimHess) on glmmTMB's obj$fn with theta
#        held; the value is 2 fn and beta the minimiser.
#
# For every design the script simulates a data set with a fixed seed, writes it to
# glmm_profile/<design>.csv (17 significant digits), reads it back and evaluates the references
# at two theta points: glmmTMB's optimum and a point away from it. Points are written in veltra's
# coordinates (theta: Lambda's lower triangle column by column; see glmm_deviance.R); `value`
# is in the engine's units, that is the reference minus twice the saturated log-likelihood
# (`two_sat_loglik`, all binomial data here are 0/1, so that term is 0 for them).
#
# Run from the repository root:  Rscript tests/reference/glmm_profile.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})

out_dir <- file.path("tests", "reference", "glmm_profile")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) sprintf("%.17g", v)

# n rows in G groups, p fixed columns (intercept and p - 1 normal covariates), q = 1 or 2
# (slope on the covariate z).
simulate <- function(seed, family, link, q, p, G) {
  set.seed(seed)
  sizes <- sample(6:14, G, replace = TRUE)
  g <- rep(0:(G - 1), times = sizes)
  n <- length(g)
  X <- cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  beta <- c(if (family == "poisson") 0.5 else -0.3, rnorm(p - 1, sd = 0.25))
  z <- runif(n, -1.5, 1.5)
  L <- if (q == 1) matrix(0.7, 1, 1) else matrix(c(0.7, 0, -0.15, 0.35), 2, 2, byrow = TRUE)
  b <- matrix(rnorm(q * G), G, q) %*% t(L)
  eta <- drop(X %*% beta) + b[g + 1, 1] + if (q == 2) b[g + 1, 2] * z else 0
  y <- if (family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, binomial(link = link)$linkinv(eta))
  list(y = y, g = g, X = X, z = z)
}

designs <- list(
  list(name = "logit_q1_p5", family = "binomial", link = "logit", q = 1, p = 5, G = 50, seed = 28001),
  list(name = "poisson_q2_p5", family = "poisson", link = "log", q = 2, p = 5, G = 40, seed = 28002),
  list(name = "probit_q1_p1", family = "binomial", link = "probit", q = 1, p = 1, G = 50, seed = 28003),
  list(name = "cloglog_q2_p1", family = "binomial", link = "cloglog", q = 2, p = 1, G = 50, seed = 28004),
  list(name = "logit_q2_p17", family = "binomial", link = "logit", q = 2, p = 17, G = 60, seed = 28005),
  list(name = "poisson_q1_p17", family = "poisson", link = "log", q = 1, p = 17, G = 50, seed = 28006),
  list(name = "probit_q2_p5", family = "binomial", link = "probit", q = 2, p = 5, G = 50, seed = 28007),
  list(name = "cloglog_q1_p17", family = "binomial", link = "cloglog", q = 1, p = 17, G = 60, seed = 28008)
)

source(file.path("tests", "reference", "glmm_theta_maps.R"))
two_sat_loglik <- function(family, y) {
  if (family == "binomial") 0 else 2 * sum(dpois(y, y, log = TRUE))
}

index_rows <- list()
report <- list()
for (d in designs) {
  s <- simulate(d$seed, d$family, d$link, d$q, d$p, d$G)
  n <- length(s$y)
  out <- data.frame(y = num(s$y), w = num(rep(1, n)), g = s$g, offset = num(rep(0, n)))
  for (j in seq_len(d$p)) out[[paste0("X_", j - 1)]] <- num(s$X[, j])
  out$Z_0 <- num(rep(1, n))
  if (d$q == 2) out$Z_1 <- num(s$z)
  path <- file.path(out_dir, paste0(d$name, ".csv"))
  write.csv(out, path, row.names = FALSE, quote = FALSE)

  back <- read.csv(path)
  p <- d$p
  q <- d$q
  X <- as.matrix(back[, paste0("X_", seq_len(p) - 1), drop = FALSE])
  rdat <- data.frame(y = back$y, gf = factor(back$g), X)
  if (q == 2) rdat$Z_1 <- back$Z_1
  xs <- paste0("X_", seq_len(p) - 1)
  re <- if (q == 1) "(1 | gf)" else "(1 + Z_1 | gf)"
  form <- as.formula(paste("y ~ 0 +", paste(xs, collapse = " + "), "+", re))
  fam <- if (d$family == "poisson") poisson(link = "log") else binomial(link = d$link)

  fit <- glmmTMB(form, data = rdat, family = fam)
  obj <- fit$obj
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  par0 <- fit$fit$par
  nm <- names(par0)
  theta_opt <- tmb_to_theta(par0[nm == "theta"], q)
  beta_opt <- unname(par0[nm == "beta"])
  thetas <- list(theta_opt, if (q == 1) theta_opt * 1.6 else theta_opt * c(1.4, 0.5, 1.3))
  canonical <- d$link %in% c("logit", "log")
  devf <- NULL
  if (canonical) {
    devf <- glmer(form, data = rdat, family = fam, nAGQ = 0, devFunOnly = TRUE,
                  control = glmerControl(tolPwrss = 1e-13))
  }
  tsl <- two_sat_loglik(d$family, back$y)
  rows <- list()
  for (k in seq_along(thetas)) {
    theta <- thetas[[k]]
    tp <- par0
    tp[nm == "theta"] <- sigma_to_tmb(theta_to_sigma(theta, q))
    held <- function(b) { tp[nm == "beta"] <- b; 2 * obj$fn(tp) }
    held_gr <- function(b) { tp[nm == "beta"] <- b; 2 * obj$gr(tp)[nm == "beta"] }
    o <- optim(beta_opt, held, held_gr, method = "BFGS",
               control = list(reltol = 1e-16, maxit = 2000))
    o <- optim(o$par, held, held_gr, method = "BFGS",
               control = list(reltol = 1e-16, maxit = 2000))
    # Newton polish on the numerical Hessian of the analytic gradient.
    b <- o$par
    for (it in 1:3) b <- b - solve(optimHess(b, held, held_gr), held_gr(b))
    if (held(b) <= o$value) o <- list(par = b, value = held(b))
    gmax <- max(abs(held_gr(o$par)))
    row <- data.frame(kind = "exact")
    for (j in seq_along(theta)) row[[paste0("theta_", j - 1)]] <- num(theta[j])
    for (j in seq_len(p)) row[[paste0("beta_", j - 1)]] <- num(o$par[j])
    row$value <- num(o$value + tsl)
    row$reference <- num(o$value)
    rows[[length(rows) + 1]] <- row
    report[[length(report) + 1]] <- data.frame(design = d$name, kind = "exact", point = k - 1,
                                               value = o$value, grad_max = gmax)
    if (!is.null(devf)) {
      v <- devf(theta)
      b <- environment(devf)$pp$beta(1)
      row <- data.frame(kind = "plain")
      for (j in seq_along(theta)) row[[paste0("theta_", j - 1)]] <- num(theta[j])
      for (j in seq_len(p)) row[[paste0("beta_", j - 1)]] <- num(b[j])
      row$value <- num(v + tsl)
      row$reference <- num(v)
      rows[[length(rows) + 1]] <- row
      report[[length(report) + 1]] <- data.frame(design = d$name, kind = "plain", point = k - 1,
                                                 value = v, grad_max = NA)
    }
  }
  write.csv(do.call(rbind, rows), file.path(out_dir, paste0(d$name, "_points.csv")),
            row.names = FALSE, quote = FALSE)
  index_rows[[length(index_rows) + 1]] <- data.frame(
    design = d$name, family = d$family, link = d$link, n = n, p = p, q = q,
    groups = nlevels(rdat$gf), n_theta = q * (q + 1) / 2, has_offset = 0, has_disp = 0,
    lme4 = as.integer(canonical), points = length(rows))
}
write.csv(do.call(rbind, index_rows), file.path(out_dir, "designs.csv"), row.names = FALSE,
          quote = FALSE)
print(do.call(rbind, report), digits = 15, row.names = FALSE)
