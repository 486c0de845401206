# Comparisons of nested models over every family, with factors of 2 to 60 levels whose names
# extend one another (a factor g of levels q0, q1 beside a factor g1 of levels q0 .. q{L-1}, so
# that g1's column "g1q1" starts like g's "gq1" and g1's levels extend each other: q1, q10, ...).
# Per design: f0 = y ~ x + g, f1 = y ~ x * g + g1 + z (mixed models add (1 | s) to both).
#   gaussian: anova() of two lm fits (F);
#   gamma, inverse gaussian: car::linearHypothesis of every coefficient the larger glm adds
#     (the Wald F on the residual df);
#   binomial, poisson: 2 (l1 - l0) of two glm fits; negative binomial: of two MASS::glm.nb fits;
#   LMM: anova() of two ML lmer fits; GLMM: anova() of two glmer (Laplace) fits.
# The tests fit the same data with x multiplied by 1e-12 .. 1e12 and expect R's numbers at
# every scale (the test does not depend on the units of a column).
#
# Writes compare_units/<key>.csv (y, x, z and the codes of g, g1 and s, counted from 0) and
# compare_units/results.csv: key, family, link, levels, mixed, test, statistic, df.
#
# Run from the repository root: Rscript tests/reference/compare_units.R
suppressPackageStartupMessages({
  library(car)
  library(MASS)
  library(lme4)
})

out_dir <- file.path("tests", "reference", "compare_units")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
control <- glm.control(epsilon = 1e-12, maxit = 200)
gctrl <- glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 100000),
                      check.conv.singular = "ignore")
lctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 100000),
                     check.conv.singular = "ignore")

designs <- list(
  list("gaussian", "identity", 60, FALSE), list("gaussian", "identity", 2, FALSE),
  list("binomial", "logit", 18, FALSE), list("binomial", "probit", 7, FALSE),
  list("binomial", "cloglog", 2, FALSE), list("poisson", "log", 60, FALSE),
  list("gamma", "log", 60, FALSE), list("gamma", "log", 18, FALSE),
  list("gamma", "inverse", 18, FALSE), list("inversegaussian", "log", 33, FALSE),
  list("negativebinomial", "log", 18, FALSE),
  list("gaussian", "identity", 18, TRUE), list("poisson", "log", 7, TRUE),
  list("binomial", "logit", 2, TRUE)
)

fmt <- function(v) formatC(v, digits = 17, format = "g")
binomial_or_poisson <- function(fam) if (fam == "binomial") binomial() else poisson()
# Inverse Gaussian draws of mean mu and shape lambda (Michael, Schucany and Haas, 1976).
statmod_rinvgauss <- function(n, mu, lambda) {
  v <- rnorm(n)^2
  x <- mu + mu^2 * v / (2 * lambda) - mu / (2 * lambda) * sqrt(4 * mu * lambda * v + mu^2 * v^2)
  ifelse(runif(n) <= mu / (mu + x), x, mu^2 / x)
}
rows <- c("key,family,link,levels,mixed,test,statistic,df")
for (i in seq_along(designs)) {
  dz <- designs[[i]]
  fam <- dz[[1]]; link <- dz[[2]]; L <- dz[[3]]; mixed <- dz[[4]]
  key <- sprintf("%s_%s_%d%s", fam, link, L, if (mixed) "_mixed" else "")
  set.seed(9200 + i)
  n <- if (fam == "binomial") 900 else 600
  x <- rnorm(n); z <- rnorm(n)
  g <- sample(0:1, n, replace = TRUE)
  g1 <- sample(0:(L - 1), n, replace = TRUE)
  s <- sample(0:19, n, replace = TRUE)
  e1 <- rnorm(L, sd = 0.25); u <- rnorm(20, sd = 0.4)
  eta <- 0.2 + 0.3 * x + 0.25 * g - 0.15 * x * g + e1[g1 + 1] + 0.2 * z +
    (if (mixed) u[s + 1] else 0)
  y <- switch(fam,
    gaussian = eta + rnorm(n),
    binomial = rbinom(n, 1, switch(link, logit = plogis(eta), probit = pnorm(eta),
                                   cloglog = 1 - exp(-exp(eta - 0.5)))),
    poisson = rpois(n, exp(eta)),
    gamma = rgamma(n, shape = 4, rate = 4 / (if (link == "log") exp(eta) else 1 / (1.5 + 0.1 * eta))),
    inversegaussian = statmod_rinvgauss(n, exp(0.3 * eta), 4),
    negativebinomial = rnbinom(n, size = 3, mu = exp(eta)))
  d <- data.frame(y = y, x = x, z = z, g = g, g1 = g1, s = s)
  write.csv(d, file.path(out_dir, paste0(key, ".csv")), row.names = FALSE)
  d <- read.csv(file.path(out_dir, paste0(key, ".csv")))
  d$g <- factor(d$g, levels = 0:1)
  d$g1 <- factor(d$g1, levels = 0:(L - 1))
  d$s <- factor(d$s, levels = 0:19)
  f0 <- y ~ x + g
  f1 <- y ~ x * g + g1 + z
  if (mixed) {
    f0 <- update(f0, . ~ . + (1 | s)); f1 <- update(f1, . ~ . + (1 | s))
  }
  if (mixed && fam == "gaussian") {
    m0 <- lmer(f0, data = d, REML = FALSE, control = lctrl)
    m1 <- lmer(f1, data = d, REML = FALSE, control = lctrl)
    a <- anova(m0, m1)
    test <- "lr"; stat <- a$Chisq[2]; df <- a$Df[2]
  } else if (mixed) {
    m0 <- glmer(f0, data = d, family = binomial_or_poisson(fam), control = gctrl)
    m1 <- glmer(f1, data = d, family = binomial_or_poisson(fam), control = gctrl)
    a <- anova(m0, m1)
    test <- "lr"; stat <- a$Chisq[2]; df <- a$Df[2]
  } else if (fam == "gaussian") {
    a <- anova(lm(f0, data = d), lm(f1, data = d))
    test <- "f"; stat <- a$F[2]; df <- a$Df[2]
  } else if (fam %in% c("gamma", "inversegaussian")) {
    family <- if (fam == "gamma") Gamma(link = link) else inverse.gaussian(link = link)
    m1 <- glm(f1, family = family, data = d, control = control)
    m0 <- glm(f0, family = family, data = d, control = control)
    added <- !(names(coef(m1)) %in% names(coef(m0)))
    hyp <- diag(length(added))[added, , drop = FALSE]
    h <- linearHypothesis(m1, hyp, rhs = rep(0, nrow(hyp)), test = "F")
    test <- "f"; stat <- h$F[2]; df <- h$Df[2]
  } else if (fam == "negativebinomial") {
    m0 <- glm.nb(f0, data = d, control = control)
    m1 <- glm.nb(f1, data = d, control = control)
    test <- "lr"; stat <- 2 * (as.numeric(logLik(m1)) - as.numeric(logLik(m0)))
    df <- length(coef(m1)) - length(coef(m0))
  } else {
    family <- if (fam == "binomial") binomial(link = link) else poisson()
    m0 <- glm(f0, family = family, data = d, control = control)
    m1 <- glm(f1, family = family, data = d, control = control)
    test <- "lr"; stat <- 2 * (as.numeric(logLik(m1)) - as.numeric(logLik(m0)))
    df <- length(coef(m1)) - length(coef(m0))
  }
  rows <- c(rows, paste(key, fam, link, L, if (mixed) 1 else 0, test, fmt(stat), df, sep = ","))
}
writeLines(rows, file.path(out_dir, "results.csv"))
