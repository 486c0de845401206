# Reference fits of binomial and Poisson mixed models (Laplace, one grouping factor) by
# lme4::glmer and glmmTMB, on data simulated here with fixed seeds.
#
# For every case it writes glmm_fit/<case>.csv (the data, named columns, doubles with 17
# significant digits, read back before any fit) and glmm_fit/<case>_results.txt, one line per
# quantity "key v1 v2 ...". Keys without a prefix come from lme4, keys "tmb_*" from glmmTMB:
#   loglik, tmb_loglik      Laplace log-likelihood
#   fixef, tmb_fixef        fixed effects in model-matrix column order
#   theta, tmb_theta        relative covariance factor, lower triangle column by column,
#                           diagonal >= 0 (glmmTMB's log-sd and correlation mapped to it)
#   tau2                    theta^2, entry by entry
#   varcorr, tmb_varcorr    Lambda Lambda' packed lower triangle by columns
#   ranef, tmb_ranef        conditional modes b = Lambda u, level after level (levels 0, 1, ...),
#                           the block's columns within a level
#   se_hessian, vcov_hessian  glmmTMB's vcov (the inverse Hessian of the Laplace objective over
#                           all parameters, fixed-effect block): standard errors and the p x p
#                           matrix row by row
#   se_rx, vcov_rx          lme4's vcov(fit, use.hessian = FALSE), same layout
#   stddev_se               standard error of each term's standard deviation (glmmTMB, delta
#                           method from its log-sd), at the diagonal positions of theta, nan at
#                           the off-diagonal ones; interior fits only
#   n_theta, p, df          counts; df = n_theta + p
# lme4 runs glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
# optCtrl = list(rhoend = 1e-10, maxfun = 1e5)); glmmTMB's fit is polished by nlminb with a
# tight inner solve and Newton steps, and its covariance recomputed there (sdreport). The script
# prints how closely the two agree (glmm_fit/README.md lists the cases and the measurements).
#
# Run from the repository root:  Rscript tests/reference/glmm_fit.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(TMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

out_dir <- file.path("tests", "reference", "glmm_fit")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")

# ---------------------------------------------------------------- data
# Every simulator returns a data frame of numeric columns; g holds the group codes 0 .. G-1 and
# factor columns hold their codes 0 .. k-1.
sim_cbind <- function() {
  set.seed(27001)
  G <- 15
  g <- rep(0:(G - 1), each = 4)
  period <- rep(0:3, times = G)
  size <- sample(2:30, length(g), replace = TRUE)
  b <- rnorm(G, sd = 0.7)
  succ <- rbinom(length(g), size, plogis(-1.2 + c(0, -0.9, -1.1, -1.6)[period + 1] + b[g + 1]))
  data.frame(succ = succ, fail = size - succ, period = period, g = g)
}

sim_binary <- function() {
  set.seed(27002)
  G <- 500
  g <- rep(0:(G - 1), times = sample(3:12, G, replace = TRUE))
  n <- length(g)
  x1 <- rnorm(n)
  x2 <- runif(n, -1, 1)
  x3 <- rbinom(n, 1, 0.4)
  b <- rnorm(G, sd = 0.9)
  y <- rbinom(n, 1, plogis(-0.4 + 0.7 * x1 - 0.5 * x2 + 0.6 * x3 + b[g + 1]))
  data.frame(y = y, x1 = x1, x2 = x2, x3 = x3, g = g)
}

sim_poisson_offset <- function() {
  set.seed(27003)
  G <- 118
  g <- rep(0:(G - 1), times = sample(2:7, G, replace = TRUE))
  n <- length(g)
  x <- rnorm(n)
  f <- sample(0:2, n, replace = TRUE)
  off <- log(runif(n, 0.5, 3))
  b <- rnorm(G, sd = 0.6)
  y <- rpois(n, exp(0.3 + 0.4 * x + c(0, 0.5, -0.3)[f + 1] + off + b[g + 1]))
  data.frame(y = y, x = x, f = f, off = off, g = g)
}

