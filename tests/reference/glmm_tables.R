# Reference per-term tables and comparisons of GLMMs with one random intercept, on simulated data:
# car::Anova Wald tables on glmmTMB fits, whose fixed-effect covariance is the inverse of TMB's
# exact Hessian over all outer parameters; likelihood-ratio rows from glmer (Laplace) refits of the
# sub-models; the log-likelihoods behind compare() and compare_fits().
#
# Writes glmm_tables/glmm.csv (the data, 17 significant digits, read back before any fit so that
# R fits exactly the numbers the tests read) and glmm_tables/glmm_results.txt, one line per
# quantity "<key> v1 v2 ...", values in the order of the formula's terms:
#   binom_*  cbind(s, f) ~ a * b + x + (1 | g), binomial logit, glmmTMB:
#            type2_stat/type2_df   car::Anova(type = 2) (Wald chi-square) of the treatment-coded fit
#            type3_stat/type3_df   car::Anova(type = 3) of the sum-to-zero refit, intercept row
#                                  dropped (the marginal-means hypotheses of a treatment-coded fit)
#            loglik
#   pois_*   y ~ a + x + (1 | g), Poisson log: wald2_stat, wald3_stat, wald_df (glmmTMB, as
#            above; types II and III agree without interactions) and loglik; lr_stat, lr_df:
#            per term 2 (logLik(full) - logLik(sub)) of glmer fits, sub = the model without the
#            term (types II and III again agree); glmer_loglik of the full model
#   nb_*     y_nb ~ a + x + (1 | g), nbinom2, glmmTMB: type2_stat, type3_stat, df, loglik, shape
#   cmp_fixed_*  glmer y ~ x + (1 | g) against y ~ a + x + (1 | g): anova()'s Chisq, Df, p
#   cmp_glm_*    glm y ~ a + x against glmer y ~ a + x + (1 | g): loglik of both, the statistic
#                2 (l1 - l0) and the 50:50 chi-bar p-value 0.5 P(chi2_1 > statistic)
#   agq5_loglik  glmer y ~ a + x + (1 | g) with nAGQ = 5 (log-likelihood with every constant, see
#                below); laplace_small_loglik the Laplace fit of
#                y ~ x + (1 | g) (the pair of the node-count note)
#
# Optimisation: every fit is iterated to its optimum with tolerances far below the engine's
# (glmmTMB: nlminb rel.tol 1e-12, then four Newton steps on TMB's exact gradient, accepted when
# the largest gradient entry is below 1e-8 and the Hessian positive definite; glmer: inner solve
# to tolPwrss 1e-13, bobyqa to rhoend 1e-12 and a refit from its optimum), so that the remaining differences are the engine's
# own convergence (about 1e-6 in the parameters) and the tests' tolerances reflect that.
#
# Run from the repository root: Rscript tests/reference/glmm_tables.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(car)
})

out_dir <- file.path("tests", "reference", "glmm_tables")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

