# Reference standard errors of GLMM fixed effects, on data sets written by the other GLMM
# reference scripts (read back from their csv files, nothing simulated here).
#
# Hessian standard errors (key "se_hessian", "vcov_hessian"): 2 x the fixed-effect block of the
# inverse of numDeriv::hessian of lme4's deviance function (glmer(..., devFunOnly = TRUE), a
# function of (theta, beta)) at lme4's optimum under tight controls. The deviance is -2 log L up
# to a constant, so 2 H^-1 is the covariance of the estimates; the fixed-effect block of the
# inverse does not depend on how theta is parametrised.
#   cbind           glmm_fit/cbind.csv, cbind(succ, fail) ~ period + (1 | g), binomial logit
#   crossed_binary  glmm_structured/crossed_binary.csv, y ~ X_1 + X_2 + X_3 + (1 | g) + (1 | e0)
#                   (Hessian covariance from glmmTMB instead: see the note at the case)
#   poisson_slopes  glmm_packed/poisson_slopes.csv, y ~ x + (1 + x | g) + (1 + x | h), Poisson
#   poisson_agq7    glmm_fit/poisson_offset.csv, y ~ x + f + (1 | g), offset off, nAGQ = 7
# The same cases also carry lme4's vcov(fit, use.hessian = FALSE) as "se_rx", "vcov_rx" (the
# covariance from the fixed-effect factor RX of the penalized system at the mode).
#
# Dispersion families (glmmTMB alone; vcov of the fit polished by tmb_optimum, the covariance
# from TMB::sdreport at that point, which inverts the Hessian over every parameter including the
# dispersion):
#   nbinom     glmm_fit/nbinom.csv, y ~ x + (1 | g), nbinom2 (shape estimated)
#   gamma_log  glmm_fit/gamma_log.csv, y ~ x + (1 | g), Gamma log (dispersion estimated)
#
# Output: glmm_se/<case>_results.txt, lines "key v1 v2 ...": se_hessian, vcov_hessian (row by
# row), se_rx, vcov_rx (lme4 cases), fixef (the optimum the covariance belongs to).
# Also prints, where glmm_fit has glmmTMB's covariance of the same model, how far numDeriv's
# standard errors are from it.
#
# Run from the repository root:  Rscript tests/reference/glmm_se.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(TMB)
  library(numDeriv)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

ref <- file.path("tests", "reference")
out_dir <- file.path(ref, "glmm_se")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                     optCtrl = list(rhoend = 1e-12, maxfun = 1e5))

write_results <- function(name, lines) {
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}

# The fixed-effect block of glmmTMB's covariance at its polished optimum (TMB::sdreport: the
# inverse of the exact Hessian of the Laplace objective over every parameter).
tmb_vcov <- function(form, dat, fam) {
  tfit <- glmmTMB(form, data = dat, family = fam)
  opt <- tmb_optimum(tfit)
  rep <- TMB::sdreport(tfit$obj, par.fixed = opt$par)
  idx <- which(names(opt$par) == "beta")
  list(v = rep$cov.fixed[idx, idx], beta = unname(opt$par[idx]),
       grad = max(abs(tfit$obj$gr(opt$par))))
}

