# Reference GLM and negative-binomial GLM fits from R's glm, MASS::glm.nb and car::Anova, on
# one simulated data set (500 rows, covariates x1 and x2, a 3-level factor f).
#
# Writes glm_fit/glm.csv (the data, doubles with 17 significant digits, read back before any
# fit so that R fits exactly the numbers the tests read) and glm_fit/glm_results.txt, one line per
# quantity "<case>_<key> v1 v2 ...". Cases are <family>_<link>_<variant>, variant plain,
# weighted or offset (column off; off_inv for the inverse links); binomial also as cbind (1 to
# 20 trials); weighted binomial uses the integer weights wi, the others w. Keys:
#   beta, se        coefficients and standard errors (summary.glm), design-column order
#   dispersion      summary.glm's dispersion (Pearson for Gamma and inverse Gaussian)
#   p               summary.glm's p-values (t on the residual df for Gamma and inverse Gaussian)
#   loglik          binomial, Poisson: logLik. Gamma and inverse Gaussian: sum log f(y | mu,
#                   phi / w) maximised over phi (R's logLik reads the weights as replication
#                   and takes another Gamma dispersion)
# Negative binomial (nb_<variant>): theta polished by theta.ml(eps = 1e-10) and refits until it
# settles; beta, se, theta, loglik. Wald tables (car::Anova, test.statistic = "Wald") of the
# plain Poisson fit: wald2_chisq, wald2_df, wald2_p (type II) and the same for wald3.
#
# Run from the repository root: Rscript tests/reference/glm_fit.R
suppressPackageStartupMessages({
  library(MASS)
  library(car)
})

out_dir <- file.path("tests", "reference", "glm_fit")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

set.seed(20261212)
n <- 500
x1 <- rnorm(n)
x2 <- runif(n, -1, 1)
f <- sample(0:2, n, replace = TRUE)
fe <- c(0, 0.3, -0.4)[f + 1]
w <- runif(n, 0.5, 2)
wi <- sample(1:3, n, replace = TRUE)
off <- runif(n, -0.05, 0.05)
trials <- sample(1:20, n, replace = TRUE)
eta_b <- -0.3 + 0.8 * x1 - 0.6 * x2 + fe
y_bin <- rbinom(n, 1, plogis(eta_b))
succ <- rbinom(n, trials, plogis(eta_b))
y_pois <- rpois(n, exp(0.5 + 0.4 * x1 - 0.3 * x2 + fe))
mu_pos <- exp(0.7 + 0.2 * x1 - 0.15 * x2 + 0.5 * fe)
y_gamma <- rgamma(n, shape = 4, scale = mu_pos / 4)
# Inverse Gaussian draws by the Michael-Schucany-Haas method (no extra package needed).
rig <- function(mu, lambda) {
  v <- rnorm(length(mu))^2
  x <- mu + mu^2 * v / (2 * lambda) - mu / (2 * lambda) * sqrt(4 * mu * lambda * v + mu^2 * v^2)
  ifelse(runif(length(mu)) <= mu / (mu + x), x, mu^2 / x)
}
y_ig <- rig(mu_pos, 8)
y_nb <- rnbinom(n, size = 2.5, mu = exp(0.8 + 0.4 * x1 - 0.3 * x2 + fe))
# Under-dispersed counts: variance below the mean.
y_under <- rbinom(n, 6, 0.5)
# A covariate correlated with x1 to 1 - 1e-8.
x3 <- x1 + sqrt(2e-8) * rnorm(n)

# The inverse links take a smaller offset: their linear predictor must stay positive.
off_inv <- off / 20
data <- data.frame(x1, x2, x3, f, w, wi, off, off_inv, trials, y_bin, succ, fail = trials - succ, y_pois,
                   y_gamma, y_ig, y_nb, y_under)
path <- file.path(out_dir, "glm.csv")
write.csv(format(data, digits = 17), path, row.names = FALSE, quote = FALSE)
data <- read.csv(path)
data$f <- factor(data$f, levels = 0:2)

ctl <- glm.control(epsilon = 1e-14, maxit = 200)

# glm stops on the relative change of the deviance; for the non-canonical links its Fisher
# scoring converges only linearly, and it stops with a score still near 1e-6. The fit is
# polished by 200 further scoring steps without a stopping test, then refitted from there for
# one step so that summary() and logLik() describe the polished optimum.
polished_glm <- function(args) {
  fit <- do.call(glm, args)
  if (!fit$converged) stop("no convergence")
  fam <- fit$family
  X <- model.matrix(fit)
  y <- fit$y
  pw <- fit$prior.weights
  off <- if (is.null(fit$offset)) rep(0, length(y)) else fit$offset
  b <- coef(fit)
  for (i in 1:200) {
    eta <- drop(X %*% b) + off
    mu <- fam$linkinv(eta)
    me <- fam$mu.eta(eta)
    z <- eta - off + (y - mu) / me
    b <- lm.wfit(X, z, pw * me^2 / fam$variance(mu))$coefficients
  }
  args$start <- b
  args$control <- glm.control(epsilon = 1e-14, maxit = 1)
  suppressWarnings(do.call(glm, args))
}

