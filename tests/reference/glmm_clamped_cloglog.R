# Reference for the crossed cloglog design with one row of a level whose responses are all 0 at
# offset +100 (test_glmm_small_groups.py, CLAMPED): glmmTMB's fit from its default start. The
# test holds its numbers (log-likelihood, standard deviations, fixed effects).
#
# Run: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_clamped_cloglog.R
# Printed (glmmTMB 1.1.5, R 4.2.2): log-likelihood -6.830851; standard deviations g 132.455,
# h 95.792; fixed effects -116.59, 29.59; convergence code 0, positive definite Hessian. From 18
# other starts (log standard deviations 0-9, intercepts 0, -50, -150) no converged fit was
# higher (the others -9.589234, at standard deviations 110.2 and 57.4).
# As cbind(2y, 2 - 2y) (trial counts of 2), printed: log-likelihood -7.024286; standard
# deviations g 158.283, h 114.309; fixed effects -129.61, 33.13; convergence code 0, positive
# definite Hessian, from a start at intercept -150 and log standard deviations 3 (the best of
# starts at intercepts 0, -50, -150, -500 and log standard deviations 0-9; from the default
# start glmmTMB's log-likelihood is not finite). At offset +700 glmmTMB's objective is not
# finite: see glmm_clamped_cloglog_laplace.py.
suppressMessages(library(glmmTMB))
y <- c(0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0)
x <- c(-1.768, 2.461, -3.046, 1.531, 0.873, 0.22, 0.282, -0.443, 0.529, 0.77, 1.082, -0.021,
       1.581, -1.222, -0.151, -0.924, 1.612, -0.293)
off <- c(100.0, 0.465, 0.006, -0.216, 0.382, -0.977, -0.24, 0.38, -0.083, -0.336, 0.052, -0.371,
         0.057, 0.548, 0.189, -0.452, 0.066, -0.367)
g <- factor(c(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3))
h <- factor(c(2, 0, 0, 2, 2, 0, 2, 2, 2, 0, 0, 1, 1, 1, 1, 2, 2, 1))
m <- glmmTMB(y ~ x + (1 | g) + (1 | h), offset = off, family = binomial("cloglog"),
             data = data.frame(y, x, off, g, h))
cat(sprintf("loglik %.6f\n", as.numeric(logLik(m))))
cat(sprintf("sd %.3f %.3f\n", attr(VarCorr(m)$cond$g, "stddev"), attr(VarCorr(m)$cond$h, "stddev")))
cat(sprintf("beta %.2f %.2f\n", fixef(m)$cond[1], fixef(m)$cond[2]))
cat(sprintf("convergence %d pdHess %s\n", m$fit$convergence, m$sdr$pdHess))
d <- data.frame(s = 2 * y, f = 2 - 2 * y, x, off, g, h)
m2 <- glmmTMB(cbind(s, f) ~ x + (1 | g) + (1 | h), offset = off, family = binomial("cloglog"),
              data = d, start = list(beta = c(-150, 0), theta = c(3, 3)))
cat(sprintf("cbind loglik %.6f\n", as.numeric(logLik(m2))))
cat(sprintf("cbind sd %.3f %.3f\n", attr(VarCorr(m2)$cond$g, "stddev"),
            attr(VarCorr(m2)$cond$h, "stddev")))
cat(sprintf("cbind beta %.2f %.2f\n", fixef(m2)$cond[1], fixef(m2)$cond[2]))
cat(sprintf("cbind convergence %d pdHess %s\n", m2$fit$convergence, m2$sdr$pdHess))
