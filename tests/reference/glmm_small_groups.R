# Reference fits for the designs of glmm_small_groups_data.py (binomial GLMMs with groups of 4-5
# rows). Laplace designs: glmmTMB from its default start and from starts at 0.3, 3, 5 and 25 times
# the engine's standard deviations (engine_points.csv, each floored at 0.1; the fixed effects the
# engine's), and glmmTMB's objective at the engine's point. Quadrature designs (5 nodes, one
# grouping) with the logit link: lme4's glmer with nAGQ = 5 the same way, its deviance function
# at the engine's point (other links: no reference fits, see below).
#
# Writes glmm_small_groups/results.csv, per design: the best log-likelihood of the fits that
# count (glmmTMB's with convergence code 0; glmer's with a finite log-likelihood), how many
# did, and the peer's log-likelihood at the engine's point `at_engine` (NA where a standard
# deviation is 0).
#
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_small_groups.R
# (with arguments `k m`, only the designs whose number is k modulo m, into results_k.csv: run m
# of them side by side, then join their rows under one header into results.csv).
suppressPackageStartupMessages({library(glmmTMB); library(lme4)})

out_dir <- file.path("tests", "reference", "glmm_small_groups")
rows <- read.csv(file.path(out_dir, "rows.csv"))
points <- read.csv(file.path(out_dir, "engine_points.csv"))
fmt <- function(v) trimws(formatC(as.numeric(v), digits = 17, format = "g"))
factors <- c(0.3, 3, 5, 25)

formula_of <- function(d) {
  f <- if (d$kind[1] == "crossed") "y ~ x + (1 | g) + (1 | h)" else "y ~ x + (1 | g)"
  if (!is.na(d$offset[1])) f <- paste(f, "+ offset(offset)")
  as.formula(f)
}

tmb_fit <- function(d, start = NULL) {
  f <- suppressWarnings(tryCatch(
    glmmTMB(formula_of(d), data = d, family = binomial(link = d$link[1]), start = start),
    error = function(e) NULL))
  if (is.null(f) || f$fit$convergence != 0) return(list(f = f, ll = NA))
  ll <- as.numeric(logLik(f))
  list(f = f, ll = if (is.finite(ll)) ll else NA)
}

# glmer's inner solve to tolPwrss 1e-13 (its default leaves 0.006 on these designs). A glmer fit
# counts with the log-likelihood at the point it reached, whatever its gradient check said.
ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                     optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
agq_fit <- function(d, start = NULL) {
  f <- suppressMessages(suppressWarnings(tryCatch(
    glmer(formula_of(d), data = d, family = binomial(link = d$link[1]), nAGQ = 5, start = start,
          control = ctrl),
    error = function(e) NULL)))
  ll <- if (is.null(f)) NA else as.numeric(logLik(f))
  list(f = f, ll = if (is.finite(ll)) ll else NA)
}

args <- as.integer(commandArgs(trailingOnly = TRUE))
designs <- sort(unique(rows$design))
target <- "results.csv"
if (length(args) == 2) {
  designs <- designs[designs %% args[2] == args[1]]
  target <- sprintf("results_%d.csv", args[1])
}
out <- c("design,best,fits,at_engine")
for (k in designs) {
  d <- rows[rows$design == k, ]
  d$g <- factor(d$g)
  crossed <- d$kind[1] == "crossed"
  if (crossed) d$h <- factor(d$h)
  p <- points[points$design == k, ]
  sds <- if (crossed) c(p$cold_sd_g, p$cold_sd_h) else p$cold_sd_g
  beta <- c(p$cold_beta0, p$cold_beta1)
  at_engine <- NA
  if (d$nagq[1] == 1) {
    fits <- c(list(tmb_fit(d)), lapply(factors, function(m)
      tmb_fit(d, start = list(beta = beta, theta = log(m * pmax(sds, 0.1))))))
    base <- fits[[1]]$f
    if (!is.null(base) && all(sds > 0)) {
      par <- base$fit$par
      par[names(par) == "beta"] <- beta
      par[names(par) == "theta"] <- log(sds)
      at_engine <- -base$obj$fn(par)
    }
  } else if (d$link[1] != "logit") {
    # lme4 takes the quadrature's scale from the expected information at the mode, the engine
    # (as glmmTMB's Laplace) from the observed: the two objectives agree for the canonical link
    # only (at the engine's points 1e-11 for logit, up to 0.013 for cloglog).
    fits <- list()
  } else {
    fits <- c(list(agq_fit(d)), lapply(factors, function(m)
      agq_fit(d, start = list(theta = m * max(sds, 0.1), fixef = beta))))
    dev <- suppressWarnings(tryCatch(
      glmer(formula_of(d), data = d, family = binomial(link = d$link[1]), nAGQ = 5,
            devFunOnly = TRUE, control = ctrl), error = function(e) NULL))
    if (!is.null(dev) && sds > 0) at_engine <- -dev(c(sds, beta)) / 2
  }
  ll <- unlist(lapply(fits, function(x) x$ll))
  if (is.null(ll)) ll <- numeric(0)
  ok <- ll[is.finite(ll)]
  best <- if (length(ok)) max(ok) else NA
  out <- c(out, paste(c(k, fmt(best), length(ok), fmt(at_engine)), collapse = ","))
}
writeLines(out, file.path(out_dir, target))