# L: the lower Cholesky factor of the simulated random-effect covariance.
sim_slope <- function(seed, family, G, L) {
  set.seed(seed)
  g <- rep(0:(G - 1), times = sample(6:14, G, replace = TRUE))
  n <- length(g)
  x <- runif(n, -1.5, 1.5)
  bb <- matrix(rnorm(2 * G), G, 2) %*% t(L)
  if (family == "poisson") {
    y <- rpois(n, exp(0.8 + 0.3 * x + bb[g + 1, 1] + bb[g + 1, 2] * x))
  } else {
    y <- rbinom(n, 1, plogis(-0.2 + 0.8 * x + bb[g + 1, 1] + bb[g + 1, 2] * x))
  }
  data.frame(y = y, x = x, g = g)
}

# Twenty copies of the same eight rows: no between-group variation at all, so the Poisson
# GLM's residuals sum to zero in every group, the score of the random-effect variance at zero
# is negative and the optimum sits exactly on the boundary theta = 0.
sim_zero_variance <- function() {
  set.seed(27006)
  x <- round(rnorm(8), 2)
  y <- rpois(8, exp(1 + 0.4 * x))
  G <- 20
  data.frame(y = rep(y, G), x = rep(x, G), g = rep(0:(G - 1), each = 8))
}

cases <- list(
  list(name = "cbind", sim = sim_cbind, family = "binomial",
       formula = "cbind(succ, fail) ~ period + (1 | g)", factors = "period", q = 1),
  list(name = "binary", sim = sim_binary, family = "binomial",
       formula = "y ~ x1 + x2 + x3 + (1 | g)", factors = NULL, q = 1),
  list(name = "poisson_offset", sim = sim_poisson_offset, family = "poisson",
       formula = "y ~ x + f + (1 | g)", factors = "f", q = 1, offset = "off"),
  list(name = "binomial_slope",
       sim = function() sim_slope(27004, "binomial", 60, matrix(c(0.8, -0.2, 0, 0.6), 2, 2)),
       family = "binomial", formula = "y ~ x + (1 + x | g)", factors = NULL, q = 2),
  list(name = "poisson_slope",
       sim = function() sim_slope(27005, "poisson", 40, matrix(c(0.7, -0.15, 0, 0.35), 2, 2)),
       family = "poisson", formula = "y ~ x + (1 + x | g)", factors = NULL, q = 2),
  list(name = "zero_variance", sim = sim_zero_variance, family = "poisson",
       formula = "y ~ x + (1 | g)", factors = NULL, q = 1, boundary = TRUE)
)

# ---------------------------------------------------------------- helpers
pack_lower <- function(m) {
  k <- nrow(m)
  out <- c()
  for (c in seq_len(k)) out <- c(out, m[c:k, c])
  out
}

# glmmTMB's theta (log sd, then for q = 2 the correlation parameter t, rho = t / sqrt(1 + t^2))
# -> lower Cholesky factor, packed by columns with a non-negative diagonal.
tmb_theta_to_lambda <- function(th, q) {
  if (q == 1) return(exp(th))
  sd <- exp(th[1:2])
  rho <- th[3] / sqrt(1 + th[3]^2)
  c(sd[1], rho * sd[2], sd[2] * sqrt(1 - rho^2))
}

lambda_matrix <- function(theta, q) {
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- theta
  L
}

# Writes a case's data to glmm_fit/<name>.csv (doubles with 17 significant digits) and reads it
# back, so that the fits see exactly the written numbers; g becomes a factor of its codes
# 0 .. max(g).
write_and_read_back <- function(dat, name) {
  path <- file.path(out_dir, paste0(name, ".csv"))
  out <- dat
  for (col in names(out)) {
    if (is.double(out[[col]])) out[[col]] <- formatC(out[[col]], digits = 17, format = "g")
  }
  write.csv(out, path, row.names = FALSE, quote = FALSE)
  dat <- read.csv(path)
  dat$g <- factor(dat$g, levels = 0:max(dat$g))
  dat
}

