# Reference optimum of a crossed Poisson GLMM whose derivative-free search can stop in the
# interior short of the optimum: y ~ x + z + f + (1 | a) + (1 + x | b), 1,738 rows, 194 x 139
# crossed levels (x and z in hundredths; f three levels, a and b 0-based codes).
#
# Fits: lme4 under glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13, optCtrl = list(rhoend =
# 1e-10, maxfun = 1e5)), and glmmTMB polished by nlminb with a tightened inner solve
# (glmm_tmb_optimum.R). Written to glmm_interior/crossed_interior_stop_results.txt: loglik
# (lme4), tmb_loglik, fixef, tmb_fixef, theta (glmmTMB's, in the engine's order: the relative
# factor of a, then the lower factor of b column by column).
#
# Run from the repository root:  Rscript tests/reference/glmm_interior.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))
num <- function(v) sprintf("%.17g", v)
out_dir <- file.path("tests", "reference", "glmm_interior")
d <- read.csv(file.path(out_dir, "crossed_interior_stop.csv"))
d$f <- factor(d$f)
d$a <- factor(d$a)
d$b <- factor(d$b)
form <- y ~ x + z + f + (1 | a) + (1 + x | b)
fit <- glmer(form, data = d, family = poisson(),
             control = glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                                    optCtrl = list(rhoend = 1e-10, maxfun = 1e5)))
tfit <- glmmTMB(form, data = d, family = poisson())
opt <- tmb_optimum(tfit)
tmb_loglik <- -tfit$obj$fn(opt$par)
nm <- names(opt$par)
# glmmTMB's covariance parameters: log standard deviations, then the correlation's parameter.
theta_par <- opt$par[nm == "theta"]
sd_a <- exp(theta_par[1])
sd_b <- exp(theta_par[2:3])
rho_b <- theta_par[4] / sqrt(1 + theta_par[4]^2)
cov_b <- diag(sd_b) %*% matrix(c(1, rho_b, rho_b, 1), 2) %*% diag(sd_b)
l_b <- t(chol(cov_b))
theta <- c(sd_a, l_b[1, 1], l_b[2, 1], l_b[2, 2])
lines <- c(paste("loglik", num(as.numeric(logLik(fit)))),
           paste("tmb_loglik", num(tmb_loglik)),
           paste("fixef", paste(num(unname(fixef(fit))), collapse = " ")),
           paste("tmb_fixef", paste(num(unname(opt$par[nm == "beta"])), collapse = " ")),
           paste("theta", paste(num(theta), collapse = " ")))
writeLines(lines, file.path(out_dir, "crossed_interior_stop_results.txt"))
cat(lines, sep = "\n")
cat(sprintf("R %s, lme4 %s, glmmTMB %s\n", getRversion(), packageVersion("lme4"),
            packageVersion("glmmTMB")))
