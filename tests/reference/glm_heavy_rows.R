# References for GLMs whose prior weights put a few rows far above the rest: R's glm (glm.nb for
# the negative binomial) iterated to its optimum (epsilon 1e-15, maxit 1000) on seeded designs of
# every family and link, y ~ x + f (four coefficients), with the heavy rows' weights 1e4 to 1e300
# times the others. Heavy rows:
#   one     one row;
#   indep2  two rows of different levels and x: two directions of four;
#   dep3    three rows of one level: they repeat one another's directions and fix two;
#   full5   five rows that fix every direction: the fit is theirs as the ratio grows.
# glm's own stop leaves the light rows' directions short (see below): the fit is carried on by
# single IRLS steps until its coefficients stand still.
# A heavy row's response lies inside its range (a count of at least 1, a binomial proportion in
# [1/6, 5/6]), so the fit through it is finite.
# Run from tests/reference:
#   OPENBLAS_NUM_THREADS=1 Rscript glm_heavy_rows.R
# Writes glm_heavy_rows/data.csv (design, row, x, f, y and the four heavy-row flags) and
# glm_heavy_rows/results.csv (one line per fit: design, family, link, config, ratio, R's
# converged flag, iterations, the four coefficients and, for glm.nb, theta).
suppressMessages({library(MASS); library(statmod)})
ctl <- glm.control(epsilon = 1e-15, maxit = 1000)
fams <- list(
  list("binomial", "logit", binomial("logit")),
  list("binomial", "probit", binomial("probit")),
  list("binomial", "cloglog", binomial("cloglog")),
  list("poisson", "log", poisson()),
  list("gamma", "log", Gamma("log")),
  list("gamma", "inverse", Gamma("inverse")),
  list("inversegaussian", "inverse_squared", inverse.gaussian("1/mu^2")),
  list("inversegaussian", "log", inverse.gaussian("log")),
  list("negativebinomial", "log", NULL)
)
ratios <- c(1e4, 1e6, 1e8, 1e12, 1e16, 1e20, 1e30, 1e50, 1e100, 1e200, 1e300)
configs <- c("one", "indep2", "dep3", "full5")
data_rows <- list()
res <- list()
design <- 0
for (fi in seq_along(fams)) {
  fam <- fams[[fi]]
  for (s in 1:3) {
    design <- design + 1
    set.seed(9000 + 10 * fi + s)
    n <- sample(24:60, 1)
    f <- c("a", "b", "c")[c(1, 2, 3, 1, 2, 3, sample(1:3, n - 6, TRUE))]
    x <- round(rnorm(n), 4)
    eta <- 0.3 + 0.4 * x + c(a = 0, b = 0.3, c = -0.2)[f]
    mu <- exp(eta)
    trials <- 1
    y <- switch(fam[[1]],
      binomial = { trials <- 6; rbinom(n, 6, 1 / (1 + exp(-eta))) / 6 },
      poisson = rpois(n, mu),
      negativebinomial = rnbinom(n, size = 2, mu = mu),
      gamma = rgamma(n, shape = 3, rate = 3 / mu),
      inversegaussian = rinvgauss(n, mean = mu, dispersion = 0.3))
    if (fam[[1]] %in% c("gamma", "inversegaussian")) y <- signif(y, 6)
    b <- which(f == "b")
    heavy <- list(
      one = sample(n, 1),
      indep2 = c(which(f == "a")[1], which(f == "c")[2]),
      dep3 = b[1:3],
      full5 = c(which(f == "a")[1:2], which(f == "b")[1], which(f == "c")[1:2]))
    hv <- unique(unlist(heavy))
    if (fam[[1]] == "binomial") y[hv] <- pmin(pmax(y[hv], 1 / 6), 5 / 6)
    if (fam[[1]] %in% c("poisson", "negativebinomial")) y[hv] <- pmax(y[hv], 1)
    flags <- sapply(configs, function(k) as.integer(seq_len(n) %in% heavy[[k]]))
    data_rows[[design]] <- data.frame(design = design, row = seq_len(n) - 1, x = x, f = f,
                                      y = sprintf("%.17g", y), flags)
    d <- data.frame(y = y, x = x, f = factor(f))
    for (k in configs) {
      for (ratio in ratios) {
        w <- rep(1, n); w[heavy[[k]]] <- ratio
        w <- w * trials
        m <- tryCatch(suppressWarnings(
          if (is.null(fam[[3]])) glm.nb(y ~ x + f, data = d, weights = w, control = ctl)
          else glm(y ~ x + f, family = fam[[3]], data = d, weights = w, control = ctl)),
          error = function(e) NULL)
        cf <- if (is.null(m)) rep(NaN, 4) else coef(m)
        conv <- if (is.null(m)) 0 else as.integer(m$converged && all(is.finite(cf)))
        # glm stops when the deviance moves by less than 1e-15 of itself; the heavy rows' misfit
        # holds most of it (three rows of one level cannot all be fitted), so the light rows'
        # directions stop 1e-5 short. From there, single IRLS steps until the coefficients
        # stand still (1e-13), or 500 steps (then not converged).
        if (conv == 1) {
          fam_m <- if (is.null(fam[[3]])) negative.binomial(m$theta) else fam[[3]]
          X <- model.matrix(m)
          steps <- 0
          repeat {
            st <- tryCatch(suppressWarnings(glm.fit(X, y, weights = w, start = cf, family = fam_m,
                                                    control = glm.control(maxit = 1))),
                           error = function(e) NULL)
            if (is.null(st) || !all(is.finite(coef(st)))) { conv <- 0; break }
            moved <- max(abs(coef(st) - cf) / pmax(abs(cf), 1))
            cf <- coef(st)
            steps <- steps + 1
            if (moved <= 1e-13) break
            if (steps >= 500) { conv <- 0; break }
          }
        }
        it <- if (is.null(m)) 0 else m$iter
        th <- if (!is.null(m) && is.null(fam[[3]])) m$theta else NaN
        res[[length(res) + 1]] <- data.frame(
          design = design, family = fam[[1]], link = fam[[2]], config = k,
          ratio = sprintf("%.17g", ratio), converged = conv, iter = it,
          b0 = sprintf("%.17g", cf[1]), b1 = sprintf("%.17g", cf[2]),
          b2 = sprintf("%.17g", cf[3]), b3 = sprintf("%.17g", cf[4]),
          theta = sprintf("%.17g", th))
      }
    }
  }
}
dir.create("glm_heavy_rows", showWarnings = FALSE)
write.csv(do.call(rbind, data_rows), "glm_heavy_rows/data.csv", row.names = FALSE, quote = FALSE)
write.csv(do.call(rbind, res), "glm_heavy_rows/results.csv", row.names = FALSE, quote = FALSE)
