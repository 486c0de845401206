# Reference fits for binomial GLMMs whose groups separate the response (glmm_separated_data.py
# wrote the designs): glmmTMB (Laplace, as the engine) from its default start, and again from
# a start 5 standard deviations out (every grouping's log standard deviation raised by log 5,
# the fixed effects from the first fit). Where the likelihood rises as a variance grows, the
# first fit stops short and the second goes further out.
#
# Writes glmm_separated/results.csv, per design: the log-likelihood and the random-effect
# variances (h's NA with one grouping) of both fits, each fit's convergence code and whether
# its Hessian was positive definite, and glmmTMB's log-likelihood at the engine's point
# (engine_points.csv, written by glmm_separated_points.py: fixed effects and standard
# deviations), `at_engine`.
#
# Run from the repository root: Rscript tests/reference/glmm_separated.R
suppressPackageStartupMessages(library(glmmTMB))

out_dir <- file.path("tests", "reference", "glmm_separated")
rows <- read.csv(file.path(out_dir, "rows.csv"))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

fit_one <- function(d, start = NULL) {
  form <- if (d$kind[1] == "crossed") y ~ x + (1 | g) + (1 | h) else y ~ x + (1 | g)
  f <- suppressWarnings(tryCatch(
    glmmTMB(form, data = d, family = binomial(link = d$link[1]), start = start),
    error = function(e) NULL))
  if (is.null(f)) return(NULL)
  f
}

summary_of <- function(f, crossed) {
  if (is.null(f)) return(c(NA, NA, NA, NA, NA))
  vc <- VarCorr(f)$cond
  v_g <- as.numeric(vc$g)
  v_h <- if (crossed) as.numeric(vc$h) else NA
  c(as.numeric(logLik(f)), v_g, v_h, f$fit$convergence, as.integer(isTRUE(f$sdr$pdHess)))
}

points <- read.csv(file.path(out_dir, "engine_points.csv"))

# glmmTMB's Laplace log-likelihood (the objective of a fit f of the design) at fixed effects
# beta and standard deviations sds.
loglik_at <- function(f, beta, sds) {
  if (is.null(f)) return(NA)
  par <- f$fit$par
  par[names(par) == "beta"] <- beta
  par[names(par) == "theta"] <- log(sds)
  -f$obj$fn(par)
}

out <- c("design,link,kind,loglik,var_g,var_h,convergence,pd_hessian,warm_loglik,warm_var_g,warm_var_h,warm_convergence,warm_pd_hessian,at_engine")
for (k in sort(unique(rows$design))) {
  d <- rows[rows$design == k, ]
  d$g <- factor(d$g)
  crossed <- d$kind[1] == "crossed"
  if (crossed) d$h <- factor(d$h)
  cold <- fit_one(d)
  cs <- summary_of(cold, crossed)
  ws <- c(NA, NA, NA, NA, NA)
  if (!is.null(cold)) {
    th <- cold$fit$parfull[names(cold$fit$parfull) == "theta"] + log(5)
    be <- cold$fit$parfull[names(cold$fit$parfull) == "beta"]
    ws <- summary_of(fit_one(d, list(theta = unname(th), beta = unname(be))), crossed)
  }
  pt <- points[points$design == k, ]
  sds <- if (crossed) c(pt$sd_g, pt$sd_h) else pt$sd_g
  at_engine <- loglik_at(cold, c(pt$beta0, pt$beta1), sds)
  out <- c(out, paste(k, d$link[1], d$kind[1], paste(fmt(cs), collapse = ","),
                      paste(fmt(ws), collapse = ","), fmt(at_engine), sep = ","))
}
writeLines(out, file.path(out_dir, "results.csv"))
cat(sprintf("R %s, glmmTMB %s\n", getRversion(), packageVersion("glmmTMB")))
