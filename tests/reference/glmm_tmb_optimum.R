# Shared by the glmmTMB reference fits (glmm_fit.R, glmm_packed.R, glmm_structured_fits.R, and
# glmm_other_basin.R and glmm_small_groups_look.R at another fit's point): glmmTMB's own optimum
# is only good to a few digits, so it is taken much further. Sourced from the repository root.

# Tightens the inner (Laplace mode) search, reruns nlminb from glmmTMB's optimum with strict
# tolerances and finishes with four Newton steps on the outer gradient. Returns nlminb's result
# with `par` polished; `objective` is left as nlminb's, so callers evaluate obj$fn themselves.
tmb_optimum <- function(tfit) {
  obj <- tfit$obj
  obj$env$inner.control <- list(maxit = 1000, tol = 1e-14, grad.tol = 1e-12, step.tol = 1e-14,
                                trace = 0)
  opt <- nlminb(tfit$fit$par, obj$fn, obj$gr,
                control = list(rel.tol = 1e-15, x.tol = 1e-12, eval.max = 1e4, iter.max = 1e4))
  for (step in 1:4) {
    gr <- obj$gr(opt$par)
    H <- optimHess(opt$par, obj$fn, obj$gr)
    opt$par <- opt$par - solve(H, as.vector(gr))
  }
  opt
}

# glmmTMB at a point of another fit (its fixed effects and the standard deviations of its
# random intercepts): the fit from glmmTMB's default start (`base`), its log-likelihood at the
# point (`at_point`) and its fit started there (`from_point`).
tmb_at_point <- function(d, formula, beta, sd) {
  fam <- binomial(link = d$link[1])
  base <- glmmTMB(as.formula(formula), data = d, family = fam)
  par <- base$fit$par
  par[names(par) == "beta"] <- beta
  par[names(par) == "theta"] <- log(sd)
  fit <- suppressWarnings(glmmTMB(as.formula(formula), data = d, family = fam,
                                  start = list(beta = beta, theta = log(sd))))
  list(base = base, at_point = -base$obj$fn(par), from_point = fit)
}
