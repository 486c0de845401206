# References for GLMMs under heavy prior weights with far offsets, on the data
# glmm_heavy_far_offset_data.py writes:
#   - glmmTMB (Laplace) fits of y ~ x + (1 | g) with every weight 1e4 and row 0 at offset
#     -700, -850, -1000: negative binomial (nbinom2) on nb_row, binomial probit on probit_row.
#     Polished by nlminb from its optimum with rel.tol 1e-14.
#   - the limit of the weighted fit of the shift designs as their weights grow (the fixed-effects
#     fit of the groups: glm of y ~ 0 + g + x with the offsets, the group intercepts' mean and mean
#     square about it): Poisson on shift, the negative binomial (MASS::glm.nb, with its shape) on
#     nb_row (its offsets 0), binomial probit on probit_shift.
# Writes glmm_heavy_far_offset/tmb.csv (design, offset, loglik, b0, b1, sd, shape, level: the intercept plus the
# far row's level's mode, pd: glmmTMB's Hessian positive definite, conv: nlminb's code) and
# glmm_heavy_far_offset/limit.csv (family, b0, b1, var, shape).
#
# Run from the repository root:  OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_heavy_far_offset.R
suppressPackageStartupMessages(library(glmmTMB))
dir <- file.path("tests", "reference", "glmm_heavy_far_offset")
ctrl <- glmmTMBControl(optCtrl = list(iter.max = 1e4, eval.max = 1e4, rel.tol = 1e-14))
out <- NULL
designs <- list(nb_row = nbinom2(), probit_row = binomial(link = "probit"))
for (name in names(designs)) {
  d0 <- read.csv(file.path(dir, paste0(name, ".csv")))
  d0$g <- factor(d0$g)
  d0$w <- 1e4
  for (shift in c(-700, -850, -1000)) {
    d <- d0
    d$off[1] <- shift
    m <- tryCatch(glmmTMB(y ~ x + (1 | g) + offset(off), data = d, family = designs[[name]],
                          weights = w, control = ctrl),
                  error = function(e) NULL)
    if (is.null(m) || !is.finite(as.numeric(logLik(m)))) {
      out <- rbind(out, data.frame(design = name, offset = shift, loglik = NaN, b0 = NaN, b1 = NaN,
                                   sd = NaN, shape = NaN, level = NaN, pd = 0, conv = -1))
      next
    }
    b <- fixef(m)$cond
    sd <- attr(VarCorr(m)$cond$g, "stddev")[[1]]
    shape <- if (name == "nb_row") sigma(m) else NaN
    # The linear predictor of the far row's level without the offsets and x: where its other
    # rows sit.
    level <- b[[1]] + ranef(m)$cond$g[1, 1]
    row <- data.frame(design = name, offset = shift, loglik = sprintf("%.10f", as.numeric(logLik(m))),
                      b0 = sprintf("%.10g", b[[1]]), b1 = sprintf("%.10g", b[[2]]),
                      sd = sprintf("%.10g", sd), shape = sprintf("%.10g", shape),
                      level = sprintf("%.10g", level),
                      pd = as.integer(isTRUE(m$sdr$pdHess)), conv = m$fit$convergence)
    cat(name, shift, unlist(row[1, 3:10]), "\n")
    out <- rbind(out, row)
  }
}
write.csv(out, file.path(dir, "tmb.csv"), row.names = FALSE, quote = FALSE)

# The limits: every weight c scales the data's log-likelihood c times against the random
# effects', so as c grows the fit goes to the fixed-effects fit of the groups, whose shape (for
# the negative binomial) does not depend on c.
limits <- NULL
for (fam in c("poisson", "negativebinomial", "probit")) {
  d <- read.csv(file.path(dir, switch(fam, poisson = "shift.csv", negativebinomial = "nb_row.csv",
                                     probit = "probit_shift.csv")))
  d$g <- factor(d$g)
  f <- y ~ 0 + g + x + offset(off)
  ctl <- glm.control(epsilon = 1e-15, maxit = 100)
  m <- switch(fam,
              poisson = glm(f, data = d, family = poisson(), control = ctl),
              negativebinomial = MASS::glm.nb(f, data = d, control = ctl),
              probit = glm(f, data = d, family = binomial(link = "probit"), control = ctl))
  a <- coef(m)[1:8]
  shape <- if (fam == "negativebinomial") m$theta else NaN
  limits <- rbind(limits, data.frame(family = fam, b0 = sprintf("%.12g", mean(a)),
                                     b1 = sprintf("%.12g", coef(m)[["x"]]),
                                     var = sprintf("%.12g", mean((a - mean(a))^2)),
                                     shape = sprintf("%.12g", shape)))
}
print(limits)
write.csv(limits, file.path(dir, "limit.csv"), row.names = FALSE, quote = FALSE)