glmer_ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                           optCtrl = list(rhoend = 1e-10, maxfun = 1e5))

run_lme4_cases <- function() {
summary_rows <- list()
for (cs in cases) {
  dat <- write_and_read_back(cs$sim(), cs$name)
  G <- nlevels(dat$g)
  for (f in cs$factors) dat[[f]] <- factor(dat[[f]], levels = sort(unique(dat[[f]])))
  q <- cs$q
  n_theta <- q * (q + 1) / 2
  form <- as.formula(cs$formula)
  fam <- if (cs$family == "binomial") binomial() else poisson()
  off <- if (is.null(cs$offset)) NULL else dat[[cs$offset]]
  interior <- is.null(cs$boundary)

  # lme4
  fit <- if (is.null(off)) {
    glmer(form, data = dat, family = fam, control = glmer_ctrl)
  } else {
    glmer(form, data = dat, family = fam, offset = off, control = glmer_ctrl)
  }
  theta <- unname(getME(fit, "theta"))
  L <- lambda_matrix(theta, q)
  p <- length(fixef(fit))
  re <- as.matrix(ranef(fit)$g)
  # (lme4 warns that this differs from its finite-difference Hessian: that is expected.)
  vrx <- as.matrix(suppressWarnings(vcov(fit, use.hessian = FALSE)))

  # glmmTMB, polished: nlminb from its optimum with the inner Newton solve tightened, then
  # the covariance of all parameters at the polished point.
  tform <- if (is.null(off)) form else update(form, . ~ . + offset(off))
  # At the boundary glmmTMB warns about its Hessian; that case reports no glmmTMB covariance.
  tfit <- if (interior) glmmTMB(tform, data = dat, family = fam) else
    suppressWarnings(glmmTMB(tform, data = dat, family = fam))
  obj <- tfit$obj
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  opt <- nlminb(tfit$fit$par, obj$fn, obj$gr,
                control = list(rel.tol = 1e-15, x.tol = 1e-12, eval.max = 1e4, iter.max = 1e4))
  # Newton steps on the exact gradient with a difference Hessian of it settle the optimum
  # (nlminb stops on the relative change of the objective with a gradient near 1e-5). Not on
  # the boundary, where glmmTMB's log standard deviation has no finite optimum.
  for (step in seq_len(if (interior) 4 else 0)) {
    gr <- obj$gr(opt$par)
    H <- optimHess(opt$par, obj$fn, obj$gr)
    opt$par <- opt$par - solve(H, as.vector(gr))
  }
  opt$objective <- obj$fn(opt$par)
  nm <- names(opt$par)
  tmb_fixef <- unname(opt$par[nm == "beta"])
  tmb_th <- unname(opt$par[nm == "theta"])
  tmb_theta <- tmb_theta_to_lambda(tmb_th, q)
  tmb_L <- lambda_matrix(tmb_theta, q)
  tmb_loglik <- -opt$objective
  rep <- obj$env$parList(opt$par, obj$env$last.par.best)
  tmb_ranef <- as.vector(t(matrix(rep$b, ncol = q, byrow = TRUE)))

  lines <- c(
    paste("loglik", fmt(as.numeric(logLik(fit)))),
    paste("tmb_loglik", fmt(tmb_loglik)),
    paste("fixef", fmt(unname(fixef(fit)))),
    paste("tmb_fixef", fmt(tmb_fixef)),
    paste("theta", fmt(theta)),
    paste("tmb_theta", fmt(tmb_theta)),
    paste("tau2", fmt(theta^2)),
    paste("varcorr", fmt(pack_lower(L %*% t(L)))),
    paste("tmb_varcorr", fmt(pack_lower(tmb_L %*% t(tmb_L)))),
    paste("ranef", fmt(as.vector(t(re)))),
    paste("tmb_ranef", fmt(tmb_ranef)),
    paste("se_rx", fmt(sqrt(diag(vrx)))),
    paste("vcov_rx", fmt(as.vector(t(vrx)))),
    paste("n_theta", fmt(n_theta)),
    paste("p", fmt(p)),
    paste("df", fmt(n_theta + p)))
  if (interior) {
    sdr <- sdreport(obj, par.fixed = opt$par)
    cov_all <- sdr$cov.fixed
    ib <- which(nm == "beta")
    vh <- cov_all[ib, ib, drop = FALSE]
    it <- which(nm == "theta")
    # sd_r = exp(log sd_r): se(sd_r) = sd_r se(log sd_r); diagonal positions of the packed
    # lower triangle: 0 for q = 1; 0 and 2 for q = 2.
    sd_se <- exp(tmb_th[1:q]) * sqrt(diag(cov_all)[it[1:q]])
    stddev_se <- rep(NaN, n_theta)
    stddev_se[if (q == 1) 1 else c(1, 3)] <- sd_se
    lines <- c(lines,
               paste("se_hessian", fmt(sqrt(diag(vh)))),
               paste("vcov_hessian", fmt(as.vector(t(vh)))),
               paste("stddev_se", fmt(stddev_se)))
    hess_rel <- max(abs(sqrt(diag(vh)) - sqrt(diag(as.matrix(vcov(tfit)$cond)))) /
                    sqrt(diag(vh)))
  } else {
    hess_rel <- NA
  }
  writeLines(lines, file.path(out_dir, paste0(cs$name, "_results.txt")))

  rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
  summary_rows[[length(summary_rows) + 1]] <- data.frame(
    case = cs$name, n = nrow(dat), G = G,
    loglik_diff = as.numeric(logLik(fit)) - tmb_loglik,
    fixef_rel = rel(tmb_fixef, fixef(fit)),
    theta_abs = max(abs(tmb_theta - theta)),
    ranef_abs = max(abs(tmb_ranef - as.vector(t(re)))),
    tmb_polish_se_rel = hess_rel)
}
cat("lme4 (bobyqa, tolPwrss 1e-13) against glmmTMB (polished):\n")
print(do.call(rbind, summary_rows), digits = 3, row.names = FALSE)
}

