# Reference GLM fits for the scale-invariance tests: R's glm and MASS::glm.nb at unit scale,
# which the tests compare with fits whose prior weights are multiplied by 10^-14 .. 10^14 or
# whose responses are multiplied by 10^-300 .. 10^300 (the model maps those onto these fits:
# coefficients unchanged except a log-link intercept moved by ln s, standard errors over sqrt s
# for a weight factor s of a fixed-dispersion family, the inverse Gaussian dispersion over s).
#
# Writes glm_scale/scale.csv (one simulated data set of 40 rows, doubles with 17 significant
# digits, read back before any fit) and glm_scale/scale_results.txt, one line per quantity
# "<case>_<key> v1 v2 ...", keys beta, se and dispersion (summary.glm's; for nb the shape theta,
# polished by theta.ml(eps = 1e-10) and refits). Cases:
#   pois_w    y_pois ~ x1 + x2, Poisson, weights w
#   bin_w     y_bin ~ x1 + x2, binomial (proportions of m trials), weights m
#   nb_w      y_nb ~ x1 + x2, negative binomial, weights w
#   gamma     y_gamma ~ x1 + x2, Gamma log
#   ig        y_ig ~ x1 + x2, inverse Gaussian log
#   gamma8    the eight-row Gamma log reproducer (y8 ~ x8), and ig8 the same rows, inverse
#             Gaussian log (written as data keys y8 and x8)
#
# Run from the repository root: Rscript tests/reference/glm_scale.R
suppressPackageStartupMessages(library(MASS))

out_dir <- file.path("tests", "reference", "glm_scale")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

set.seed(5203)
n <- 40
x1 <- rnorm(n)
x2 <- rnorm(n)
w <- runif(n, 0.3, 3)
m <- sample(1:12, n, replace = TRUE)
y_bin <- rbinom(n, m, plogis(-0.2 + 0.7 * x1 - 0.4 * x2)) / m
y_pois <- rpois(n, exp(0.6 + 0.35 * x1 - 0.25 * x2))
y_nb <- rnbinom(n, size = 2, mu = exp(1 + 0.5 * x1 - 0.3 * x2))
mu_pos <- exp(0.3 + 0.4 * x1 - 0.2 * x2)
y_gamma <- rgamma(n, shape = 3, scale = mu_pos / 3)
rig <- function(mu, lambda) {
  v <- rnorm(length(mu))^2
  x <- mu + mu^2 * v / (2 * lambda) - mu / (2 * lambda) * sqrt(4 * mu * lambda * v + mu^2 * v^2)
  ifelse(runif(length(mu)) <= mu / (mu + x), x, mu^2 / x)
}
y_ig <- rig(mu_pos, 6)
data <- data.frame(x1, x2, w, m, y_bin, y_pois, y_nb, y_gamma, y_ig)
path <- file.path(out_dir, "scale.csv")
write.csv(format(data, digits = 17), path, row.names = FALSE, quote = FALSE)
data <- read.csv(path)

ctl <- glm.control(epsilon = 1e-14, maxit = 100)
# glm's own stop leaves the scoring of a non-canonical link about 1e-8 short of the optimum: each
# fit is polished by 200 further scoring steps without a stopping test, then refitted from there
# for one step so that summary() describes the polished optimum.
polished_glm <- function(args) {
  fit <- do.call(glm, args)
  if (!fit$converged) stop("no convergence")
  fam <- fit$family
  X <- model.matrix(fit)
  y <- fit$y
  pw <- fit$prior.weights
  b <- coef(fit)
  for (i in 1:200) {
    eta <- drop(X %*% b)
    mu <- fam$linkinv(eta)
    me <- fam$mu.eta(eta)
    b <- lm.wfit(X, eta + (y - mu) / me, pw * me^2 / fam$variance(mu))$coefficients
  }
  args$start <- b
  args$control <- glm.control(epsilon = 1e-14, maxit = 1)
  suppressWarnings(do.call(glm, args))
}
one <- function(case, fit) {
  s <- summary(fit)
  put(paste0(case, "_beta"), coef(fit))
  put(paste0(case, "_se"), s$coefficients[, 2])
  put(paste0(case, "_dispersion"), s$dispersion)
}
pg <- function(formula, family, ...) {
  polished_glm(list(formula = formula, family = family, data = data, control = ctl, ...))
}
one("pois_w", pg(y_pois ~ x1 + x2, poisson(), weights = data$w))
one("bin_w", pg(y_bin ~ x1 + x2, binomial(), weights = data$m))
one("gamma", pg(y_gamma ~ x1 + x2, Gamma(link = "log")))
one("ig", pg(y_ig ~ x1 + x2, inverse.gaussian(link = "log")))

# Negative binomial with weights: theta polished until it settles.
fit <- glm.nb(y_nb ~ x1 + x2, data, weights = w, control = ctl)
th <- fit$theta
for (i in 1:50) {
  th_new <- as.numeric(suppressWarnings(theta.ml(data$y_nb, fitted(fit), limit = 200,
                                                 eps = 1e-10, weights = data$w)))
  fit <- pg(y_nb ~ x1 + x2, negative.binomial(th_new), weights = data$w, start = coef(fit))
  done <- abs(th_new - th) / th < 1e-12
  th <- th_new
  if (done) break
}
put("nb_w_beta", coef(fit))
put("nb_w_se", summary(fit, dispersion = 1)$coefficients[, 2])
put("nb_w_dispersion", th)

y8 <- c(1, 2, 0.5, 3, 1, 2, 4, 1)
x8 <- c(0.1, 0.5, -0.3, 1.2, -0.8, 0.4, 2.0, -1.1)
put("y8", y8)
put("x8", x8)
d8 <- data.frame(y8, x8)
one("gamma8", polished_glm(list(formula = y8 ~ x8, family = Gamma(link = "log"), data = d8,
                                control = ctl)))
one("ig8", polished_glm(list(formula = y8 ~ x8, family = inverse.gaussian(link = "log"),
                             data = d8, control = ctl)))

writeLines(lines, file.path(out_dir, "scale_results.txt"))
