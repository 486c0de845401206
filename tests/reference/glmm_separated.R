# Reference fits for binomial GLMMs whose groups separate the response (glmm_separated_data.py
# wrote the designs): glmmTMB (Laplace, as the engine) from its default start, and again from
# a start 5 standard deviations out (every grouping's log standard deviation raised by log 5,
# the fixed effects from the first fit). Where the likelihood rises as a variance grows, the
# first fit stops short and the second goes further out.
#
# Writes glmm_separated/results.csv, per design: the log-likelihood and the random-effect
# variances (h's NA with one grouping) of both fits, and each fit's convergence code and
# whether its Hessian was positive definite.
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

out <- c("design,link,kind,loglik,var_g,var_h,convergence,pd_hessian,warm_loglik,warm_var_g,warm_var_h,warm_convergence,warm_pd_hessian")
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
  out <- c(out, paste(k, d$link[1], d$kind[1], paste(fmt(cs), collapse = ","),
                      paste(fmt(ws), collapse = ","), sep = ","))
}
writeLines(out, file.path(out_dir, "results.csv"))
cat(sprintf("R %s, glmmTMB %s\n", getRversion(), packageVersion("glmmTMB")))
