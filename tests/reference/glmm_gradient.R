# Reference gradients of the GLMM Laplace deviance over (theta, beta) at fixed points.
#
# - Canonical links (logit, Poisson): numDeriv's Richardson-extrapolated gradient of lme4's
#   deviance function, glmer(..., devFunOnly = TRUE, control = glmerControl(tolPwrss = 1e-13)),
#   taken in the engine's parameter order (theta: each block's lower-triangular factor column by
#   column, primary grouping first, then beta). lme4's deviance differs from the engine's Laplace
#   deviance by a constant, which leaves the gradient unchanged.
# - Every design (the canonical ones too, as a second reference): glmmTMB's automatic-differentiation gradient
#   obj$gr of its Laplace objective (with a tight inner solve), times 2, mapped to (theta, beta)
#   by the chain rule through glmmTMB's covariance parameters (log standard deviations and the
#   correlation parameter; the Jacobian of that map by numDeriv). The dispersion (Gamma) or the
#   shape (negative binomial) is held at the point's log_disp.
# lme4's deviance function and glmmTMB's objective differ by up to about 1e-5 in the gradient
# near some points (lme4's Laplace deviance follows its PIRLS stopping rule); glmmTMB's
# gradient is the sharper of the two.
#
# Designs: those of glmm_deviance/ and glmm_structured/ (read from their files), two q = 3
# designs simulated here (glmm_gradient/<design>.csv, columns as in glmm_deviance/), and, for the
# packed-row layout, those of glmm_packed/.
# Outputs (17 significant digits, "nan" padding):
#   glmm_gradient/gradients.csv         source, design, point, ref (lme4|tmb), n_theta, p,
#                                       log_disp, par_0 .., g_0 ..
#   glmm_gradient/packed_gradients.csv  the same for glmm_packed/ (lme4)
#
# Run from the repository root:  Rscript tests/reference/glmm_gradient.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(numDeriv)
})
source(file.path("tests", "reference", "glmm_theta_maps.R"))

ref_dir <- file.path("tests", "reference")
out_dir <- file.path(ref_dir, "glmm_gradient")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
num <- function(v) ifelse(is.na(v), "nan", sprintf("%.17g", v))
max_par <- 10
# Steps from 2e-2 |x| down to 2.5e-3 |x|: lme4's deviance carries the noise of its PIRLS stop
# (relative 1e-13 of the penalized deviance), which a smaller step would amplify.
rich <- list(eps = 1e-4, d = 2e-2, r = 4)
tight <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14, trace = 0)

out_line <- function(source, design, point, ref, n_theta, p, log_disp, par, g) {
  pad <- function(v) c(v, rep(NA, max_par - length(v)))
  paste(c(source, design, point, ref, n_theta, p, num(log_disp), num(pad(par)), num(pad(g))),
        collapse = ",")
}
header <- paste(c("source,design,point,ref,n_theta,p,log_disp", paste0("par_", 0:(max_par - 1)),
                  paste0("g_", 0:(max_par - 1))), collapse = ",")

# ---------------------------------------------------------------- q = 3 designs
sim_q3 <- function(seed, family) {
  set.seed(seed)
  G <- 40
  g <- rep(0:(G - 1), each = 15)
  n <- length(g)
  x1 <- runif(n, -1, 1); x2 <- rnorm(n)
  L <- matrix(c(0.5, 0, 0, 0.15, 0.3, 0, -0.1, 0.05, 0.25), 3, 3, byrow = TRUE)
  b <- matrix(rnorm(3 * G), G, 3) %*% t(L)
  eta <- 0.2 + 0.4 * x1 - 0.3 * x2 + b[g + 1, 1] + b[g + 1, 2] * x1 + b[g + 1, 3] * x2
  y <- if (family == "poisson") rpois(n, exp(eta)) else rbinom(n, 1, plogis(eta))
  data.frame(y = y, w = 1, g = g, offset = 0, X_0 = 1, X_1 = x1, X_2 = x2, Z_0 = 1, Z_1 = x1,
             Z_2 = x2)
}
q3 <- list(q3_poisson = list(data = sim_q3(34001, "poisson"), family = "poisson"),
           q3_binary = list(data = sim_q3(34002, "binomial"), family = "binomial"))
q3_points <- list(list(theta = c(0.5, 0.15, -0.1, 0.3, 0.05, 0.25), beta = c(0.2, 0.4, -0.3)),
                  list(theta = c(0.8, -0.2, 0.1, 0.2, 0.1, 0.4), beta = c(0.0, 0.6, -0.1)))
q3_index <- list()
for (name in names(q3)) {
  d <- q3[[name]]$data
  out <- d
  for (k in names(out)) if (k != "g") out[[k]] <- num(out[[k]])
  write.csv(out, file.path(out_dir, paste0(name, ".csv")), row.names = FALSE, quote = FALSE)
  pts <- do.call(rbind, lapply(q3_points, function(pt) {
    r <- as.list(c(pt$theta, pt$beta))
    names(r) <- c(paste0("theta_", 0:5), paste0("beta_", 0:2))
    as.data.frame(lapply(r, num))
  }))
  write.csv(pts, file.path(out_dir, paste0(name, "_points.csv")), row.names = FALSE, quote = FALSE)
  q3_index[[name]] <- data.frame(design = name, family = q3[[name]]$family,
                                 link = if (q3[[name]]$family == "poisson") "log" else "logit",
                                 n = nrow(d), p = 3, q = 3, groups = 40, n_theta = 6)
}
write.csv(do.call(rbind, q3_index), file.path(out_dir, "designs.csv"), row.names = FALSE,
          quote = FALSE)

