# Reference likelihood-ratio per-term tables from car::Anova (test.statistic = "LR") on R's glm
# and from MASS::glm.nb fits of the sub-models, on simulated data.
#
# Writes lrt_tables/lrt.csv (the data, doubles with 17 significant digits, read back before any
# fit so that R fits exactly the numbers the tests read) and lrt_tables/lrt_results.txt, one
# line per quantity "<case>_<key> v1 v2 ...", values in the order of the formula's terms:
#   type2_stat, type2_df   car::Anova(type = 2, test.statistic = "LR") of the treatment-coded fit
#   type3_stat, type3_df   car::Anova(type = 3, test.statistic = "LR") of the sum-to-zero refit
#                          (its intercept row dropped), which tests the same hypotheses as the
#                          marginal-means type III of a treatment-coded fit
#   loglik                 the full model's log-likelihood
# Cases: pois ("y ~ a * b + x", Poisson), poisow ("y_off ~ a * b + x" with the offset off and the
# prior weights w, Poisson), binom ("cbind(s, f) ~ a + x", binomial logit). The
# negative binomial case nb ("y_nb ~ a + x") has lr_stat: per term, 2 (logLik(full) -
# logLik(sub)) of glm.nb fits of the model without that term (types II and III agree for a model
# without interactions), and nb_theta, the full model's shape.
# All glm fits use glm.control(epsilon = 1e-14).
#
# Run from the repository root: Rscript tests/reference/lrt_tables.R
suppressPackageStartupMessages({
  library(MASS)
  library(car)
})

out_dir <- file.path("tests", "reference", "lrt_tables")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

set.seed(20261224)
n <- 600
# Unbalanced factors, so that type II and type III differ.
a <- sample(0:2, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
b <- sample(0:2, n, replace = TRUE, prob = c(0.2, 0.35, 0.45))
x <- rnorm(n)
ea <- c(0, 0.35, -0.25)[a + 1]
eb <- c(0, -0.2, 0.3)[b + 1]
eab <- ifelse(a == 1 & b == 2, 0.3, 0)
y <- rpois(n, exp(0.4 + ea + eb + eab + 0.3 * x))
trials <- sample(1:12, n, replace = TRUE)
s <- rbinom(n, trials, plogis(-0.2 + ea - 0.5 * x))
y_nb <- rnbinom(n, size = 1.8, mu = exp(0.7 + ea + 0.25 * x))
# Prior weights and an offset, which every refit must carry too.
w <- runif(n, 0.5, 2)
off <- runif(n, -0.3, 0.3)
y_off <- rpois(n, exp(0.4 + ea + eb + eab + 0.3 * x + off))

data <- data.frame(a, b, x, y, s, f = trials - s, y_nb, w, off, y_off)
path <- file.path(out_dir, "lrt.csv")
write.csv(format(data, digits = 17), path, row.names = FALSE, quote = FALSE)
data <- read.csv(path)
data$a <- factor(data$a, levels = 0:2)
data$b <- factor(data$b, levels = 0:2)

ctl <- glm.control(epsilon = 1e-14, maxit = 200)

tables <- function(case, formula, family, weights = NULL) {
  options(contrasts = c("contr.treatment", "contr.poly"))
  # do.call hands glm the weights as values (glm looks a weights name up in the formula's scope).
  args <- list(formula = formula, family = family, data = data, control = ctl, weights = weights)
  fit <- do.call(glm, args)
  if (!fit$converged) stop("no convergence")
  a2 <- Anova(fit, type = 2, test.statistic = "LR")
  put(paste0(case, "_type2_stat"), a2[, "LR Chisq"])
  put(paste0(case, "_type2_df"), a2[, "Df"])
  put(paste0(case, "_loglik"), as.numeric(logLik(fit)))
  options(contrasts = c("contr.sum", "contr.poly"))
  fit3 <- do.call(glm, args)
  a3 <- Anova(fit3, type = 3, test.statistic = "LR")
  keep <- rownames(a3) != "(Intercept)"
  put(paste0(case, "_type3_stat"), a3[keep, "LR Chisq"])
  put(paste0(case, "_type3_df"), a3[keep, "Df"])
  options(contrasts = c("contr.treatment", "contr.poly"))
}

tables("pois", y ~ a * b + x, poisson())
tables("poisow", y_off ~ a * b + x + offset(off), poisson(), weights = w)
tables("binom", cbind(s, f) ~ a + x, binomial())

nb_ll <- function(formula) {
  fit <- suppressWarnings(glm.nb(formula, data = data, control = ctl))
  list(ll = as.numeric(logLik(fit)), theta = fit$theta)
}
full <- nb_ll(y_nb ~ a + x)
put("nb_lr_stat", c(2 * (full$ll - nb_ll(y_nb ~ x)$ll), 2 * (full$ll - nb_ll(y_nb ~ a)$ll)))
put("nb_lr_df", c(2, 1))
put("nb_theta", full$theta)

writeLines(lines, file.path(out_dir, "lrt_results.txt"))
