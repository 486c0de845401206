# Reference gradients and Hessians of the GLMM Laplace deviance over (theta, beta) at fixed
# points, for the exact Hessian of the engine.
#
# Two references per case:
# - numDeriv::hessian of lme4's deviance function (glmer(..., devFunOnly = TRUE) with
#   glmerControl(tolPwrss = 1e-13)), which takes c(theta, beta) in lme4's term order (the cases
#   put the engine's theta blocks in that order); canonical links only. It differs from the
#   engine's Laplace deviance by a constant (twice the saturated log-likelihood). The noise of its
#   inner solve limits this Hessian to a few 1e-5 relative.
# - numDeriv::jacobian of glmmTMB's exact gradient obj$gr (inner solve tightened), taken to the
#   engine's parameters by the chain rule (D = 2 fn + constant; glmmTMB's theta holds log
#   standard deviations and a correlation parameter), for every link.
#
# The data sets are the committed ones of glmm_deviance/, glmm_structured/ and glmm_packed/;
# each case uses the first point of its design's points file.
#
# Output glmm_hessian/<case>.csv: columns kind, i, c_0 .. c_{P-1}; kind 0 is the point (i = 0),
# kind 1 glmmTMB's gradient (i = 0), kind 2 row i of lme4's numDeriv Hessian (when there is one),
# kind 3 row i of the Jacobian of glmmTMB's gradient. glmm_hessian/cases.csv lists the cases.
#
# Run from the repository root:  Rscript tests/reference/glmm_hessian.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(numDeriv)
})

ref <- file.path("tests", "reference")
out_dir <- file.path(ref, "glmm_hessian")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) sprintf("%.17g", v)

# Data of a case as a data frame with factors gf (primary) and e0f / hf (second grouping), the
# fixed-effect columns X_0 .. and the random-effect columns.
read_case <- function(source, design) {
  read.csv(file.path(ref, source, paste0(design, ".csv")))
}

# lme4's term names in order, for the map of the engine's theta.
lme4_terms <- function(form, data, fam) names(glFormula(form, data = data, family = fam)$reTrms$cnms)

# kind 0 the point, 1 the gradient (glmmTMB's), 2 the Hessian by numDeriv::hessian of lme4's
# deviance function (canonical links only), 3 the Hessian as numDeriv::jacobian of glmmTMB's
# exact gradient.
write_case <- function(name, x, g, h_lme4, h_tmb) {
  P <- length(x)
  rows <- list(c(0, 0, x), c(1, 0, g))
  if (!is.null(h_lme4)) for (i in seq_len(P)) rows[[length(rows) + 1]] <- c(2, i - 1, h_lme4[i, ])
  for (i in seq_len(P)) rows[[length(rows) + 1]] <- c(3, i - 1, h_tmb[i, ])
  m <- do.call(rbind, rows)
  lines <- c(paste(c("kind", "i", paste0("c_", seq_len(P) - 1)), collapse = ","),
             apply(m, 1, function(r) paste(c(r[1], r[2], num(r[-(1:2)])), collapse = ",")))
  writeLines(lines, file.path(out_dir, paste0(name, ".csv")))
  rel <- if (is.null(h_lme4)) NA else max(abs(h_lme4 - h_tmb) / pmax(abs(h_tmb), 1))
  cat(sprintf("%-22s P = %d  |g| = %.6g  max|H| = %.6g  asym = %.2e  lme4 vs tmb %.2e\n", name,
              P, sqrt(sum(g^2)), max(abs(h_tmb)), max(abs(h_tmb - t(h_tmb))), rel))
}

# numDeriv settings: the Hessian of lme4's deviance function needs steps large against the
# noise of its inner solve (d = 0.05 with six Richardson levels); the Jacobian of glmmTMB's
# exact gradient takes small ones.
hess_args <- list(eps = 1e-4, d = 0.05, zero.tol = sqrt(.Machine$double.eps / 7e-7), r = 6, v = 2)
jac_args <- list(eps = 1e-4, d = 1e-3, r = 6)

