# Reference fits for GLMMs with a few rows whose offset (-700 or -1000) puts their linear
# predictor at or past the edge where the engine holds eta before an exponential. glmmTMB
# (Laplace), taken to its optimum by tmb_optimum().
#
# Writes into glmm_offset_clamp/:
#   rows.csv      one row per observation: design, kind, y, x, a (code), b (code), off
#   results.csv   per design: glmmTMB's log-likelihood, the fixed effects (intercept, slope),
#                 the random-effect standard deviations (b's is NaN with one grouping) and the
#                 fixed effects' standard errors from the inverse Hessian (glmmTMB's vcov)
# Kinds: pois_crossed  y ~ x + (1 | a) + (1 | b), Poisson;  pois_single  y ~ x + (1 | a),
#        Poisson;  binom_crossed, binom_single  the same with binomial (logit) 0/1 responses.
# Poisson designs put -700 on three rows with a count of 1 (their log-likelihood terms, about -700
# each, are the bulk of the total) and -1000 on two rows with none; binomial designs put -700
# on two rows with y = 1 and -1000 on two rows with y = 0. Design 1 is the reproducer: crossed
# Poisson, -700 on the three rows with a count of 1 and the smallest x.
#
# Run from the repository root: Rscript tests/reference/glmm_offset_clamp.R
suppressPackageStartupMessages({
  library(glmmTMB)
  library(TMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

out_dir <- file.path("tests", "reference", "glmm_offset_clamp")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) formatC(v, digits = 17, format = "g")

set.seed(57011)
kinds <- c("pois_crossed", "pois_crossed", "pois_single", "pois_crossed", "pois_single",
           "binom_crossed", "binom_single", "binom_crossed")
rows <- list()
results <- list()
for (design in seq_along(kinds)) {
  kind <- kinds[design]
  pois <- startsWith(kind, "pois")
  crossed <- endsWith(kind, "crossed")
  n <- if (design == 1) 200 else sample(c(120, 160), 1)
  na <- 15
  nb <- if (crossed) 12 else 1
  a <- sample(0:(na - 1), n, replace = TRUE)
  b <- sample(0:(nb - 1), n, replace = TRUE)
  x <- round(rnorm(n), 4)
  lp <- 0.3 + 0.5 * x + rnorm(na, 0, 0.7)[a + 1] + (if (crossed) rnorm(nb, 0, 0.5)[b + 1] else 0)
  off <- rep(0, n)
  if (pois) {
    y <- rpois(n, exp(lp))
    ones <- which(y == 1)
    # The reproducer takes the three rows with the smallest x, whose eta ends below -700.
    off[if (design == 1) ones[order(x[ones])[1:3]] else sample(ones, 3)] <- -700
    if (design != 1) off[sample(which(y == 0 & off == 0), 2)] <- -1000
  } else {
    y <- rbinom(n, 1, plogis(lp))
    off[sample(which(y == 1), 2)] <- -700
    off[sample(which(y == 0), 2)] <- -1000
  }
  dat <- data.frame(y, x, a = factor(a), b = factor(b), off)
  fam <- if (pois) poisson else binomial
  form <- if (crossed) y ~ x + offset(off) + (1 | a) + (1 | b) else y ~ x + offset(off) + (1 | a)
  tfit <- glmmTMB(form, dat, family = fam)
  opt <- tmb_optimum(tfit)
  obj <- tfit$obj
  ll <- -obj$fn(opt$par)
  par <- opt$par
  beta <- par[names(par) == "beta"]
  sds <- exp(par[names(par) == "theta"])
  if (!crossed) sds <- c(sds, NaN)
  # Standard errors of the fixed effects from the inverse Hessian of the Laplace objective over
  # all parameters (glmmTMB's vcov).
  se <- sqrt(diag(sdreport(obj, par.fixed = par)$cov.fixed))[names(par) == "beta"]
  rows[[design]] <- data.frame(design, kind, y, x, a, b, off)
  results[[design]] <- data.frame(design, kind, loglik = fmt(ll), beta0 = fmt(beta[1]),
                                  beta1 = fmt(beta[2]), sd_a = fmt(sds[1]), sd_b = fmt(sds[2]),
                                  se0 = fmt(se[1]), se1 = fmt(se[2]))
  cat(sprintf("design %d %s: loglik %.10f, glmmTMB's own %.10f\n", design, kind, ll,
              as.numeric(logLik(tfit))))
}
write.csv(do.call(rbind, rows), file.path(out_dir, "rows.csv"), row.names = FALSE, quote = FALSE)
write.csv(do.call(rbind, results), file.path(out_dir, "results.csv"), row.names = FALSE,
          quote = FALSE)