set.seed(20261213)
n_g <- 40
per <- 10
n <- n_g * per
g <- rep(0:(n_g - 1), each = per)
# Unbalanced factors, so that type II and type III differ.
a <- sample(0:2, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
b <- sample(0:2, n, replace = TRUE, prob = c(0.25, 0.35, 0.4))
x <- rnorm(n)
ug <- rnorm(n_g, sd = 0.6)[g + 1]
ea <- c(0, 0.4, -0.3)[a + 1]
eb <- c(0, -0.25, 0.3)[b + 1]
eab <- ifelse(a == 1 & b == 2, 0.4, 0)
trials <- sample(3:10, n, replace = TRUE)
s <- rbinom(n, trials, plogis(-0.2 + ea + eb + eab - 0.4 * x + ug))
y <- rpois(n, exp(0.3 + ea + 0.25 * x + ug))
y_nb <- rnbinom(n, size = 2.5, mu = exp(0.6 + ea + 0.3 * x + ug))

data <- data.frame(g, a, b, x, s, f = trials - s, y, y_nb)
path <- file.path(out_dir, "glmm.csv")
write.csv(format(data, digits = 17), path, row.names = FALSE, quote = FALSE)
data <- read.csv(path)
data$g <- factor(data$g)
data$a <- factor(data$a, levels = 0:2)
data$b <- factor(data$b, levels = 0:2)

tmb_ctl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-12))
# Keeps the start as the optimum: the refit below only builds the fit object at a polished point.
keep_start <- function(start, objective, gradient, control) {
  list(par = start, objective = objective(start), convergence = 0L, message = "polished")
}
tmb <- function(formula, family) {
  fit <- suppressWarnings(glmmTMB(formula, data = data, family = family, control = tmb_ctl))
  # Newton steps on TMB's exact gradient (the Hessian by differences of it) from nlminb's end,
  # which may stop with a gradient of 1e-5; then the fit object at the polished point.
  par <- fit$fit$par
  for (k in 1:4) {
    h <- optimHess(par, fit$obj$fn, fit$obj$gr, control = list(ndeps = rep(1e-5, length(par))))
    par <- par - solve(h, fit$obj$gr(par))
  }
  start <- list(beta = unname(par[names(par) == "beta"]), theta = unname(par[names(par) == "theta"]))
  if (any(names(par) == "betad")) start$betad <- unname(par[names(par) == "betad"])
  fit <- glmmTMB(formula, data = data, family = family, start = start,
                 control = glmmTMBControl(optimizer = keep_start))
  grad <- max(abs(fit$obj$gr(fit$fit$par)))
  if (!(grad < 1e-8) || !fit$sdr$pdHess) stop("glmmTMB did not converge: gradient ", grad)
  fit
}
glmer_ctl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                          optCtrl = list(maxfun = 1e5, rhoend = 1e-12), check.conv.grad = "ignore")
# A glmer fit and a refit from its optimum; dev: lme4's deviance function at the end.
mixed <- function(formula, family, nAGQ = 1) {
  fit <- glmer(formula, data = data, family = family, nAGQ = nAGQ, control = glmer_ctl)
  pars <- getME(fit, c("theta", "fixef"))
  fit <- glmer(formula, data = data, family = family, nAGQ = nAGQ, control = glmer_ctl,
               start = list(theta = pars$theta, fixef = pars$fixef))
  devf <- glmer(formula, data = data, family = family, nAGQ = nAGQ, control = glmer_ctl,
                devFunOnly = TRUE)
  list(fit = fit, dev = devf(c(getME(fit, "theta"), fixef(fit))))
}
ll <- function(m) as.numeric(logLik(m$fit))
wald <- function(case, formula, family, type3_key = "type3_stat", type2_key = "type2_stat",
                 df_key = "type2_df", df3_key = "type3_df") {
  options(contrasts = c("contr.treatment", "contr.poly"))
  fit <- tmb(formula, family)
  a2 <- Anova(fit, type = 2)
  put(paste0(case, "_", type2_key), a2[, "Chisq"])
  put(paste0(case, "_", df_key), a2[, "Df"])
  put(paste0(case, "_loglik"), as.numeric(logLik(fit)))
  options(contrasts = c("contr.sum", "contr.poly"))
  fit3 <- tmb(formula, family)
  a3 <- Anova(fit3, type = 3)
  keep <- rownames(a3) != "(Intercept)"
  put(paste0(case, "_", type3_key), a3[keep, "Chisq"])
  if (!is.null(df3_key)) put(paste0(case, "_", df3_key), a3[keep, "Df"])
  options(contrasts = c("contr.treatment", "contr.poly"))
  fit
}

invisible(wald("binom", cbind(s, f) ~ a * b + x + (1 | g), binomial()))
invisible(wald("pois", y ~ a + x + (1 | g), poisson(), type3_key = "wald3_stat", type2_key = "wald2_stat",
     df_key = "wald_df", df3_key = NULL))
nb <- wald("nb", y_nb ~ a + x + (1 | g), nbinom2(), df_key = "df", df3_key = NULL)
put("nb_shape", sigma(nb))

pois_full <- mixed(y ~ a + x + (1 | g), poisson())
pois_no_a <- mixed(y ~ x + (1 | g), poisson())
pois_no_x <- mixed(y ~ a + (1 | g), poisson())
l_full <- ll(pois_full)
put("pois_glmer_loglik", l_full)
put("pois_lr_stat", 2 * (l_full - c(ll(pois_no_a), ll(pois_no_x))))
put("pois_lr_df", c(2, 1))

av <- anova(pois_no_a$fit, pois_full$fit)
put("cmp_fixed_stat", av$Chisq[2])
put("cmp_fixed_df", av$Df[2])
put("cmp_fixed_p", av[["Pr(>Chisq)"]][2])

glm0 <- glm(y ~ a + x, data = data, family = poisson(), control = glm.control(epsilon = 1e-14))
l0 <- as.numeric(logLik(glm0))
stat <- 2 * (l_full - l0)
put("cmp_glm_loglik", c(l0, l_full))
put("cmp_glm_stat", stat)
put("cmp_glm_p", 0.5 * pchisq(stat, 1, lower.tail = FALSE))

# At nAGQ >= 2 lme4's deviance is measured from the saturated model (tests/reference/
# glmm_agq_fit.R): the log-likelihood is -dev/2 plus the saturated Poisson log-likelihood.
agq5 <- mixed(y ~ a + x + (1 | g), poisson(), nAGQ = 5)
put("agq5_loglik", -agq5$dev / 2 + sum(dpois(data$y, data$y, log = TRUE)))
put("laplace_small_loglik", ll(pois_no_a))

writeLines(lines, file.path(out_dir, "glmm_results.txt"))