# ---------------------------------------------------------------- non-canonical links, Gamma, NB
# Run with the argument "road" (Rscript tests/reference/glmm_fit.R road) to write only these
# cases. glmmTMB alone: lme4 optimises another objective for these links and families. Keys:
#   tmb_loglik, tmb_fixef, tmb_theta as above (tmb_theta: the random-effect standard deviation
#   on the link scale); tmb_disp: the Gamma dispersion phi (glmmTMB's dispersion parameter is
#   the log shape, -log phi) or the negative-binomial shape; df: parameter count.
sim_link <- function(seed, link) {
  set.seed(seed)
  G <- 80
  g <- rep(0:(G - 1), times = sample(4:10, G, replace = TRUE))
  n <- length(g)
  x <- rnorm(n)
  b <- rnorm(G, sd = 0.6)
  eta <- -0.3 + 0.5 * x + b[g + 1]
  pr <- if (link == "probit") pnorm(eta) else 1 - exp(-exp(eta))
  data.frame(y = rbinom(n, 1, pr), x = x, g = g)
}
sim_gamma <- function(seed, link) {
  set.seed(seed)
  G <- 60
  g <- rep(0:(G - 1), times = sample(4:9, G, replace = TRUE))
  n <- length(g)
  x <- runif(n, -1, 1)
  if (link == "log") {
    b <- rnorm(G, sd = 0.4)
    mu <- exp(1 + 0.5 * x + b[g + 1])
  } else {
    b <- rnorm(G, sd = 0.00005)
    mu <- 1 / (0.0005 + 0.0001 * x + b[g + 1])
  }
  shape <- 3
  data.frame(y = rgamma(n, shape = shape, rate = shape / mu), x = x, g = g)
}
sim_nb <- function() {
  set.seed(27010)
  G <- 118
  g <- rep(0:(G - 1), times = sample(3:8, G, replace = TRUE))
  n <- length(g)
  x <- rnorm(n)
  b <- rnorm(G, sd = 0.5)
  mu <- exp(1 + 0.4 * x + b[g + 1])
  data.frame(y = rnbinom(n, size = 2.5, mu = mu), x = x, g = g)
}

