# Comparisons of two stored fits that code a factor differently, REML least-squares fits at a far
# covariate origin, and fits whose factor and level names start one another.
#
# Relevel designs: per family (gaussian, binomial logit, poisson, gamma log), factor of 2, 3 or 6
# levels and seed, the smaller model codes f from another reference level (R's relevel, level q1
# first) than the larger model (levels q0, q1, ... in order). Pairs:
#   main:        y ~ x + relevel(f, "q1")  against  y ~ x + f + z
#   interaction: y ~ x * relevel(f, "q1")  against  y ~ x * f + z
#   gaussian: anova() of two lm fits (F); gamma: car::linearHypothesis of z = 0 in the larger glm
#   (the Wald F on the residual df); binomial, poisson: 2 (l1 - l0) of two glm fits.
# The coding of the smaller model changes none of these numbers (its column space is the same).
#
# Origin designs: 40 rows in 8 groups, y ~ x against y ~ x + (1 | g), both by REML; the tests
# add 1e4 .. 3e6 to x. R's REML log-likelihoods do not depend on that origin (the shift of x is a
# change of the fixed effects' basis of determinant 1); they are computed at x's own origin,
# where lmer is accurate, and lm's also at x + 1e6 (column ll0_far). The last row is the
# reproducer's data (origin_reproducer.csv, drawn by compare_stored_coding_data.py).
#
# Writes compare_stored_coding/relevel_<key>.csv (y, x, z, f counted from 0),
# compare_stored_coding/relevel.csv (key, family, link, levels, seed, pair, test, statistic, df),
# compare_stored_coding/origin_<seed>.csv (y, x0, g), compare_stored_coding/origin.csv
# (key, ll0, ll0_far, ll1, statistic) and compare_stored_coding/origin_fixed.csv (statistic, df
# of the reproducer's y ~ x against y ~ x + z).
#
# Run from the repository root: Rscript tests/reference/compare_stored_coding.R
suppressPackageStartupMessages({
  library(car)
  library(lme4)
})

out_dir <- file.path("tests", "reference", "compare_stored_coding")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
control <- glm.control(epsilon = 1e-15, maxit = 1000)
lctrl <- lmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 100000),
                     check.conv.singular = "ignore")
fmt <- function(v) formatC(v, digits = 17, format = "g")

families <- c("gaussian", "binomial", "poisson", "gamma")
links <- c(gaussian = "identity", binomial = "logit", poisson = "log", gamma = "log")
rows <- c("key,family,link,levels,seed,pair,test,statistic,df")
for (fi in seq_along(families)) {
  fam <- families[fi]
  for (L in c(2, 3, 6)) {
    for (seed in 1:2) {
      set.seed(1000 * fi + 10 * L + seed)
      n <- if (fam == "binomial") 160 else 80
      x <- rnorm(n); z <- rnorm(n)
      f <- sample(rep(0:(L - 1), length.out = n))
      e <- rnorm(L, sd = 0.4)
      eta <- 0.2 + 0.4 * x + e[f + 1] + 0.15 * z
      y <- switch(fam,
        gaussian = eta + rnorm(n),
        binomial = rbinom(n, 1, plogis(eta)),
        poisson = rpois(n, exp(eta)),
        gamma = rgamma(n, shape = 4, rate = 4 / exp(eta)))
      key <- sprintf("%s_%d_%d", fam, L, seed)
      write.csv(data.frame(y = y, x = x, z = z, f = f), file.path(out_dir, paste0("relevel_", key, ".csv")),
                row.names = FALSE)
      d <- read.csv(file.path(out_dir, paste0("relevel_", key, ".csv")))
      d$f <- factor(paste0("q", d$f), levels = paste0("q", 0:(L - 1)))
      d$fr <- relevel(d$f, "q1")
      pairs <- list(main = list(y ~ x + fr, y ~ x + f + z),
                    interaction = list(y ~ x * fr, y ~ x * f + z))
      for (pair in names(pairs)) {
        f0 <- pairs[[pair]][[1]]; f1 <- pairs[[pair]][[2]]
        if (fam == "gaussian") {
          a <- anova(lm(f0, data = d), lm(f1, data = d))
          test <- "f"; stat <- a$F[2]; df <- a$Df[2]
        } else if (fam == "gamma") {
          m1 <- glm(f1, family = Gamma(link = "log"), data = d, control = control)
          h <- linearHypothesis(m1, "z = 0", test = "F")
          test <- "f"; stat <- h$F[2]; df <- h$Df[2]
        } else {
          family <- if (fam == "binomial") binomial() else poisson()
          m0 <- glm(f0, family = family, data = d, control = control)
          m1 <- glm(f1, family = family, data = d, control = control)
          test <- "lr"; stat <- 2 * (as.numeric(logLik(m1)) - as.numeric(logLik(m0)))
          df <- length(coef(m1)) - length(coef(m0))
        }
        rows <- c(rows, paste(key, fam, links[[fam]], L, seed, pair, test, fmt(stat), df, sep = ","))
      }
    }
  }
}
writeLines(rows, file.path(out_dir, "relevel.csv"))

