# Peer fits for the designs of glmm_tiny_groups_data.py (binary GLMMs with groups of 3-5 rows),
# started from the points of old_points.csv (the cold fits of the build before the round that
# moved the rising-variance restarts). Laplace designs: glmmTMB from its default start and from
# starts at 0.3, 3, 5 and 25 times those standard deviations (each floored at 0.1; the fixed
# effects the point's), and glmmTMB's objective at the point. Quadrature designs (5 nodes, one
# grouping) with the logit link: lme4's glmer with nAGQ = 5 the same way, and its deviance
# function at the point; with the other links lme4's quadrature scale (the expected
# information) is not the engine's (the observed), and no peer fit is taken.
#
# Writes glmm_tiny_groups/peer.csv, per design: the best log-likelihood of the fits that count
# (glmmTMB's with convergence code 0; glmer's with a finite log-likelihood), how many did, and
# the peer's log-likelihood at the point `at_point` (NA where a standard deviation is 0).
#
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_tiny_groups.R
# (with arguments `k m`, only the designs whose number is k modulo m, into peer_k.csv: run m of
# them side by side, then join their rows under one header into peer.csv). With
# --family=glmm_tiny_groups_fresh --default-only: the fresh family's folder, and the peer's fit
# from its default start alone (no starts from the point; its objective there as above), with
# that fit's point: beta0, beta1, sd_g, sd_h (NA where it does not count or with one grouping),
# for an independent evaluation there (glmm_tiny_groups_points.py --peer).
suppressPackageStartupMessages({library(glmmTMB); library(lme4)})

args <- commandArgs(trailingOnly = TRUE)
named <- startsWith(args, "--")
family <- "glmm_tiny_groups"
factors <- c(0.3, 3, 5, 25)
for (a in args[named]) {
  if (startsWith(a, "--family=")) family <- sub("^--family=", "", a)
  else if (a == "--default-only") factors <- numeric(0)
  else stop("unknown option ", a)
}
args <- as.integer(args[!named])

out_dir <- file.path("tests", "reference", family)
rows <- read.csv(file.path(out_dir, "rows.csv"))
points <- read.csv(file.path(out_dir, "old_points.csv"))
fmt <- function(v) trimws(formatC(as.numeric(v), digits = 17, format = "g"))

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

designs <- sort(unique(rows$design))
target <- "peer.csv"
if (length(args) == 2) {
  designs <- designs[designs %% args[2] == args[1]]
  target <- sprintf("peer_%d.csv", args[1])
}
default_only <- length(factors) == 0
out <- if (default_only) "design,best,fits,at_point,beta0,beta1,sd_g,sd_h" else
  "design,best,fits,at_point"
peer_point <- function(fit, crossed) {
  f <- fit$f
  if (is.null(f) || !is.finite(fit$ll)) return(rep(NA, 4))
  if (inherits(f, "glmmTMB")) {
    beta <- fixef(f)$cond
    sds <- sapply(VarCorr(f)$cond, function(v) attr(v, "stddev"))
  } else {
    beta <- fixef(f)
    sds <- getME(f, "theta")
  }
  c(beta, sds, if (crossed) NULL else NA)
}
for (k in designs) {
  d <- rows[rows$design == k, ]
  d$g <- factor(d$g)
  crossed <- d$kind[1] == "crossed"
  if (crossed) d$h <- factor(d$h)
  p <- points[points$design == k, ]
  sds <- if (crossed) c(p$sd_g, p$sd_h) else p$sd_g
  beta <- c(p$beta0, p$beta1)
  at_point <- NA
  fits <- list()
  usable <- all(is.finite(c(sds, beta)))
  if (d$nagq[1] == 1) {
    fits <- list(tmb_fit(d))
    if (usable) fits <- c(fits, lapply(factors, function(m)
      tmb_fit(d, start = list(beta = beta, theta = log(m * pmax(sds, 0.1))))))
    base <- fits[[1]]$f
    if (!is.null(base) && usable && all(sds > 0)) {
      par <- base$fit$par
      par[names(par) == "beta"] <- beta
      par[names(par) == "theta"] <- log(sds)
      at_point <- -base$obj$fn(par)
    }
  } else if (d$link[1] == "logit") {
    fits <- list(agq_fit(d))
    if (usable) fits <- c(fits, lapply(factors, function(m)
      agq_fit(d, start = list(theta = m * max(sds, 0.1), fixef = beta))))
    dev <- suppressWarnings(tryCatch(
      glmer(formula_of(d), data = d, family = binomial(link = d$link[1]), nAGQ = 5,
            devFunOnly = TRUE, control = ctrl), error = function(e) NULL))
    if (!is.null(dev) && usable && sds > 0) at_point <- -dev(c(sds, beta)) / 2
  }
  ll <- unlist(lapply(fits, function(x) x$ll))
  if (is.null(ll)) ll <- numeric(0)
  ok <- ll[is.finite(ll)]
  best <- if (length(ok)) max(ok) else NA
  row <- c(k, fmt(best), length(ok), fmt(at_point))
  if (default_only) row <- c(row, fmt(if (length(fits)) peer_point(fits[[1]], crossed) else
    rep(NA, 4)))
  out <- c(out, paste(row, collapse = ","))
}
writeLines(out, file.path(out_dir, target))
