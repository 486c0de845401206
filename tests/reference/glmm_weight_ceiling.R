# Reference fits for GLMMs whose prior weights grow toward the top of the double range.
#
# Data: weight_scale/glmm.csv (written by weight_scale.R). Model y ~ x + (1 | g) with the prior
# weights times c. As c grows the data weigh c times above the random effects' unit prior and
# the fit goes to the fixed-effects fit of the groups: glm(y ~ 0 + g + x) with the same weights,
# whose group intercepts give the limit's intercept (their mean) and group variance (their mean
# square about it). Keys:
#   <fam>_limit_beta, <fam>_limit_var  the limit from glm (pois: Poisson, weights w; bin:
#                                      binomial proportions, weights = trials; nb: negative
#                                      binomial counts y_nb, weights w, from MASS::glm.nb with
#                                      its shape estimated)
#   nb_limit_shape                     that glm.nb fit's shape
#   <fam>_tmb_c<k>_beta, _var, _conv   glmmTMB at c = 10^k (conv: 1 when its optimiser reported
#                                      convergence and the objective is finite, else 0)
#
# Writes glmm_weight_ceiling/glmm_weight_ceiling_results.txt ("<key> v1 v2 ...").
# Run from the repository root: Rscript tests/reference/glmm_weight_ceiling.R
suppressPackageStartupMessages({library(glmmTMB); library(MASS)})

out_dir <- file.path("tests", "reference", "glmm_weight_ceiling")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

d <- read.csv(file.path("tests", "reference", "weight_scale", "glmm.csv"))
d$gf <- factor(d$g)
cases <- list(pois = list(y = "y_pois", w = "w", family = poisson),
              bin = list(y = "y_bin", w = "trials", family = binomial),
              nb = list(y = "y_nb", w = "w", family = nbinom2))
for (name in names(cases)) {
  cs <- cases[[name]]
  d$yy <- d[[cs$y]]
  d$ww <- d[[cs$w]]
  if (name == "nb") {
    lim <- suppressWarnings(glm.nb(yy ~ 0 + gf + x, d, weights = ww, control = glm.control(maxit = 100)))
    put("nb_limit_shape", lim$theta)
  } else {
    lim <- suppressWarnings(glm(yy ~ 0 + gf + x, d, family = cs$family, weights = ww))
  }
  a <- coef(lim)[grep("^gf", names(coef(lim)))]
  put(paste0(name, "_limit_beta"), c(mean(a), coef(lim)[["x"]]))
  put(paste0(name, "_limit_var"), mean((a - mean(a))^2))
  for (k in c(0, 4, 8, 12, 16, 100, 200, 300)) {
    d$wc <- d$ww * 10^k
    m <- tryCatch(suppressWarnings(glmmTMB(yy ~ x + (1 | gf), d, family = cs$family,
                                           weights = wc)),
                  error = function(e) NULL)
    key <- paste0(name, "_tmb_c", k)
    if (is.null(m)) {
      put(paste0(key, "_beta"), c(NaN, NaN))
      put(paste0(key, "_var"), NaN)
      put(paste0(key, "_conv"), 0)
      next
    }
    ok <- m$fit$convergence == 0 && is.finite(m$fit$objective)
    put(paste0(key, "_beta"), fixef(m)$cond)
    put(paste0(key, "_var"), VarCorr(m)$cond$gf[1, 1])
    put(paste0(key, "_conv"), as.numeric(ok))
  }
}
writeLines(lines, file.path(out_dir, "glmm_weight_ceiling_results.txt"))