road_cases <- list(
  list(name = "probit", sim = function() sim_link(27007, "probit"),
       family = binomial(link = "probit"), disp = "none"),
  list(name = "cloglog", sim = function() sim_link(27008, "cloglog"),
       family = binomial(link = "cloglog"), disp = "none"),
  list(name = "gamma_log", sim = function() sim_gamma(27009, "log"),
       family = Gamma(link = "log"), disp = "gamma"),
  list(name = "gamma_log_held", sim = function() sim_gamma(27009, "log"),
       family = Gamma(link = "log"), disp = "held"),
  list(name = "nbinom", sim = sim_nb, family = nbinom2(), disp = "nb"),
  # Responses in the thousands: glmmTMB's own start fails there, so it fits y / 4096 (exact) and
  # its estimates are mapped back (fixed effects and theta / 4096, log L - n log 4096).
  list(name = "gamma_inverse", sim = function() sim_gamma(27011, "inverse"),
       family = Gamma(link = "inverse"), disp = "gamma", scale = 4096)
)

run_road <- function() {
  for (cs in road_cases) {
    dat <- write_and_read_back(cs$sim(), cs$name)
    s <- if (is.null(cs$scale)) 1 else cs$scale
    dat$y <- dat$y / s
    form <- y ~ x + (1 | g)
    tfit <- if (cs$disp == "held") {
      # A held dispersion phi = 2: glmmTMB's Gamma dispersion parameter is the log shape, -log phi.
      glmmTMB(form, data = dat, family = cs$family, start = list(betad = -log(2)),
              map = list(betad = factor(NA)))
    } else {
      glmmTMB(form, data = dat, family = cs$family)
    }
    obj <- tfit$obj
    opt <- tmb_optimum(tfit)
    opt$objective <- obj$fn(opt$par)
    nm <- names(opt$par)
    disp <- switch(cs$disp,
                   none = NaN,
                   gamma = exp(-opt$par[nm == "betad"]),
                   held = 2,
                   nb = exp(opt$par[nm == "betad"]))
    df <- 1 + 2 + (if (cs$disp %in% c("gamma", "nb")) 1 else 0)
    lines <- c(
      paste("tmb_loglik", fmt(-opt$objective - nrow(dat) * log(s))),
      paste("tmb_fixef", fmt(unname(opt$par[nm == "beta"]) / s)),
      paste("tmb_theta", fmt(exp(unname(opt$par[nm == "theta"])) / s)),
      paste("tmb_disp", fmt(unname(disp))),
      paste("df", fmt(df)))
    writeLines(lines, file.path(out_dir, paste0(cs$name, "_results.txt")))
    cat(cs$name, "loglik", -opt$objective - nrow(dat) * log(s), "max|grad|",
        max(abs(obj$gr(opt$par))), "\n")
  }
}

