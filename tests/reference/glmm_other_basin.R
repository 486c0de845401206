# glmmTMB at the optima that small-group designs 148, 149 and 228 of glmm_small_groups_data.py
# and separated-groups design 43 of glmm_separated_data.py reach from the default start
# (test_glmm_small_groups.py, OTHER_BASIN): its objective at the engine's point, and its fit
# started there.
#
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_other_basin.R
# Printed (glmmTMB 1.1.5, R 4.2.2; "default" is glmmTMB's fit from its own default start):
#   148 default -28.844415 at engine -28.531405 from there -28.531405 (code 0, pdHess TRUE)
#   149 default -25.953369 at engine -25.953369 from there -25.953369 (code 0, pdHess TRUE)
#   228 default -28.344744 at engine -27.821162 from there -27.821162 (code 0, pdHess TRUE)
#   43 default -9.984243 at engine -9.984243 from there -9.984243 (code 0, pdHess TRUE)
suppressPackageStartupMessages(library(glmmTMB))
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))
small <- read.csv(file.path("tests", "reference", "glmm_small_groups", "rows.csv"))
separated <- read.csv(file.path("tests", "reference", "glmm_separated", "rows.csv"))
separated$offset <- NA
points <- list(
  list(rows = small, k = 148, beta = c(-18.760281347270126, 6.365246653557663),
       sd = c(19.567512073231832, 18.168764702965106)),
  list(rows = small, k = 149, beta = c(5.514944189085574, 7.765823550312786),
       sd = c(19.87258640541004, 1.098563579389378)),
  list(rows = small, k = 228, beta = c(10.968679806985298, 13.067875543239028),
       sd = c(23.67821707414858, 12.836473335763795)),
  list(rows = separated, k = 43, beta = c(-15.76649876228425, 6.780413351979832),
       sd = c(11.583613373059995, 21.681189921477237)))
for (p in points) {
  d <- p$rows[p$rows$design == p$k, ]
  d$g <- factor(d$g)
  d$h <- factor(d$h)
  f <- "y ~ x + (1 | g) + (1 | h)"
  if (!is.na(d$offset[1])) f <- paste(f, "+ offset(offset)")
  r <- tmb_at_point(d, f, p$beta, p$sd)
  cat(sprintf("%d default %.6f at engine %.6f from there %.6f (code %d, pdHess %s)\n", p$k,
              as.numeric(logLik(r$base)), r$at_point, as.numeric(logLik(r$from_point)),
              r$from_point$fit$convergence, r$from_point$sdr$pdHess))
}
