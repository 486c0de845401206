# glmmTMB at the optima that designs 9 and 309 of glmm_small_groups_data.py reach from the
# default start (test_glmm_small_groups.py, LOOK_AFTER_RESTART): its objective at the engine's
# point, and its fit started there.
#
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_small_groups_look.R
# Printed (glmmTMB 1.1.5, R 4.2.2):
#   9 at engine -9.124685 from there -9.124684 (code 1, pdHess TRUE)
#   309 at engine -12.024396 from there -12.024396 (code 0, pdHess TRUE)
# (9's code 1 is false convergence; glmmTMB's fits from 0.3 and 3 times the engine's standard
# deviations of engine_points.csv end at -9.124684 with code 0.)
suppressPackageStartupMessages(library(glmmTMB))
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))
rows <- read.csv(file.path("tests", "reference", "glmm_small_groups", "rows.csv"))
points <- list(
  list(k = 9, beta = c(71.7434108691208, 31.55494595300734), sd = c(136.97537, 66.48383)),
  list(k = 309, beta = c(26.911354438157062, 237.37634687905646), sd = 647.7573))
for (p in points) {
  d <- rows[rows$design == p$k, ]
  d$g <- factor(d$g)
  crossed <- d$kind[1] == "crossed"
  if (crossed) d$h <- factor(d$h)
  f <- if (crossed) "y ~ x + (1 | g) + (1 | h)" else "y ~ x + (1 | g)"
  if (!is.na(d$offset[1])) f <- paste(f, "+ offset(offset)")
  r <- tmb_at_point(d, f, p$beta, p$sd)
  cat(sprintf("%d at engine %.6f from there %.6f (code %d, pdHess %s)\n", p$k, r$at_point,
              as.numeric(logLik(r$from_point)), r$from_point$fit$convergence,
              r$from_point$sdr$pdHess))
}