# ---------------------------------------------------------------- correlated random slopes
# Run with the argument "slopes" to write only these cases: (1 + x | g) models with three
# covariance parameters, glmmTMB alone, polished as above. Keys: tmb_loglik, tmb_fixef,
# tmb_varcorr (the covariance matrix of the random effects on the link scale, lower triangle
# column by column), tmb_disp (the Gamma dispersion phi, NaN otherwise), df.
sim_plant <- function() {
  # A plant-growth trial: 24 genotypes, a two-level treatment whose effect varies by genotype,
  # two racks, counts with extra-Poisson variation from a plant-level normal term.
  set.seed(27011)
  G <- 24
  n <- 625
  g <- c(0:(G - 1), sample(0:(G - 1), n - G, replace = TRUE))
  trt <- rbinom(n, 1, 0.5)
  rack <- rbinom(n, 1, 0.5)
  L <- matrix(c(0.5, -0.1, 0, 0.3), 2, 2)
  bb <- matrix(rnorm(2 * G), G, 2) %*% t(L)
  eta <- 1.2 + 0.4 * trt - 0.3 * rack + bb[g + 1, 1] + bb[g + 1, 2] * trt + rnorm(n, sd = 0.35)
  data.frame(y = rpois(n, exp(eta)), trt = trt, rack = rack, g = g)
}
sim_binomial_slopes <- function() {
  set.seed(27012)
  G <- 100
  g <- rep(0:(G - 1), times = sample(5:15, G, replace = TRUE))
  n <- length(g)
  x <- rnorm(n)
  L <- matrix(c(0.7, 0.2, 0, 0.5), 2, 2)
  bb <- matrix(rnorm(2 * G), G, 2) %*% t(L)
  data.frame(y = rbinom(n, 1, plogis(-0.4 + 0.6 * x + bb[g + 1, 1] + bb[g + 1, 2] * x)),
             x = x, g = g)
}
sim_gamma_slopes <- function() {
  set.seed(27013)
  G <- 50
  g <- rep(0:(G - 1), times = sample(5:10, G, replace = TRUE))
  n <- length(g)
  x <- runif(n, -1, 1)
  L <- matrix(c(0.4, -0.1, 0, 0.25), 2, 2)
  bb <- matrix(rnorm(2 * G), G, 2) %*% t(L)
  mu <- exp(1 + 0.5 * x + bb[g + 1, 1] + bb[g + 1, 2] * x)
  data.frame(y = rgamma(n, shape = 4, rate = 4 / mu), x = x, g = g)
}

slope_cases <- list(
  list(name = "plant_slopes", sim = sim_plant, family = poisson(),
       formula = y ~ trt + rack + (1 + trt | g), gamma = FALSE),
  list(name = "binomial_slopes", sim = sim_binomial_slopes, family = binomial(),
       formula = y ~ x + (1 + x | g), gamma = FALSE),
  list(name = "gamma_slopes", sim = sim_gamma_slopes, family = Gamma(link = "log"),
       formula = y ~ x + (1 + x | g), gamma = TRUE)
)

run_slopes <- function() {
  for (cs in slope_cases) {
    dat <- cs$sim()
    path <- file.path(out_dir, paste0(cs$name, ".csv"))
    out <- dat
    for (col in names(out)) {
      if (is.double(out[[col]])) out[[col]] <- formatC(out[[col]], digits = 17, format = "g")
    }
    write.csv(out, path, row.names = FALSE, quote = FALSE)
    dat <- read.csv(path)
    G <- max(dat$g) + 1
    dat$g <- factor(dat$g, levels = 0:(G - 1))
    tfit <- glmmTMB(cs$formula, data = dat, family = cs$family)
    obj <- tfit$obj
    opt <- tmb_optimum(tfit)
    opt$objective <- obj$fn(opt$par)
    nm <- names(opt$par)
    th <- unname(opt$par[nm == "theta"])  # log sd 1, log sd 2, correlation parameter
    sd <- exp(th[1:2])
    rho <- th[3] / sqrt(1 + th[3]^2)
    cov <- matrix(c(sd[1]^2, rho * sd[1] * sd[2], rho * sd[1] * sd[2], sd[2]^2), 2, 2)
    disp <- if (cs$gamma) exp(-opt$par[nm == "betad"]) else NaN
    df <- length(opt$par)
    lines <- c(
      paste("tmb_loglik", fmt(-opt$objective)),
      paste("tmb_fixef", fmt(unname(opt$par[nm == "beta"]))),
      paste("tmb_varcorr", fmt(pack_lower(cov))),
      paste("tmb_disp", fmt(unname(disp))),
      paste("df", fmt(df)))
    writeLines(lines, file.path(out_dir, paste0(cs$name, "_results.txt")))
    cat(cs$name, "n", nrow(dat), "loglik", -opt$objective, "max|grad|",
        max(abs(obj$gr(opt$par))), "\n")
  }
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0 && args[1] == "road") run_road() else if (length(args) > 0 &&
                                                                 args[1] == "slopes") {
  run_slopes()
} else {
  run_lme4_cases()
  run_road()
  run_slopes()
}