lines <- header

# ---------------------------------------------------------------- one grouping factor
blocked <- function(source, name, family, link, q, p, pts, lme) {
  dir <- file.path(ref_dir, source)
  back <- read.csv(file.path(dir, paste0(name, ".csv")))
  X <- as.matrix(back[, paste0("X_", seq_len(p) - 1), drop = FALSE])
  rdat <- data.frame(y = back$y, w = back$w, gf = factor(back$g), off = back$offset, X)
  if (q >= 2) for (k in 1:(q - 1)) rdat[[paste0("Z_", k)]] <- back[[paste0("Z_", k)]]
  if (family == "binomial") {
    rdat$succ <- round(back$y * back$w)
    rdat$fail <- back$w - rdat$succ
    lhs <- "cbind(succ, fail)"
  } else {
    lhs <- "y"
  }
  re <- if (q == 1) "(1 | gf)" else paste0("(1 + ", paste(paste0("Z_", 1:(q - 1)), collapse = " + "), " | gf)")
  form <- as.formula(paste(lhs, "~ 0 +", paste(paste0("X_", seq_len(p) - 1), collapse = " + "),
                           "+ offset(off) +", re))
  n_theta <- q * (q + 1) / 2
  fam <- switch(family, binomial = binomial(link = link), poisson = poisson(),
                gamma = Gamma(link = "log"), negative_binomial = nbinom2())
  out <- character()
  if (lme) {
    devf <- glmer(form, data = rdat, family = fam, devFunOnly = TRUE,
                  control = glmerControl(tolPwrss = 1e-13))
    for (i in seq_len(nrow(pts))) {
      par <- c(unlist(pts[i, paste0("theta_", 0:(n_theta - 1))]), unlist(pts[i, paste0("beta_", 0:(p - 1))]))
      g <- grad(function(v) devf(v), unname(par), method.args = rich)
      out <- c(out, out_line(source, name, i - 1, "lme4", n_theta, p, NA, par, g))
      cat(sprintf("%s %s point %d\n", source, name, i - 1))
    }
  }
  # glmmTMB's correlation parameters are mapped here for q <= 2 only.
  if (q > 2) return(out)
  fit <- glmmTMB(form, data = rdat, family = fam)
  obj <- fit$obj
  obj$env$inner.control <- tight
  nm <- names(fit$fit$par)
  sign <- if (family == "gamma") -1 else 1
  for (i in seq_len(nrow(pts))) {
    th <- unlist(pts[i, paste0("theta_", 0:(n_theta - 1))])
    be <- unlist(pts[i, paste0("beta_", 0:(p - 1))])
    ld <- if (is.null(pts$log_disp)) NA else pts$log_disp[i]
    tmap <- function(t) sigma_to_tmb(theta_to_sigma(t, q))
    tp <- fit$fit$par
    tp[nm == "beta"] <- be
    tp[nm == "theta"] <- tmap(th)
    if (any(nm == "betad")) tp[nm == "betad"] <- sign * ld
    obj$fn(tp)
    gr <- 2 * obj$gr(tp)
    J <- jacobian(tmap, unname(th))
    g <- c(drop(gr[nm == "theta"] %*% J), gr[nm == "beta"])
    out <- c(out, out_line(source, name, i - 1, "tmb", n_theta, p, ld, c(th, be), g))
    cat(sprintf("%s %s point %d\n", source, name, i - 1))
  }
  out
}

dev_designs <- read.csv(file.path(ref_dir, "glmm_deviance", "designs.csv"), stringsAsFactors = FALSE)
for (r in seq_len(nrow(dev_designs))) {
  d <- dev_designs[r, ]
  pts <- read.csv(file.path(ref_dir, "glmm_deviance", paste0(d$design, "_points.csv")))
  pts <- pts[seq_len(min(3, nrow(pts))), ]
  lme <- d$link %in% c("logit", "log") && d$family %in% c("binomial", "poisson")
  lines <- c(lines, blocked("glmm_deviance", d$design, d$family, d$link, d$q, d$p, pts, lme))
}
for (name in names(q3)) {
  pts <- read.csv(file.path(out_dir, paste0(name, "_points.csv")))
  lines <- c(lines, blocked("glmm_gradient", name, q3[[name]]$family,
                            if (q3[[name]]$family == "poisson") "log" else "logit", 3, 3, pts, TRUE))
}

