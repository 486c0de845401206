# Reference fits for the weighted-LMM lines and the small-group cloglog line of the two-builds
# comparison: lme4/lmerTest REML with the rows' prior weights, optimised tightly, and the REML
# deviance evaluated at each build's variance parameters; glmer (AGQ as the design uses, Laplace)
# and glmmTMB from several starts, with the AGQ deviance evaluated at each build's point.
# Usage: Rscript weights_lmm_lines.R DATA_DIR FITS_9bf1731.json FITS_main.json > weights_lmm_lines_R.txt
suppressMessages({library(lme4); library(lmerTest); library(jsonlite); library(glmmTMB)})
a <- commandArgs(TRUE); dir <- a[1]
builds <- list(old = fromJSON(a[2], simplifyVector = FALSE), new = fromJSON(a[3], simplifyVector = FALSE))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
p <- function(...) cat(..., "\n", sep = "")
f17 <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
# theta (lower Cholesky factor of the relative covariance, column-major lower triangle) from a build's
# varcorr (variance, covariance, variance; absolute) and its dispersion (sigma^2)
theta_of <- function(fit) {
  vc <- unlist(fit$varcorr[[1]]); s2 <- fit$dispersion
  if (length(vc) == 1) return(sqrt(vc / s2))
  v0 <- vc[1]; r <- vc[2]; v1 <- vc[3]
  S <- matrix(c(v0, r, r, v1), 2) / s2   # r: the covariance
  l11 <- sqrt(S[1, 1]); l21 <- S[2, 1] / l11; c(l11, l21, sqrt(max(0, S[2, 2] - l21^2)))
}
lines <- sub("\\.csv$", "", list.files(dir, pattern = "^weights_.*\\.csv$"))
for (id in lines) {
  d <- read.csv(file.path(dir, paste0(id, ".csv")))
  form <- if (grepl("lmmslope", id)) y ~ x + (1 + x | g) else y ~ x + (1 | g)
  m <- lmerTest::lmer(form, data = d, weights = w, REML = TRUE, control = ctl)
  s <- summary(m)$coefficients
  p("LINE ", id)
  p("R theta ", f17(getME(m, "theta")))
  p("R sigma2 ", f17(sigma(m)^2))
  p("R loglik ", f17(as.numeric(logLik(m))))
  p("R beta ", f17(s[, 1])); p("R se ", f17(s[, 2])); p("R df ", f17(s[, 3]))
  vc <- as.data.frame(VarCorr(m)); p("R varcorr ", f17(vc$vcov))
  dev <- lmer(form, data = d, weights = w, REML = TRUE, control = ctl, devFunOnly = TRUE)
  p("R deviance_at_R ", f17(dev(getME(m, "theta"))))
  for (b in names(builds)) {
    th <- theta_of(builds[[b]][[id]]$fit)
    p("R deviance_at_", b, " ", f17(dev(th)), " theta ", f17(th), " loglik ", f17(builds[[b]][[id]]$fit$loglik))
  }
}
# small-group cloglog: y ~ x + (1 | g), nAGQ 5
id <- "sg_cloglog_43"
d <- read.csv(file.path(dir, paste0(id, ".csv")))
p("LINE ", id)
gctl <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
for (q in c(5, 1)) {
  devf <- glmer(y ~ x + (1 | g), data = d, family = binomial("cloglog"), nAGQ = q, control = gctl, devFunOnly = TRUE)
  for (b in names(builds)) {
    f <- builds[[b]][[id]]$fit
    pt <- c(sqrt(unlist(f$varcorr[[1]])), unlist(f$beta))
    p("R nAGQ", q, " loglik_at_", b, " ", f17(-devf(pt) / 2), " point ", f17(pt), " build_loglik ", f17(f$loglik))
  }
  best <- -Inf
  for (st in list(NULL, 0.5, 1, 2, 3, 4.5, 6)) {
    m <- if (is.null(st)) glmer(y ~ x + (1 | g), data = d, family = binomial("cloglog"), nAGQ = q, control = gctl)
         else glmer(y ~ x + (1 | g), data = d, family = binomial("cloglog"), nAGQ = q, control = gctl,
                    start = list(theta = st))
    p("R glmer nAGQ", q, " start ", if (is.null(st)) "default" else st, " loglik ", f17(as.numeric(logLik(m))),
      " theta ", f17(getME(m, "theta")), " beta ", f17(fixef(m)),
      " se ", f17(sqrt(diag(as.matrix(vcov(m))))))
  }
}
for (st in list(NULL, log(0.5), log(2), log(4.5), log(6))) {
  m <- if (is.null(st)) glmmTMB(y ~ x + (1 | g), data = d, family = binomial("cloglog"))
       else glmmTMB(y ~ x + (1 | g), data = d, family = binomial("cloglog"), start = list(theta = st))
  p("TMB laplace start ", if (is.null(st)) "default" else exp(st), " loglik ", f17(as.numeric(logLik(m))),
    " sd ", f17(sqrt(unlist(VarCorr(m)$cond))), " beta ", f17(fixef(m)$cond),
    " se ", f17(sqrt(diag(vcov(m)$cond))))
}
