# Reference numbers for inference::contest (contest_1d, contest_md): lmerTest's contest1D and
# contestMD on seeded simulated mixed models, with the quantities they read (coefficients, their
# covariance V, the jacobians dV/dvarpar and the covariance A of the variance parameters), so
# the C++ tests feed the same quantities to our routines. lmerTest's variance parameters are
# (theta, sigma), the residual standard deviation last; its jacobian for sigma is dV/dsigma.
#
# Run: Rscript contest_lmertest.R > contest_lmertest.txt
# Output: one item per line, "name rows cols v1 v2 ..." with the values row after row.
suppressPackageStartupMessages(library(lmerTest))

emit <- function(name, m) {
  m <- as.matrix(m)
  v <- as.vector(t(m))
  cat(name, nrow(m), ncol(m), sprintf("%.17g", v), "\n")
}

simulate <- function(seed, n_groups, n_per) {
  set.seed(seed)
  g <- factor(rep(seq_len(n_groups), each = n_per))
  h <- factor(sample(letters[1:6], n_groups * n_per, replace = TRUE))
  x <- rnorm(n_groups * n_per)
  f <- factor(sample(c("a", "b", "c"), n_groups * n_per, replace = TRUE))
  b0 <- rnorm(n_groups, sd = 1.0)[g]
  b1 <- rnorm(n_groups, sd = 0.5)[g]
  c0 <- rnorm(6, sd = 0.7)[h]
  y <- 1 + 0.5 * x + 0.3 * (f == "b") - 0.4 * (f == "c") + b0 + b1 * x + c0 +
    rnorm(n_groups * n_per, sd = 0.8)
  data.frame(y, x, f, g, h)
}

contrasts_1d <- list(
  slope = c(0, 1, 0, 0),
  diff = c(0, 0, 1, -1),
  mixed = c(1, 0.5, 0, 0),
  level = c(0, 0, 1, 0)
)
contrasts_md <- list(
  two = rbind(c(0, 0, 1, 0), c(0, 0, 0, 1)),
  three = rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1)),
  all = diag(4),
  dependent = rbind(c(0, 0, 1, 0), c(0, 0, 0, 1), c(0, 0, 1, -1)),
  duplicate = rbind(c(0, 1, 0, 0), c(0, 1, 0, 0)),
  zero_row = rbind(c(0, 0, 0, 0), c(0, 0, 1, 0))
)

models <- list(
  slope = list(formula = y ~ x + f + (1 + x | g), seed = 20261008, groups = 12, per = 9),
  crossed = list(formula = y ~ x + f + (1 | g) + (1 | h), seed = 7, groups = 15, per = 6)
)

for (name in names(models)) {
  spec <- models[[name]]
  d <- simulate(spec$seed, spec$groups, spec$per)
  m <- lmer(spec$formula, data = d, REML = TRUE)
  emit(paste0(name, ".beta"), m@beta)
  emit(paste0(name, ".V"), m@vcov_beta)
  emit(paste0(name, ".A"), m@vcov_varpar)
  emit(paste0(name, ".sigma"), m@sigma)
  for (j in seq_along(m@Jac_list)) emit(sprintf("%s.J%d", name, j - 1), m@Jac_list[[j]])
  for (cn in names(contrasts_1d)) {
    l <- contrasts_1d[[cn]]
    r <- contest1D(m, l)
    emit(sprintf("%s.t.%s.L", name, cn), t(l))
    emit(sprintf("%s.t.%s.out", name, cn),
         t(c(r$Estimate, r[["Std. Error"]], r$df, r[["t value"]], r[["Pr(>|t|)"]])))
  }
  for (cn in names(contrasts_md)) {
    l <- contrasts_md[[cn]]
    r <- contestMD(m, l)
    emit(sprintf("%s.f.%s.L", name, cn), l)
    emit(sprintf("%s.f.%s.out", name, cn),
         t(c(r[["F value"]], r$NumDF, r$DenDF, r[["Pr(>F)"]])))
  }
}
