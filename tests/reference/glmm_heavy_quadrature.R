# Reference 5-node quadrature fits of GLMMs under heavy prior weights.
#
# Data: weight_scale/glmm.csv (written by weight_scale.R). Model y ~ x + (1 | g) with the prior
# weights times c = 10^k, by lme4::glmer with nAGQ = 5, its BOBYQA run to rhoend 1e-10 (Poisson,
# weights w; binomial proportions, weights = trials). As c grows the fit goes to the
# fixed-effects fit of the groups (glmm_weight_ceiling.R). Keys:
#   <fam>_c<k>_beta, <fam>_c<k>_var   fixed effects and the group variance
#
# Writes glmm_heavy_quadrature/glmm_heavy_quadrature_results.txt ("<key> v1 v2 ...").
# Run from the repository root: Rscript tests/reference/glmm_heavy_quadrature.R
suppressPackageStartupMessages(library(lme4))

out_dir <- file.path("tests", "reference", "glmm_heavy_quadrature")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

d <- read.csv(file.path("tests", "reference", "weight_scale", "glmm.csv"))
d$gf <- factor(d$g)
cases <- list(pois = list(y = "y_pois", w = "w", family = poisson),
              bin = list(y = "y_bin", w = "trials", family = binomial))
control <- glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10, maxfun = 1e5))
for (name in names(cases)) {
  cs <- cases[[name]]
  d$yy <- d[[cs$y]]
  for (k in c(6, 8)) {
    d$wc <- d[[cs$w]] * 10^k
    m <- suppressWarnings(glmer(yy ~ x + (1 | gf), d, family = cs$family, weights = wc,
                                nAGQ = 5, control = control))
    key <- paste0(name, "_c", k)
    put(paste0(key, "_beta"), fixef(m))
    put(paste0(key, "_var"), VarCorr(m)$gf[1, 1])
  }
}
writeLines(lines, file.path(out_dir, "glmm_heavy_quadrature_results.txt"))
