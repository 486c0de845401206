# Reference for the complementary log-log GLMM y ~ x + (1 | g) of test_glmm_extremes.py whose one
# success row (design.csv, column row) sits at offsets -20, -25 and -30: glmmTMB by Laplace.
# (lme4's glmer stops short of the optimum on this design: its Laplace log-likelihood is 0.17
# lower, its 5-node one 0.005 lower than the engine's, which an independent 5-node quadrature
# of the marginal likelihood confirms.)
#
# Run: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_cloglog_near_clamp.R
# Writes glmm_cloglog_near_clamp/glmm_cloglog_near_clamp_results.txt: per offset the
# log-likelihood, the fixed effects and the variance of g. glmmTMB 1.1.5 warns of singular
# convergence at its tight relative tolerance; its log-likelihood moves by the offset's shift to
# 1e-10 across the three.
suppressMessages(library(glmmTMB))
here <- "tests/reference/glmm_cloglog_near_clamp"
d <- read.csv(file.path(here, "design.csv"))
d$g <- factor(d$g)
lines <- character()
for (o in c(-20, -25, -30)) {
  d$off <- ifelse(d$row == 1, o, 0)
  tag <- sprintf("off%d", -o)
  t <- glmmTMB(y ~ x + (1 | g), offset = off, family = binomial("cloglog"), data = d,
               control = glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1e4, iter.max = 1e4)))
  lines <- c(lines, sprintf("%s_tmb %.10f %.10f %.10f %.10f", tag, as.numeric(logLik(t)),
                            fixef(t)$cond[1], fixef(t)$cond[2], as.numeric(VarCorr(t)$cond$g)))
}
writeLines(lines, file.path(here, "glmm_cloglog_near_clamp_results.txt"))
writeLines(lines)