# ---------------------------------------------------------------- crossed and nested groupings
str_designs <- read.csv(file.path(ref_dir, "glmm_structured", "designs.csv"), stringsAsFactors = FALSE)
for (r in seq_len(nrow(str_designs))) {
  d <- str_designs[r, ]
  dir <- file.path(ref_dir, "glmm_structured")
  back <- read.csv(file.path(dir, paste0(d$design, ".csv")))
  pts <- read.csv(file.path(dir, paste0(d$design, "_points.csv")))
  pts <- pts[seq_len(min(if (d$design == "crossed_binary") 2 else 3, nrow(pts))), ]
  p <- d$p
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
  re <- if (d$q == 2) "(1 + x | gf) + (1 | e0f)" else "(1 | gf) + (1 | e0f)"
  form <- as.formula(paste(lhs, "~ 0 +", paste(paste0("X_", seq_len(p) - 1), collapse = " + "),
                           "+", re))
  fam <- binomial(link = d$link)
  if (d$family == "poisson") fam <- poisson()
  n_prim <- d$q * (d$q + 1) / 2
  n_theta <- n_prim + 1
  split <- function(v) list(gf = v[seq_len(n_prim)], e0f = v[n_prim + 1])
  if (d$lme4 == 1) {
    devf <- glmer(form, data = rdat, family = fam, devFunOnly = TRUE,
                  control = glmerControl(tolPwrss = 1e-13))
    lme_terms <- names(glFormula(form, data = rdat, family = fam)$reTrms$cnms)
    for (i in seq_len(nrow(pts))) {
      par <- unname(c(unlist(pts[i, paste0("theta_", 0:(n_theta - 1))]),
                      unlist(pts[i, paste0("beta_", 0:(p - 1))])))
      f <- function(v) devf(c(unlist(split(v)[lme_terms]), v[-seq_len(n_theta)]))
      g <- grad(f, par, method.args = rich)
      lines <- c(lines, out_line("glmm_structured", d$design, i - 1, "lme4", n_theta, p, NA, par, g))
      cat(sprintf("structured %s point %d\n", d$design, i - 1))
    }
  }
  {
    fit <- glmmTMB(form, data = rdat, family = fam)
    obj <- fit$obj
    obj$env$inner.control <- tight
    nm <- names(fit$fit$par)
    tmb_terms <- names(fit$modelInfo$reTrms$cond$cnms)
    tmap <- function(t) {
      terms <- split(t)
      unlist(lapply(tmb_terms, function(k) sigma_to_tmb(theta_to_sigma(terms[[k]], length(terms[[k]]) %/% 2 + 1))))
    }
    for (i in seq_len(nrow(pts))) {
      th <- unname(unlist(pts[i, paste0("theta_", 0:(n_theta - 1))]))
      be <- unname(unlist(pts[i, paste0("beta_", 0:(p - 1))]))
      tp <- fit$fit$par
      tp[nm == "beta"] <- be
      tp[nm == "theta"] <- tmap(th)
      obj$fn(tp)
      gr <- 2 * obj$gr(tp)
      g <- c(drop(gr[nm == "theta"] %*% jacobian(tmap, th)), gr[nm == "beta"])
      lines <- c(lines, out_line("glmm_structured", d$design, i - 1, "tmb", n_theta, p, NA, c(th, be), g))
      cat(sprintf("structured %s point %d\n", d$design, i - 1))
    }
  }
}
writeLines(lines, file.path(out_dir, "gradients.csv"))

# ---------------------------------------------------------------- packed-row designs
packed <- list(
  poisson_slopes = list(family = "poisson", form = y ~ x + (1 + x | g) + (1 + x | h), map = identity),
  cbind_slope = list(family = "binomial", form = y ~ x + (1 | g) + (1 + x | h), map = identity),
  nested = list(family = "poisson", form = y ~ x + (1 | g / hh), map = function(t) c(t[2], t[1])))
plines <- header
for (name in names(packed)) {
  d <- packed[[name]]
  back <- read.csv(file.path(ref_dir, "glmm_packed", paste0(name, ".csv")))
  pts <- read.csv(file.path(ref_dir, "glmm_packed", paste0(name, "_points.csv")))
  rdat <- data.frame(y = back$y, w = back$w, x = back$x, g = factor(back$g),
                     hh = factor(back$h %% 10), h = factor(back$h))
  devf <- if (d$family == "binomial") {
    glmer(d$form, data = rdat, family = binomial(), weights = w, devFunOnly = TRUE,
          control = glmerControl(tolPwrss = 1e-13))
  } else {
    glmer(d$form, data = rdat, family = poisson(), devFunOnly = TRUE,
          control = glmerControl(tolPwrss = 1e-13))
  }
  th_cols <- grep("^theta_", names(pts), value = TRUE)
  n_theta <- length(th_cols)
  for (i in seq_len(min(2, nrow(pts)))) {
    par <- unname(c(unlist(pts[i, th_cols]), pts$beta_0[i], pts$beta_1[i]))
    f <- function(v) devf(c(d$map(v[seq_len(n_theta)]), v[-seq_len(n_theta)]))
    g <- grad(f, par, method.args = rich)
    plines <- c(plines, out_line("glmm_packed", name, i - 1, "lme4", n_theta, 2, NA, par, g))
    cat(sprintf("packed %s point %d\n", name, i - 1))
  }
}
writeLines(plines, file.path(out_dir, "packed_gradients.csv"))
