# Reference optima of the heavy-cell GLM scan (tests/reference/glm_heavy_cell_data.py writes the
# data): y ~ A * B + x with 1-5 rows of one cell weighted 1e3 .. 1e6, fitted by R's glm with
# epsilon = 1e-15 and up to 1000 iterations (MASS::glm.nb for the negative binomial, its shape
# estimated likewise), so each fit stops only where its deviance no longer moves at all.
#
# Writes glm_heavy_cell/optima.csv, one line per case: case, converged, the balance of the scores
# (below), loglik, shape (the
# negative binomial's theta, NA otherwise) and the coefficients b1 .. b7 in the order of
# model.matrix(y ~ A * B + x) with treatment contrasts (intercept, A1, A2, B1, x, A1:B1, A2:B1),
# each with 17 significant digits.
#
# Run from the repository root after the data script: Rscript tests/reference/glm_heavy_cell.R
suppressPackageStartupMessages(library(MASS))

dir <- file.path("tests", "reference", "glm_heavy_cell")
data <- read.csv(file.path(dir, "data.csv"), stringsAsFactors = FALSE)
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
ctl <- glm.control(epsilon = 1e-15, maxit = 1000)
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

family_of <- function(f, link) {
  switch(f,
         gaussian = gaussian(link),
         binomial = binomial(link),
         poisson = poisson(link),
         gamma = Gamma(link),
         inversegaussian = inverse.gaussian(link))
}

# The scores at the fit, w (y - mu) mu'(eta) / V(mu) per row: the largest column sum over the
# sum of its terms' sizes (0 at the optimum, 1 where every term pulls one way). glm's own
# convergence flag says only that the deviance stopped moving by 1e-15, which rounding alone
# can deny a fit at its optimum; this says where the fit is.
balance <- function(fit) {
  fam <- fit$family
  X <- model.matrix(fit)
  eta <- fit$linear.predictors
  mu <- fit$fitted.values
  s <- fit$prior.weights * (fit$y - mu) * fam$mu.eta(eta) / fam$variance(mu)
  max(abs(colSums(X * s)) / colSums(abs(X * s)))
}

rows <- list()
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]
  d <- data[data$set == cs$set, ]
  d$A <- factor(d$A, levels = 0:2)
  d$B <- factor(d$B, levels = 0:1)
  d$w <- 1
  d$w[as.integer(strsplit(cs$rows, " ")[[1]])] <- cs$w
  fam <- d$family[1]
  theta <- NA_real_
  fit <- tryCatch(suppressWarnings(
    if (fam == "negativebinomial") {
      glm.nb(y ~ A * B + x, data = d, weights = w, control = ctl)
    } else {
      glm(y ~ A * B + x, family = family_of(fam, d$link[1]), data = d, weights = w,
          control = ctl)
    }), error = function(e) NULL)
  if (is.null(fit)) {
    rows[[k]] <- c(cs$case, "FALSE", "NA", "NA", "NA", rep("NA", 7))
    next
  }
  if (fam == "negativebinomial") theta <- fit$theta
  rows[[k]] <- c(cs$case, as.character(fit$converged), fmt(balance(fit)),
                 fmt(as.numeric(logLik(fit))), fmt(theta), fmt(unname(coef(fit))))
}
out <- do.call(rbind, rows)
colnames(out) <- c("case", "converged", "balance", "loglik", "theta", paste0("b", 1:7))
write.csv(out, file.path(dir, "optima.csv"), row.names = FALSE, quote = FALSE)