lme4_case <- function(name, form, dat, fam, nagq = 1, offset = NULL, tmb_se = NULL,
                      hessian_from_tmb = FALSE) {
  fit <- if (is.null(offset)) {
    glmer(form, data = dat, family = fam, nAGQ = nagq, control = ctrl)
  } else {
    dat$off_ <- offset
    glmer(form, data = dat, family = fam, nAGQ = nagq, offset = off_, control = ctrl)
  }
  devf <- if (is.null(offset)) {
    glmer(form, data = dat, family = fam, nAGQ = nagq, devFunOnly = TRUE, control = ctrl)
  } else {
    glmer(form, data = dat, family = fam, nAGQ = nagq, offset = off_, devFunOnly = TRUE,
          control = ctrl)
  }
  theta <- unname(getME(fit, "theta"))
  beta <- unname(fixef(fit))
  x0 <- c(theta, beta)
  # Richardson extrapolation from relative steps of 1e-3 (halved four times): lme4's inner
  # solve leaves a small smooth error in the deviance, which steps much below this amplify.
  h <- numDeriv::hessian(devf, x0, method.args = list(d = 1e-3, eps = 1e-4, r = 4, v = 2))
  idx <- length(theta) + seq_along(beta)
  v <- 2 * solve(h)[idx, idx]
  if (hessian_from_tmb) {
    tv <- tmb_vcov(form, dat, fam)
    cat(sprintf("%-15s numDeriv se %s (replaced by glmmTMB's, max|grad| %.1e)\n", name,
                fmt(signif(sqrt(diag(v)), 8)), tv$grad))
    v <- tv$v
    beta <- tv$beta
  }
  rx <- as.matrix(vcov(fit, use.hessian = FALSE))
  write_results(name, c(
    paste("fixef", fmt(beta)),
    paste("se_hessian", fmt(sqrt(diag(v)))),
    paste("vcov_hessian", fmt(as.vector(t(v)))),
    paste("se_rx", fmt(sqrt(diag(rx)))),
    paste("vcov_rx", fmt(as.vector(t(rx))))))
  msg <- ""
  if (!is.null(tmb_se)) msg <- sprintf(" vs glmmTMB %.2e", max(abs(sqrt(diag(v)) / tmb_se - 1)))
  cat(sprintf("%-15s se %s%s\n", name, fmt(signif(sqrt(diag(v)), 8)), msg))
}

read_key <- function(path, key) {
  for (line in readLines(path)) {
    parts <- strsplit(trimws(line), "[[:space:]]+")[[1]]
    if (parts[1] == key) return(as.numeric(parts[-1]))
  }
  NULL
}

# ---------------------------------------------------------------- lme4 cases
cb <- read.csv(file.path(ref, "glmm_fit", "cbind.csv"))
cb$period <- factor(cb$period)
cb$g <- factor(cb$g)
lme4_case("cbind", cbind(succ, fail) ~ period + (1 | g), cb, binomial(),
          tmb_se = read_key(file.path(ref, "glmm_fit", "cbind_results.txt"), "se_hessian"))

cr <- read.csv(file.path(ref, "glmm_structured", "crossed_binary.csv"))
cr$g <- factor(cr$g)
cr$e0 <- factor(cr$e0)
# On this design lme4's deviance function is too rough for second differences (its inner solve
# starts from the modes the previous call left): numDeriv's standard error of the intercept is
# 0.1585, 0.1351 and 0.0230 for relative steps 1e-2, 1e-3 and 1e-4, against 0.158946 from both
# glmmTMB's vcov and lme4's own vcov(use.hessian = TRUE). The Hessian covariance is therefore
# glmmTMB's at its polished optimum; lme4 still gives the rx covariance.
lme4_case("crossed_binary", y ~ X_1 + X_2 + X_3 + (1 | g) + (1 | e0), cr, binomial(),
          hessian_from_tmb = TRUE)

ps <- read.csv(file.path(ref, "glmm_packed", "poisson_slopes.csv"))
ps$g <- factor(ps$g)
ps$h <- factor(ps$h)
lme4_case("poisson_slopes", y ~ x + (1 + x | g) + (1 + x | h), ps, poisson())

po <- read.csv(file.path(ref, "glmm_fit", "poisson_offset.csv"))
po$f <- factor(po$f)
po$g <- factor(po$g)
lme4_case("poisson_agq7", y ~ x + f + (1 | g), po, poisson(), nagq = 7, offset = po$off)

# ---------------------------------------------------------------- glmmTMB cases
tmb_case <- function(name, fam) {
  dat <- read.csv(file.path(ref, "glmm_fit", paste0(name, ".csv")))
  dat$g <- factor(dat$g)
  tv <- tmb_vcov(y ~ x + (1 | g), dat, fam)
  write_results(name, c(
    paste("fixef", fmt(tv$beta)),
    paste("se_hessian", fmt(sqrt(diag(tv$v)))),
    paste("vcov_hessian", fmt(as.vector(t(tv$v))))))
  cat(sprintf("%-15s se %s max|grad| %.1e\n", name, fmt(signif(sqrt(diag(tv$v)), 8)), tv$grad))
}
tmb_case("nbinom", nbinom2())
tmb_case("gamma_log", Gamma(link = "log"))