# Engine theta of one term -> glmmTMB's theta: log standard deviations, then for a 2 x 2 block
# the correlation parameter t with rho = t / sqrt(1 + t^2).
term_tmb <- function(th) {
  if (length(th) == 1) return(log(abs(th)))
  L <- matrix(c(th[1], th[2], 0, th[3]), 2, 2)
  S <- L %*% t(L)
  sd <- sqrt(diag(S))
  rho <- S[1, 2] / (sd[1] * sd[2])
  c(log(sd), rho / sqrt(1 - rho^2))
}

# glmmTMB's exact gradient taken to the engine's (theta, beta): D = 2 fn + constant, and the
# chain rule through term_tmb (its Jacobian by numDeriv; the map is smooth). blocks: the engine's
# theta blocks, named by term, in the engine's order.
tmb_gradient <- function(form, data, fam, blocks, weights, offset) {
  # weights and offset are evaluated in the data (non-standard evaluation).
  data$wt_ <- weights
  data$off_ <- if (is.null(offset)) 0 else offset
  fit <- glmmTMB(form, data = data, family = fam, weights = wt_, offset = off_)
  obj <- fit$obj
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  par <- fit$fit$par
  nm <- names(par)
  sizes <- sapply(blocks, length)
  nt <- sum(sizes)
  terms <- names(fit$modelInfo$reTrms$cond$cnms)
  tmap <- function(th) {
    tb <- split(th, factor(rep(names(blocks), sizes), levels = names(blocks)))
    unlist(lapply(terms, function(t) term_tmb(tb[[t]])))
  }
  function(x) {
    th <- x[seq_len(nt)]
    tp <- par
    tp[nm == "theta"] <- tmap(th)
    tp[nm == "beta"] <- x[-seq_len(nt)]
    g <- 2 * obj$gr(tp)
    J <- jacobian(tmap, th, method.args = jac_args)
    c(as.vector(t(J) %*% g[nm == "theta"]), g[nm == "beta"])
  }
}

# One case: the engine's point (theta blocks named by term in the engine's order, beta), the
# lme4 formula and weights for the deviance function (NULL: no lme4 reference), the glmmTMB
# formula and weights for the exact gradient.
run_case <- function(name, data, fam, blocks, beta, lme4_form, lme4_weights, tmb_form,
                     tmb_weights, offset = NULL) {
  x <- unname(c(unlist(blocks), beta))
  nt <- sum(sapply(blocks, length))
  gr <- tmb_gradient(tmb_form, data, fam, blocks, tmb_weights, offset)
  h_tmb <- jacobian(gr, x, method.args = jac_args)
  h_lme4 <- NULL
  if (!is.null(lme4_form)) {
    data$wt_ <- lme4_weights
    data$off_ <- if (is.null(offset)) 0 else offset
    devf <- glmer(lme4_form, data = data, family = fam, weights = wt_, offset = off_,
                  devFunOnly = TRUE, control = glmerControl(tolPwrss = 1e-13))
    order <- lme4_terms(lme4_form, data, fam)
    sizes <- sapply(blocks, length)
    f <- function(x) {
      th <- split(x[seq_len(nt)], factor(rep(names(blocks), sizes), levels = names(blocks)))
      devf(c(unlist(th[order]), x[-seq_len(nt)]))
    }
    h_lme4 <- hessian(f, x, method.args = hess_args)
  }
  write_case(name, x, gr(x), h_lme4, h_tmb)
  data.frame(case = name, family = fam$family, link = fam$link, P = length(x),
             lme4 = as.integer(!is.null(h_lme4)))
}

cases <- list()

# Blocked, q = 1: random-intercept logit (glmm_deviance/binary).
d <- read_case("glmm_deviance", "binary")
pts <- read.csv(file.path(ref, "glmm_deviance", "binary_points.csv"))
d$a_g <- factor(d$g)
form <- y ~ 0 + X_0 + X_1 + X_2 + X_3 + (1 | a_g)
cases[[length(cases) + 1]] <- run_case(
  "blocked_q1_logit", d, binomial(), list(a_g = pts$theta_0[1]),
  unlist(pts[1, paste0("beta_", 0:3)]), form, d$w, form, d$w)