origin_row <- function(key, d) {
  d$g <- factor(d$g)
  ll0 <- as.numeric(logLik(lm(y ~ x0, data = d), REML = TRUE))
  d$xf <- d$x0 + 1e6
  ll0_far <- as.numeric(logLik(lm(y ~ xf, data = d), REML = TRUE))
  ll1 <- as.numeric(logLik(lmer(y ~ x0 + (1 | g), data = d, REML = TRUE, control = lctrl)))
  paste(key, fmt(ll0), fmt(ll0_far), fmt(ll1), fmt(2 * (ll1 - ll0)), sep = ",")
}
rows <- c("key,ll0,ll0_far,ll1,statistic")
for (seed in 1:4) {
  set.seed(7000 + seed)
  n <- 40
  g <- rep(0:7, length.out = n)
  x0 <- rnorm(n); u <- rnorm(8, sd = 0.6)
  y <- 1 + 0.5 * x0 + u[g + 1] + rnorm(n)
  key <- sprintf("origin_%d", seed)
  write.csv(data.frame(y = y, x0 = x0, g = g), file.path(out_dir, paste0(key, ".csv")), row.names = FALSE)
  rows <- c(rows, origin_row(key, read.csv(file.path(out_dir, paste0(key, ".csv")))))
}
rows <- c(rows, origin_row("origin_reproducer", read.csv(file.path(out_dir, "origin_reproducer.csv"))))
writeLines(rows, file.path(out_dir, "origin.csv"))
# The reproducer's y ~ x against y ~ x + z, z_i = ((7 i) mod 11) / 11 for rows i = 0, 1, ...:
# anova() of two lm fits (the F does not depend on the estimator of two least-squares fits).
d <- read.csv(file.path(out_dir, "origin_reproducer.csv"))
d$z <- ((7 * (seq_len(nrow(d)) - 1)) %% 11) / 11
a <- anova(lm(y ~ x0, data = d), lm(y ~ x0 + z, data = d))
writeLines(c("statistic,df", paste(fmt(a$F[2]), a$Df[2], sep = ",")),
           file.path(out_dir, "origin_fixed.csv"))

# The stored-fit reproducer: y ~ x + f coded from level b against y ~ x + f + z.
y <- c(1.2, 0.7, 2.9, 1.1, 3.8, 2.2, 1.9, 0.4, 3.1, 2.6, 1.5, 2.8)
x <- c(0.1, 0.5, 0.9, 1.3, 1.7, 2.1, 2.5, 2.9, 3.3, 3.7, 4.1, 4.5)
z <- c(0.3, -1.2, 0.8, 0.1, -0.5, 1.4, -0.9, 0.6, 0.2, -0.3, 1.1, -0.7)
f <- factor(rep(c("a", "b", "c"), 4))
a <- anova(lm(y ~ x + relevel(f, "b")), lm(y ~ x + f + z))
writeLines(c("statistic,df,den_df,p_value", paste(fmt(a$F[2]), a$Df[2], a$Res.Df[2], fmt(a$`Pr(>F)`[2]), sep = ",")),
           file.path(out_dir, "reproducer.csv"))

