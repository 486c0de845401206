# Reference optima of the GLM scan of one zero or extreme response under a heavy prior weight
# (tests/reference/glm_extreme_response_data.py writes the data): y ~ x + f fitted by R's glm
# with epsilon = 1e-15 and up to 1000 iterations (MASS::glm.nb for the negative binomial), so
# each fit stops only where its deviance no longer moves at all. glm's own stop leaves the light
# rows' directions short beside a heavy row (its misfit holds most of the deviance): a fit with
# finite coefficients is carried on by single IRLS steps until its coefficients stand still
# (1e-13), at most 500 (the negative binomial keeps glm.nb's point).
#
# Writes glm_extreme_response/optima.csv, one line per case: case, converged, the balance of
# the scores (below), loglik, shape (the negative binomial's theta, NA otherwise) and the
# coefficients b1 .. b4 in the order of model.matrix(y ~ x + f) with treatment contrasts
# (intercept, x, f1, f2), each with 17 significant digits.
#
# Run from the repository root after the data script:
#   OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glm_extreme_response.R
suppressPackageStartupMessages(library(MASS))

dir <- file.path("tests", "reference", "glm_extreme_response")
data <- read.csv(file.path(dir, "data.csv"), stringsAsFactors = FALSE)
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
ctl <- glm.control(epsilon = 1e-15, maxit = 1000)
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

family_of <- function(f, link) {
  if (link == "inverse_squared") link <- "1/mu^2"
  switch(f,
         gaussian = gaussian(link),
         binomial = binomial(link),
         poisson = poisson(link),
         gamma = Gamma(link),
         inversegaussian = inverse.gaussian(link))
}

# The scores at the fit, w (y - mu) mu'(eta) / V(mu) per row: the largest column sum over the
# sum of its terms' sizes (0 at the optimum, 1 where every term pulls one way). glm's own
# convergence flag says only that the deviance stopped moving by 1e-15; this says where the fit is.
balance <- function(fit) {
  fam <- fit$family
  X <- if (is.null(fit[["design_matrix"]])) model.matrix(fit) else fit[["design_matrix"]]
  eta <- fit$linear.predictors
  mu <- fit$fitted.values
  s <- fit$prior.weights * (fit$y - mu) * fam$mu.eta(eta) / fam$variance(mu)
  max(abs(colSums(X * s)) / colSums(abs(X * s)))
}

rows <- list()
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]
  d <- data[data$set == cs$set, ]
  d$f <- factor(d$f, levels = 0:2)
  d$w <- 1
  d$w[cs$row] <- cs$w
  fam <- d$family[1]
  theta <- NA_real_
  fit <- tryCatch(suppressWarnings(
    if (fam == "negativebinomial") {
      glm.nb(y ~ x + f, data = d, weights = w, control = ctl)
    } else {
      glm(y ~ x + f, family = family_of(fam, d$link[1]), data = d, weights = w, control = ctl)
    }), error = function(e) NULL)
  if (is.null(fit)) {
    rows[[k]] <- c(cs$case, "FALSE", "NA", "NA", "NA", rep("NA", 4))
    next
  }
  conv <- fit$converged
  if (fam == "negativebinomial") {
    theta <- fit$theta
  } else if (all(is.finite(coef(fit)))) {
    X <- model.matrix(fit)
    cf <- coef(fit)
    steps <- 0
    repeat {
      st <- tryCatch(suppressWarnings(glm.fit(X, d$y, weights = d$w, start = cf,
                                              family = fit$family,
                                              control = glm.control(maxit = 1))),
                     error = function(e) NULL)
      if (is.null(st) || !all(is.finite(coef(st)))) { conv <- FALSE; break }
      moved <- max(abs(coef(st) - cf) / pmax(abs(cf), 1))
      cf <- coef(st)
      steps <- steps + 1
      if (moved <= 1e-13) { fit <- st; break }
      if (steps >= 500) { conv <- FALSE; fit <- st; break }
    }
    class(fit) <- c("glm", "lm")
    fit$design_matrix <- X
  }
  # glm.fit's aic is -2 loglik + 2 (rank, plus one for a dispersion).
  npar <- fit$rank + (fam %in% c("gaussian", "gamma", "inversegaussian"))
  ll <- if (fam == "negativebinomial") as.numeric(logLik(fit)) else npar - fit$aic / 2
  rows[[k]] <- c(cs$case, as.character(conv), fmt(balance(fit)), fmt(ll), fmt(theta),
                 fmt(unname(coef(fit))))
}
out <- do.call(rbind, rows)
colnames(out) <- c("case", "converged", "balance", "loglik", "theta", paste0("b", 1:4))
write.csv(out, file.path(dir, "optima.csv"), row.names = FALSE, quote = FALSE)
