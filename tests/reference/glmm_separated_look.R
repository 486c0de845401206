# Reference fits for the designs of glmm_separated_look_data.py (binomial GLMMs with a level whose
# responses are all 0 or all 1, on which a fit from the default start can settle below a higher
# optimum further out): glmmTMB (Laplace, as the engine) from its default start, and again from
# starts 5 and 25 standard deviations out (every grouping's log standard deviation raised by
# log 5 or log 25, the fixed effects from the first fit).
#
# Writes glmm_separated/look_results.csv, per design: each fit's log-likelihood and convergence
# code (NA where glmmTMB failed), and glmmTMB's log-likelihood at the engine's point
# (look_engine_points.csv, written by glmm_separated_points.py look), `at_engine`.
#
# Run from the repository root: Rscript tests/reference/glmm_separated_look.R
suppressPackageStartupMessages(library(glmmTMB))

out_dir <- file.path("tests", "reference", "glmm_separated")
rows <- read.csv(file.path(out_dir, "look_rows.csv"))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

fit_one <- function(d, start = NULL) {
  form <- if (d$kind[1] == "crossed") y ~ x + (1 | g) + (1 | h) else y ~ x + (1 | g)
  suppressWarnings(tryCatch(
    glmmTMB(form, data = d, family = binomial(link = d$link[1]), start = start),
    error = function(e) NULL))
}

summary_of <- function(f) {
  if (is.null(f)) return(c(NA, NA))
  c(as.numeric(logLik(f)), f$fit$convergence)
}

points <- read.csv(file.path(out_dir, "look_engine_points.csv"))

# glmmTMB's Laplace log-likelihood (the objective of a fit f of the design) at fixed effects
# beta and standard deviations sds.
loglik_at <- function(f, beta, sds) {
  if (is.null(f)) return(NA)
  par <- f$fit$par
  par[names(par) == "beta"] <- beta
  par[names(par) == "theta"] <- log(sds)
  -f$obj$fn(par)
}

out <- c("design,loglik,convergence,loglik_5,convergence_5,loglik_25,convergence_25,at_engine")
for (k in sort(unique(rows$design))) {
  d <- rows[rows$design == k, ]
  d$g <- factor(d$g)
  if (d$kind[1] == "crossed") d$h <- factor(d$h)
  cold <- fit_one(d)
  further <- lapply(c(5, 25), function(m) {
    if (is.null(cold)) return(NULL)
    th <- cold$fit$parfull[names(cold$fit$parfull) == "theta"] + log(m)
    be <- cold$fit$parfull[names(cold$fit$parfull) == "beta"]
    fit_one(d, start = list(beta = be, theta = th))
  })
  p <- points[points$design == k, ]
  sds <- if (d$kind[1] == "crossed") c(p$sd_g, p$sd_h) else p$sd_g
  sds <- pmax(sds, 1e-10)  # a variance at 0: its log standard deviation far down instead
  v <- c(summary_of(cold), summary_of(further[[1]]), summary_of(further[[2]]),
         loglik_at(cold, c(p$beta0, p$beta1), sds))
  out <- c(out, paste(c(k, fmt(v)), collapse = ","))
}
writeLines(out, file.path(out_dir, "look_results.csv"))
