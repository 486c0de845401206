# glmmTMB at the higher points of glmm_small_groups_search.py (higher_points.csv, Laplace
# designs): its objective at the point, and its fit started there (the point's fixed effects and
# standard deviations). A point that is an optimum of the approximation both share has the same
# log-likelihood by both, and glmmTMB's fit from there stays (convergence code 0).
#
# Writes glmm_small_groups/higher_points_peer.csv: design, at_point (glmmTMB's log-likelihood at
# the point), from_point (its fit's, NA where it did not converge).
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_small_groups_higher.R
suppressPackageStartupMessages(library(glmmTMB))

out_dir <- file.path("tests", "reference", "glmm_small_groups")
rows <- read.csv(file.path(out_dir, "rows.csv"))
found <- read.csv(file.path(out_dir, "higher_points.csv"))
fmt <- function(v) trimws(formatC(as.numeric(v), digits = 17, format = "g"))

out <- NULL
for (i in seq_len(nrow(found))) {
  p <- found[i, ]
  d <- rows[rows$design == p$design, ]
  if (d$nagq[1] != 1) next
  d$g <- factor(d$g); d$h <- factor(d$h)
  f <- if (d$kind[1] == "crossed") "y ~ x + (1 | g) + (1 | h)" else "y ~ x + (1 | g)"
  if (!is.na(d$offset[1])) f <- paste(f, "+ offset(offset)")
  beta <- c(p$beta0, p$beta1)
  sds <- if (is.na(p$sd_h)) p$sd_g else c(p$sd_g, p$sd_h)
  start <- list(beta = beta, theta = log(sds))
  fit <- suppressWarnings(glmmTMB(as.formula(f), data = d, family = binomial(link = d$link[1]),
                                  start = start))
  par <- fit$obj$par
  par[names(par) == "beta"] <- beta
  par[names(par) == "theta"] <- log(sds)
  at <- -fit$obj$fn(par)
  from <- if (fit$fit$convergence == 0) as.numeric(logLik(fit)) else NA
  out <- rbind(out, data.frame(design = p$design, at_point = fmt(at), from_point = fmt(from)))
}
write.csv(out, file.path(out_dir, "higher_points_peer.csv"), row.names = FALSE, quote = FALSE)