gamma_ll <- function(y, mu, wt) {
  g <- function(lp) sum(dgamma(y, shape = wt / exp(lp), scale = mu * exp(lp) / wt, log = TRUE))
  optimize(g, c(-12, 5), maximum = TRUE, tol = 1e-12)$objective
}
ig_ll <- function(y, mu, wt) {
  g <- function(lp) {
    lam <- wt / exp(lp)
    sum(0.5 * log(lam / (2 * pi * y^3)) - lam * (y - mu)^2 / (2 * mu^2 * y))
  }
  optimize(g, c(-12, 5), maximum = TRUE, tol = 1e-12)$objective
}

one <- function(case, formula, family, variant, resp) {
  args <- list(formula = formula, family = family, data = data, control = ctl)
  wt <- rep(1, n)
  if (variant == "weighted") {
    wt <- if (family$family == "binomial") data$wi else data$w
    args$weights <- wt
  }
  inverse_link <- family$link %in% c("inverse", "1/mu^2")
  if (variant == "offset") args$offset <- if (inverse_link) data$off_inv else data$off
  # The inverse links need a start with a positive linear predictor.
  if (family$link == "inverse") args$start <- c(1 / mean(resp), rep(0, 4))
  if (family$link == "1/mu^2") args$start <- c(1 / mean(resp)^2, rep(0, 4))
  if (variant == "offset" && !is.null(args$start)) {
    plain <- args
    plain$offset <- NULL
    args$start <- coef(do.call(glm, plain))
  }
  fit <- polished_glm(args)
  s <- summary(fit)
  put(paste0(case, "_beta"), coef(fit))
  put(paste0(case, "_se"), s$coefficients[, 2])
  put(paste0(case, "_p"), s$coefficients[, 4])
  put(paste0(case, "_dispersion"), s$dispersion)
  fam <- family$family
  ll <- if (fam == "Gamma") gamma_ll(resp, fitted(fit), wt)
        else if (fam == "inverse.gaussian") ig_ll(resp, fitted(fit), wt)
        else as.numeric(logLik(fit))
  put(paste0(case, "_loglik"), ll)
}

rhs <- "x1 + x2 + f"
variants <- c("plain", "weighted", "offset")
for (v in variants) {
  for (lk in c("logit", "probit", "cloglog")) {
    one(paste("binomial", lk, v, sep = "_"), as.formula(paste("y_bin ~", rhs)),
        binomial(lk), v, data$y_bin)
    if (v != "weighted") {
      one(paste("cbind", lk, v, sep = "_"), as.formula(paste("cbind(succ, fail) ~", rhs)),
          binomial(lk), v, NULL)
    }
  }
  one(paste("poisson_log", v, sep = "_"), as.formula(paste("y_pois ~", rhs)), poisson(), v,
      data$y_pois)
  for (lk in c("log", "inverse")) {
    one(paste("gamma", lk, v, sep = "_"), as.formula(paste("y_gamma ~", rhs)), Gamma(lk), v,
        data$y_gamma)
  }
  for (lk in c("1/mu^2", "log")) {
    tag <- if (lk == "log") "log" else "inverse_squared"
    one(paste("inversegaussian", tag, v, sep = "_"), as.formula(paste("y_ig ~", rhs)),
        inverse.gaussian(lk), v, data$y_ig)
  }
}
one("collinear_poisson", y_pois ~ x1 + x3, poisson(), "plain", data$y_pois)

# Negative binomial: glm.nb, then theta.ml with a tight tolerance and a refit at that theta,
# until theta settles.
nb_case <- function(case, formula, variant) {
  args <- list(formula = formula, data = data, control = ctl)
  wt <- rep(1, n)
  if (variant == "weighted") {
    wt <- data$w
    args$weights <- wt
  }
  if (variant == "offset") {
    args$formula <- update(formula, . ~ . + offset(off))
  }
  fit <- do.call(glm.nb, args)
  y <- model.response(model.frame(fit))
  th <- fit$theta
  for (i in 1:50) {
    th_new <- as.numeric(suppressWarnings(theta.ml(y, fitted(fit), limit = 200, eps = 1e-10,
                                                   weights = wt)))
    gargs <- list(formula = args$formula, family = negative.binomial(th_new), data = data,
                  control = ctl, start = coef(fit))
    if (variant == "weighted") gargs$weights <- wt
    fit <- polished_glm(gargs)
    done <- abs(th_new - th) / th < 1e-12
    th <- th_new
    if (done) break
  }
  s <- summary(fit, dispersion = 1)
  put(paste0(case, "_beta"), coef(fit))
  put(paste0(case, "_se"), s$coefficients[, 2])
  put(paste0(case, "_theta"), th)
  put(paste0(case, "_loglik"), sum(wt * dnbinom(y, size = th, mu = fitted(fit), log = TRUE)))
}
for (v in variants) nb_case(paste0("nb_", v), as.formula(paste("y_nb ~", rhs)), v)

# Per-term Wald chi-square tables of the plain Poisson fit.
pf <- glm(as.formula(paste("y_pois ~", rhs)), family = poisson(), data = data, control = ctl)
for (type in c(2, 3)) {
  a <- Anova(pf, type = type, test.statistic = "Wald")
  a <- a[rownames(a) != "(Intercept)", ]
  put(paste0("wald", type, "_chisq"), a[, "Chisq"])
  put(paste0("wald", type, "_df"), a[, "Df"])
  put(paste0("wald", type, "_p"), a[, "Pr(>Chisq)"])
}

writeLines(lines, file.path(out_dir, "glm_results.txt"))