# Name designs: two factors whose names start one another (f beside f1, a beside ab, g beside
# g0) with level names that start one another ("1", "10", "11"), so that a stored fit's
# coefficient names alone read more than one way (f with level "11" and f1 with level "1" are
# both "f11"). Per name set and seed, one data set of the two factors fully crossed, with a
# response of each family; pairs (the smaller model's terms among the larger's):
#   add_b:       y ~ A      against  y ~ A + B
#   add_b_first: y ~ A      against  y ~ B + A
#   add_a:       y ~ B      against  y ~ A + B
#   interaction: y ~ A + B  against  y ~ A * B         (these three not for the 17-level set)
#   b_then_ab:   y ~ B      against  y ~ B + A:B
#   interaction_z: y ~ A * B  against  y ~ A * B + z  (z a standard normal column)
#   cells_z:     y ~ A:B    against  y ~ A:B + z      (the intercept and every cell: one cell
#                aliased, which one depending on the order of the levels)
#   no_intercept: y ~ 0 + A + B  against  y ~ 0 + A * B
# each in five codings of the factors' levels (the smaller fit's, the larger fit's):
#   plain (L, L); small_relevel (L from its last level, L); large_relevel (L, L from its last
#   level); large_reversed (L, L reversed); both (L reversed, L from its second level).
# gaussian: anova() of two lm fits (F); poisson (log): 2 (l1 - l0) of two glm fits; gamma (log)
# and inverse gaussian (log): car::linearHypothesis in the larger glm of its columns outside the
# smaller model's terms (the Wald F on the residual df). None of these depends on the coding.
#
# Writes compare_stored_coding/names_sets.csv (set, a, a_levels, b, b_levels; levels separated
# by spaces), compare_stored_coding/names_<set>_<seed>.csv (a, b, y_gaussian, y_poisson,
# y_gamma, y_inverse_gaussian, z) and compare_stored_coding/names.csv (key, set, family, link,
# pair, coding, test, statistic, df).
name_sets <- list(
  f_f1 = list(a = "f", al = c("1", "10", "11"), b = "f1", bl = c("1", "11")),
  a_ab = list(a = "a", al = c("b", "bb", "bbb"), b = "ab", bl = c("1", "10", "11")),
  g_g0 = list(a = "g", al = c("0", "00", "01"), b = "g0", bl = c("0", "1", "10")),
  f17_f1 = list(a = "f", al = as.character(1:17), b = "f1", bl = paste0("q", 0:3))
)
codings <- list(
  plain = list(function(l) l, function(l) l),
  small_relevel = list(function(l) c(l[length(l)], l[-length(l)]), function(l) l),
  large_relevel = list(function(l) l, function(l) c(l[length(l)], l[-length(l)])),
  large_reversed = list(function(l) l, function(l) rev(l)),
  both = list(function(l) rev(l), function(l) c(l[2], l[-2]))
)
# Inverse Gaussian draws of mean mu and shape lambda (Michael, Schucany and Haas 1976).
rinvgauss_msh <- function(mu, lambda) {
  v <- rnorm(length(mu))^2
  x <- mu + mu^2 * v / (2 * lambda) - mu / (2 * lambda) * sqrt(4 * mu * lambda * v + mu^2 * v^2)
  ifelse(runif(length(mu)) <= mu / (mu + x), x, mu^2 / x)
}
# A glm of the formula's columns with the aliased ones dropped (with one aliased, the tight
# control stalls short of the optimum, y ~ A:B + z), from the default control's estimates; its
# "assign" gives each kept column's term.
glm_full_rank <- function(formula, family, data) {
  x <- model.matrix(formula, data)
  q <- qr(x)
  keep <- sort(q$pivot[seq_len(q$rank)])
  xk <- x[, keep, drop = FALSE]
  y <- data$y
  start <- coef(glm(y ~ 0 + xk, family = family))
  m <- glm(y ~ 0 + xk, family = family, control = control, start = start)
  m$kept_assign <- attr(x, "assign")[keep]
  m
}
name_families <- list(
  gaussian = list(link = "identity", test = "f"),
  poisson = list(link = "log", test = "lr"),
  gamma = list(link = "log", test = "f"),
  inverse_gaussian = list(link = "log", test = "f")
)
set_rows <- c("set,a,a_levels,b,b_levels")
rows <- c("key,set,family,link,pair,coding,test,statistic,df")
for (si in seq_along(name_sets)) {
  set_name <- names(name_sets)[si]; s <- name_sets[[set_name]]
  set_rows <- c(set_rows, paste(set_name, s$a, paste(s$al, collapse = " "), s$b,
                                paste(s$bl, collapse = " "), sep = ","))
  for (seed in 1:3) {
    set.seed(9000 + 100 * si + seed)
    cells <- expand.grid(a = seq_along(s$al), b = seq_along(s$bl))
    reps <- max(2, ceiling(36 / nrow(cells)))
    d <- cells[rep(seq_len(nrow(cells)), reps), ]
    d <- d[sample(nrow(d)), ]
    n <- nrow(d)
    ea <- rnorm(length(s$al), sd = 0.3); eb <- rnorm(length(s$bl), sd = 0.3)
    eta <- 0.8 + ea[d$a] + eb[d$b]
    out <- data.frame(a = s$al[d$a], b = s$bl[d$b],
                      y_gaussian = eta + rnorm(n),
                      y_poisson = rpois(n, exp(eta)),
                      y_gamma = rgamma(n, shape = 5, rate = 5 / exp(eta)),
                      y_inverse_gaussian = rinvgauss_msh(exp(eta), 8))
    out$z <- rnorm(n)
    key <- sprintf("%s_%d", set_name, seed)
    path <- file.path(out_dir, paste0("names_", key, ".csv"))
    write.csv(out, path, row.names = FALSE)
    d <- read.csv(path, colClasses = c(a = "character", b = "character"))
    pairs <- list(add_b = c("A", "A + B"), add_b_first = c("A", "B + A"), add_a = c("B", "A + B"))
    if (length(s$al) * length(s$bl) <= 12) {
      pairs$interaction <- c("A + B", "A * B")
      pairs$b_then_ab <- c("B", "B + A:B")
      pairs$interaction_z <- c("A * B", "A * B + z")
      pairs$cells_z <- c("A:B", "A:B + z")
      pairs$no_intercept <- c("0 + A + B", "0 + A * B")
    }
    for (fam in names(name_families)) {
      link <- name_families[[fam]]$link
      yv <- d[[paste0("y_", fam)]]
      for (pair in names(pairs)) {
        for (coding in names(codings)) {
          cs <- codings[[coding]]
          small <- data.frame(y = yv, z = d$z, A = factor(d$a, levels = cs[[1]](s$al)),
                              B = factor(d$b, levels = cs[[1]](s$bl)))
          large <- data.frame(y = yv, z = d$z, A = factor(d$a, levels = cs[[2]](s$al)),
                              B = factor(d$b, levels = cs[[2]](s$bl)))
          f0 <- as.formula(paste("y ~", pairs[[pair]][1]))
          f1 <- as.formula(paste("y ~", pairs[[pair]][2]))
          if (fam == "gaussian") {
            a <- anova(lm(f0, data = small), lm(f1, data = large))
            stat <- a$F[2]; df <- a$Df[2]
          } else {
            family <- switch(fam, poisson = poisson(), gamma = Gamma(link = "log"),
                             inverse_gaussian = inverse.gaussian(link = "log"))
            m1 <- glm_full_rank(f1, family, large)
            if (fam == "poisson") {
              m0 <- glm_full_rank(f0, family, small)
              stat <- 2 * (as.numeric(logLik(m1)) - as.numeric(logLik(m0)))
              df <- length(coef(m1)) - length(coef(m0))
            } else {
              # The larger model's columns of terms the smaller lacks.
              small_terms <- attr(terms(f0), "term.labels")
              large_terms <- attr(terms(f1), "term.labels")
              assign <- m1$kept_assign
              tested <- which(assign > 0 & !(large_terms[pmax(assign, 1)] %in% small_terms))
              L <- matrix(0, length(tested), length(coef(m1)))
              L[cbind(seq_along(tested), tested)] <- 1
              h <- linearHypothesis(m1, L, test = "F")
              stat <- h$F[2]; df <- h$Df[2]
            }
          }
          rows <- c(rows, paste(key, set_name, fam, link, pair, coding,
                                name_families[[fam]]$test, fmt(stat), df, sep = ","))
        }
      }
    }
  }
}
writeLines(set_rows, file.path(out_dir, "names_sets.csv"))
writeLines(rows, file.path(out_dir, "names.csv"))

