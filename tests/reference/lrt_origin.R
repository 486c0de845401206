# Likelihood-ratio rows whose sub-model refits must not depend on a covariate's origin, against
# lme4 (Laplace for the Poisson GLMM, 7 quadrature nodes for the binary one), the optimizers
# pushed to their optimum. Data: lrt_origin_data.py. Run from this folder: Rscript lrt_origin.R
# (all results go to lrt_origin/poisson_results.txt, which the Python tests read with the data)
suppressPackageStartupMessages(library(lme4))
ctrl <- glmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5, rhoend = 1e-12),
                     tolPwrss = 1e-12)
out <- character()
p <- read.csv("lrt_origin/poisson.csv")
p$g <- factor(p$g)
full <- glmer(y ~ x + (1 | g), data = p, family = poisson, control = ctrl)
sub <- glmer(y ~ 1 + (1 | g), data = p, family = poisson, control = ctrl)
out <- c(out, sprintf("poisson_loglik %.10f %.10f", logLik(full), logLik(sub)))
out <- c(out, sprintf("poisson_x_lr %.10f", 2 * (logLik(full) - logLik(sub))))
b <- read.csv("lrt_origin/binary.csv")
b$f <- factor(b$f); b$h <- factor(b$h); b$g <- factor(b$g)
sub7 <- glmer(y ~ f + h + (1 | g), data = b, family = binomial, nAGQ = 7, control = ctrl)
out <- c(out, sprintf("binary_sub_agq7 %.10f %.10f", logLik(sub7), VarCorr(sub7)$g[1]))
writeLines(out, "lrt_origin/poisson_results.txt")