# Blocked, q = 2: correlated intercept and slope, Poisson (glmm_deviance/poisson_slope).
d <- read_case("glmm_deviance", "poisson_slope")
pts <- read.csv(file.path(ref, "glmm_deviance", "poisson_slope_points.csv"))
d$a_g <- factor(d$g)
form <- y ~ 0 + X_0 + X_1 + (0 + Z_0 + Z_1 | a_g)
cases[[length(cases) + 1]] <- run_case(
  "blocked_q2_poisson", d, poisson(), list(a_g = unlist(pts[1, paste0("theta_", 0:2)])),
  unlist(pts[1, paste0("beta_", 0:1)]), form, d$w, form, d$w)

# Blocked probit intercept (glmmTMB only: lme4's Laplace uses Fisher weights off the
# canonical link).
d <- read_case("glmm_deviance", "binary_probit")
pts <- read.csv(file.path(ref, "glmm_deviance", "binary_probit_points.csv"))
d$a_g <- factor(d$g)
cases[[length(cases) + 1]] <- run_case(
  "blocked_q1_probit", d, binomial(link = "probit"), list(a_g = pts$theta_0[1]),
  unlist(pts[1, paste0("beta_", 0:3)]), NULL, NULL,
  y ~ 0 + X_0 + X_1 + X_2 + X_3 + (1 | a_g), d$w)

# Nested and crossed intercepts (glmm_structured/): Poisson nested and crossed, binary crossed,
# and cloglog crossed (glmmTMB only). The binary crossed design (7584 rows) has no lme4 Hessian:
# second differences of its deviance function come out 1e-3 away from the Jacobian of
# glmmTMB's exact gradient, an error of the differences, not of either Laplace deviance.
for (design in c("nested_poisson", "crossed_poisson", "crossed_binary", "cloglog_crossed")) {
  d <- read_case("glmm_structured", design)
  pts <- read.csv(file.path(ref, "glmm_structured", paste0(design, "_points.csv")))
  d$a_g <- factor(d$g)
  d$b_e <- factor(d$e0)
  p <- length(grep("^beta_", names(pts)))
  xs <- paste(paste0("X_", 0:(p - 1)), collapse = " + ")
  binom <- design %in% c("crossed_binary", "cloglog_crossed")
  fam <- if (design == "cloglog_crossed") binomial(link = "cloglog") else if (binom) binomial() else poisson()
  form <- as.formula(paste("y ~ 0 +", xs, "+ (1 | a_g) + (1 | b_e)"))
  cases[[length(cases) + 1]] <- run_case(
    design, d, fam, list(a_g = pts$theta_0[1], b_e = pts$theta_1[1]),
    unlist(pts[1, paste0("beta_", 0:(p - 1))]),
    if (binom) NULL else form, d$w, form, d$w)
}

# Packed rows: (1 + x | g) + (1 + x | h) Poisson, and the binomial (1 | g) + (1 + x | h) with
# trials as prior weights (glmm_packed/poisson_slopes, cbind_slope).
for (design in c("poisson_slopes", "cbind_slope")) {
  d <- read_case("glmm_packed", design)
  pts <- read.csv(file.path(ref, "glmm_packed", paste0(design, "_points.csv")))
  d$a_g <- factor(d$g)
  d$b_h <- factor(d$h)
  th <- unname(unlist(pts[1, grep("^theta_", names(pts))]))
  if (design == "poisson_slopes") {
    form <- y ~ x + (1 + x | a_g) + (1 + x | b_h)
    blocks <- list(a_g = th[1:3], b_h = th[4:6])
    fam <- poisson()
  } else {
    form <- y ~ x + (1 | a_g) + (1 + x | b_h)
    blocks <- list(a_g = th[1], b_h = th[2:4])
    fam <- binomial()
  }
  cases[[length(cases) + 1]] <- run_case(
    paste0("packed_", design), d, fam, blocks, unlist(pts[1, c("beta_0", "beta_1")]),
    form, d$w, form, d$w)
}

write.csv(do.call(rbind, cases), file.path(out_dir, "cases.csv"), row.names = FALSE, quote = FALSE)
cat(sprintf("R %s, lme4 %s, glmmTMB %s, numDeriv %s\n", getRversion(), packageVersion("lme4"),
            packageVersion("glmmTMB"), packageVersion("numDeriv")))