# The names reproducer: y ~ f against y ~ f + f1, f with levels "1", "10", "11" beside f1 with
# "1", "11" (either fit may code f from "11"): anova() of the two lm fits, and car's Wald F of
# f1's column in the larger Gamma (log) glm.
y <- c(2.1, 3.4, 2.8, 4.0, 3.1, 5.2, 2.2, 3.9, 4.4, 3.0, 2.6, 4.9)
f <- factor(rep(c("1", "10", "11"), 4))
f1 <- factor(c("1", "1", "1", "11", "11", "11", "11", "1", "11", "1", "11", "1"))
a <- anova(lm(y ~ f), lm(y ~ relevel(f, "11") + f1))
m1 <- glm(y ~ f + f1, family = Gamma(link = "log"), control = control)
h <- linearHypothesis(m1, matrix(c(0, 0, 0, 1), 1), test = "F")
writeLines(c("family,link,test,statistic,df",
             paste("gaussian", "identity", "f", fmt(a$F[2]), a$Df[2], sep = ","),
             paste("gamma", "log", "f", fmt(h$F[2]), h$Df[2], sep = ",")),
           file.path(out_dir, "names_reproducer.csv"))

# A grouping that declares a level no row has: y ~ x against y ~ x + (1 | g) by REML, g coded
# a, b, d over the rows (its level c has none, which lmer drops), 2 (l1 - l0) of lm and lmer.
# Writes compare_stored_coding/empty_level.csv (ll0, ll1, statistic).
y <- c(1.2, 0.7, 2.9, 1.1, 3.8, 2.2, 1.9, 0.4, 3.1, 2.6, 1.5, 2.8)
x <- c(0.1, 0.5, 0.9, 1.3, 1.7, 2.1, 2.5, 2.9, 3.3, 3.7, 4.1, 4.5)
g <- factor(rep(c("a", "b", "d"), 4), levels = c("a", "b", "c", "d"))
ll0 <- as.numeric(logLik(lm(y ~ x), REML = TRUE))
ll1 <- as.numeric(logLik(lmer(y ~ x + (1 | g), REML = TRUE, control = lctrl)))
writeLines(c("ll0,ll1,statistic", paste(fmt(ll0), fmt(ll1), fmt(2 * (ll1 - ll0)), sep = ",")),
           file.path(out_dir, "empty_level.csv"))
