# Reference numbers for model comparisons, on data simulated here: anova() of two lm fits,
# anova() of two ML lmer fits, REML log-likelihoods of nested lmer/lm fits, RLRsim::exactRLRT,
# and car::linearHypothesis on a Gamma GLM.
#
# Writes compare/<case>.csv (the data; group codes counted from 0) and compare/results.txt, one
# line per quantity: "name v1 v2 ...". The chi-bar p-values are left to the tests (scipy).
#
# Run from the repository root: Rscript tests/reference/compare.R
suppressPackageStartupMessages({
  library(lme4)
  library(RLRsim)
  library(car)
})

out_dir <- file.path("tests", "reference", "compare")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source(file.path("tests", "reference", "lmer_common.R"))
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

# 1. y ~ x against y ~ x + f by least squares.
set.seed(2610081)
n <- 60
d <- data.frame(x = rnorm(n), f = factor(sample(0:2, n, replace = TRUE), levels = 0:2))
d$y <- 1 + 0.4 * d$x + c(0, 0.5, -0.3)[as.integer(d$f)] + rnorm(n)
d <- round_trip(d, file.path(out_dir, "ls.csv"))
lm0 <- lm(y ~ x, data = d)
lm1 <- lm(y ~ x + f, data = d)
a <- anova(lm0, lm1)
put("ls_F", a$F[2]); put("ls_df", a$Df[2]); put("ls_den_df", a$Res.Df[2]); put("ls_p", a[["Pr(>F)"]][2])
put("ls_rss", c(deviance(lm0), deviance(lm1)))
put("ls_aic", c(AIC(lm0), AIC(lm1))); put("ls_bic", c(BIC(lm0), BIC(lm1)))
put("ls_loglik", c(as.numeric(logLik(lm0)), as.numeric(logLik(lm1))))

# 2. 30 groups: y ~ x + (1 | g) against y ~ x + z + (1 | g), both ML; the same data serve the
# REML random-slope pair y ~ x + (1 | g) against y ~ x + (1 + x | g).
set.seed(2610082)
G <- 30; per <- 8
g <- rep(0:(G - 1), each = per)
x <- rnorm(G * per); z <- runif(G * per, -1, 1)
u <- rnorm(G, sd = 0.7); s <- rnorm(G, sd = 0.35)
y <- 0.5 + 0.6 * x + 0.25 * z + u[g + 1] + s[g + 1] * x + rnorm(G * per, sd = 0.8)
d <- round_trip(data.frame(y = y, x = x, z = z, g = codes_factor(g, G)),
                file.path(out_dir, "groups30.csv"))
m0 <- fit_polished(y ~ x + (1 | g), d, FALSE)
m1 <- fit_polished(y ~ x + z + (1 | g), d, FALSE)
a <- anova(m0, m1)
put("ml_statistic", a$Chisq[2]); put("ml_df", a$Df[2]); put("ml_p", a[["Pr(>Chisq)"]][2])
put("ml_loglik", c(as.numeric(logLik(m0)), as.numeric(logLik(m1))))
put("ml_aic", c(AIC(m0), AIC(m1))); put("ml_bic", c(BIC(m0), BIC(m1)))
r0 <- fit_polished(y ~ x + (1 | g), d, TRUE)
r1 <- fit_polished(y ~ x + (1 + x | g), d, TRUE)
put("slope_loglik", c(as.numeric(logLik(r0)), as.numeric(logLik(r1))))

# 3. y ~ x against y ~ x + (1 | g) by REML: the exact restricted test (30 groups), and the
# same pair with 101 groups and with weights, where the 50:50 mixture is used.
exact_case <- function(name, G, per, tau, w = FALSE, nsim = 100000) {
  set.seed(2610083 + G)
  g <- rep(0:(G - 1), each = per)
  x <- rnorm(G * per)
  y <- 1 + 0.5 * x + rnorm(G, sd = tau)[g + 1] + rnorm(G * per)
  data <- data.frame(y = y, x = x, g = codes_factor(g, G))
  extra <- list()
  if (w) extra$w <- runif(G * per, 0.5, 2)
  d <- round_trip(data, file.path(out_dir, paste0(name, ".csv")), extra)
  weights <- if (w) d$w else NULL
  m1 <- fit_polished(y ~ x + (1 | g), d, TRUE, weights = weights)
  m0 <- if (w) lm(y ~ x, data = d, weights = d$w) else lm(y ~ x, data = d)
  put(paste0(name, "_loglik"), c(as.numeric(logLik(m0, REML = TRUE)), as.numeric(logLik(m1))))
  if (!w && G <= 100) {
    t <- exactRLRT(m1, nsim = nsim, seed = 20261008)
    put(paste0(name, "_rlrsim_statistic"), unname(t$statistic))
    put(paste0(name, "_rlrsim_p"), t$p.value)
  }
}
exact_case("exact30", 30, 8, 0)
exact_case("exact101", 101, 4, 0.2)
exact_case("weighted30", 30, 8, 0.2, w = TRUE)

# 4. Two Gamma GLMs with a log link: car::linearHypothesis(m1, test = "F") on the added column.
set.seed(2610084)
n <- 80
d <- data.frame(x = rnorm(n), z = runif(n, -1, 1))
d$y <- rgamma(n, shape = 3, rate = 3 / exp(0.3 + 0.4 * d$x + 0.3 * d$z))
d <- round_trip(d, file.path(out_dir, "gamma.csv"))
for (side in 0:1) {
  m <- glm(if (side == 0) y ~ x else y ~ x + z, family = Gamma(link = "log"), data = d)
  tag <- paste0("gamma", side)
  put(paste0(tag, "_coef"), unname(coef(m)))
  put(paste0(tag, "_vcov"), as.vector(t(vcov(m))))
  put(paste0(tag, "_loglik"), as.numeric(logLik(m)))
  put(paste0(tag, "_npar"), attr(logLik(m), "df"))
  if (side == 1) {
    h <- linearHypothesis(m, "z = 0", test = "F")
    put("gamma_F", h$F[2]); put("gamma_df", h$Df[2]); put("gamma_den_df", h$Res.Df[2])
    put("gamma_p", h[["Pr(>F)"]][2])
  }
}
put("gamma_nobs", n)

# 5. Two Poisson GLMs: the likelihood-ratio test of anova(glm0, glm1, test = "LRT").
set.seed(2610085)
n <- 90
d <- data.frame(x = rnorm(n), z = runif(n, -1, 1))
d$y <- rpois(n, exp(0.5 + 0.3 * d$x + 0.4 * d$z))
d <- round_trip(d, file.path(out_dir, "poisson.csv"))
p0 <- glm(y ~ x, family = poisson, data = d)
p1 <- glm(y ~ x + z, family = poisson, data = d)
a <- anova(p0, p1, test = "LRT")
put("poisson_statistic", a$Deviance[2]); put("poisson_p", a[["Pr(>Chi)"]][2])
put("poisson_aic", c(AIC(p0), AIC(p1)))
writeLines(lines, file.path(out_dir, "results.txt"))
