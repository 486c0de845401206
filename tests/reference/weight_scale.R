# Reference fits for prior weights near the ends of the double range.
#
# lmm: y ~ x + (1 | g), REML, 36 rows, 5 groups, weights uniform on 0.2-3 except every fifth
#   row (rows 2, 7, 12, ...), whose weight is 1e-300. lme4's lmer at that weight and at 1e-100
#   and 1e-10 (the same fit: such a row adds nothing to the sums, but it still counts as a row of
#   the Gaussian density, so it is not the fit without those rows, also written, as lmm_drop).
#   Keys lmm_<case>_beta, _var (the group variance), _sigma2, _loglik (the REML criterion's).
# glmm: y ~ x + (1 | g) with the prior weights times c; as c goes to 0 the data weigh nothing
#   against the random effects and the fit goes to the GLM with variance 0: pois_glm_beta (glm,
#   Poisson, weights w), bin_glm_beta (glm, binomial proportions, weights = trials), nb_glm_beta
#   and nb_glm_theta (MASS::glm.nb, weights w); glmmTMB's group variance at c = 1e-2 and 1e-4
#   (pois_tmb_var) on the way there.
#
# Writes weight_scale/lmm.csv, weight_scale/glmm.csv (doubles with 17 significant digits, read
# back before any fit) and weight_scale/weights_results.txt ("<key> v1 v2 ...").
# Run from the repository root: Rscript tests/reference/weight_scale.R
suppressPackageStartupMessages({library(lme4); library(MASS); library(glmmTMB)})

out_dir <- file.path("tests", "reference", "weight_scale")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))
roundtrip <- function(d, file) {
  path <- file.path(out_dir, file)
  write.csv(format(d, digits = 17), path, row.names = FALSE, quote = FALSE)
  read.csv(path)
}

set.seed(6405)
n <- 36
g <- sample(0:4, n, replace = TRUE)
u <- rnorm(5, 0, 2)
x <- rnorm(n)
y <- 1 + 0.5 * x + u[g + 1] + rnorm(n)
w <- runif(n, 0.2, 3)
tiny <- (seq_len(n) - 1) %% 5 == 1
d <- roundtrip(data.frame(y = y, x = x, g = g, w = w, tiny = as.numeric(tiny)), "lmm.csv")
d$gf <- factor(d$g)
for (s in c(1e-300, 1e-100, 1e-10)) {
  d$ws <- ifelse(d$tiny == 1, s, d$w)
  m <- lmer(y ~ x + (1 | gf), d, weights = ws, REML = TRUE)
  key <- paste0("lmm_", formatC(s, format = "e", digits = 0))
  put(paste0(key, "_beta"), fixef(m))
  put(paste0(key, "_var"), VarCorr(m)$gf[1])
  put(paste0(key, "_sigma2"), sigma(m)^2)
  put(paste0(key, "_loglik"), as.numeric(logLik(m)))
}
m <- lmer(y ~ x + (1 | gf), d[d$tiny == 0, ], weights = w, REML = TRUE)
put("lmm_drop_beta", fixef(m))
put("lmm_drop_var", VarCorr(m)$gf[1])
put("lmm_drop_sigma2", sigma(m)^2)

set.seed(6406)
n <- 40
g <- rep(0:5, length.out = n)
u <- rnorm(6, 0, 0.7)
x <- rnorm(n)
eta <- 1 + 0.3 * x + u[g + 1]
yp <- rpois(n, exp(eta))
trials <- sample(3:12, n, replace = TRUE)
yb <- rbinom(n, trials, plogis(eta - 1)) / trials
ynb <- rnbinom(n, mu = exp(eta), size = 2)
w <- runif(n, 0.55, 1.99)
d <- roundtrip(data.frame(y_pois = yp, y_bin = yb, trials = trials, y_nb = ynb, x = x, g = g,
                          w = w), "glmm.csv")
d$gf <- factor(d$g)
put("pois_glm_beta", coef(glm(y_pois ~ x, poisson, d, weights = w)))
put("bin_glm_beta", suppressWarnings(coef(glm(y_bin ~ x, binomial, d, weights = trials))))
nb <- suppressWarnings(glm.nb(y_nb ~ x, d, weights = w))
put("nb_glm_beta", coef(nb))
put("nb_glm_theta", nb$theta)
for (c in c(1e-2, 1e-4)) {
  d$wc <- d$w * c
  m <- suppressWarnings(glmmTMB(y_pois ~ x + (1 | gf), d, family = poisson, weights = wc))
  put(paste0("pois_tmb_var_", formatC(c, format = "e", digits = 0)), VarCorr(m)$cond$gf[1])
}

writeLines(lines, file.path(out_dir, "weights_results.txt"))
