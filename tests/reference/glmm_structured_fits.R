# Reference fits of the crossed and nested GLMM designs of glmm_structured.R (run that script
# first): each design's data are read back from glmm_structured/<design>.csv and fitted by
# glmmTMB with a tightened inner solve, nlminb at tight tolerances and four Newton polishing
# steps, and, for the canonical links, by glmer (nAGQ = 1) at tight controls.
#
# glmm_structured/<design>_results.txt, lines "key v1 v2 ...":
#   loglik      glmer's log-likelihood (nan for probit and cloglog)
#   tmb_loglik  glmmTMB's log-likelihood
#   tmb_fixef   glmmTMB's fixed effects (the columns X_0 ..)
#   theta       the engine's order from glmmTMB: the primary block's lower Cholesky factor of the
#               covariance column by column, then the further grouping's standard deviation
#
# Run from the repository root:  Rscript tests/reference/glmm_structured_fits.R
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

out_dir <- file.path("tests", "reference", "glmm_structured")
num <- function(v) sprintf("%.17g", v)
designs <- read.csv(file.path(out_dir, "designs.csv"), stringsAsFactors = FALSE)
glmer_ctrl <- glmerControl(optimizer = "bobyqa", tolPwrss = 1e-13,
                           optCtrl = list(rhoend = 1e-12, maxfun = 1e5))

for (k in seq_len(nrow(designs))) {
  d <- designs[k, ]
  back <- read.csv(file.path(out_dir, paste0(d$design, ".csv")))
  p <- d$p
  xs <- paste0("X_", seq_len(p) - 1)
  rdat <- data.frame(back[, xs, drop = FALSE], gf = factor(back$g), e0f = factor(back$e0),
                     x = back$x)
  if (d$family == "binomial") {
    rdat$succ <- round(back$y * back$w)
    rdat$fail <- back$w - rdat$succ
    lhs <- "cbind(succ, fail)"
    fam <- binomial(link = d$link)
  } else {
    rdat$y <- back$y
    lhs <- "y"
    fam <- poisson()
  }
  re <- if (d$q == 2) "(1 + x | gf) + (1 | e0f)" else "(1 | gf) + (1 | e0f)"
  form <- as.formula(paste(lhs, "~ 0 +", paste(xs, collapse = " + "), "+", re))
  lme_ll <- NA_real_
  if (d$lme4 == 1) lme_ll <- as.numeric(logLik(glmer(form, data = rdat, family = fam,
                                                     control = glmer_ctrl)))
  tfit <- glmmTMB(form, data = rdat, family = fam)
  obj <- tfit$obj
  opt <- tmb_optimum(tfit)
  tmb_ll <- -obj$fn(opt$par)
  nm <- names(opt$par)
  th <- unname(opt$par[nm == "theta"])
  terms <- names(tfit$modelInfo$reTrms$cond$cnms)
  parts <- list()
  at <- 0
  for (t in terms) {
    if (t == "gf" && d$q == 2) {
      sd <- exp(th[at + 1:2]); r <- th[at + 3] / sqrt(1 + th[at + 3]^2)
      S <- diag(sd) %*% matrix(c(1, r, r, 1), 2) %*% diag(sd)
      L <- t(chol(S))
      parts[[t]] <- c(L[1, 1], L[2, 1], L[2, 2])
      at <- at + 3
    } else {
      parts[[t]] <- exp(th[at + 1])
      at <- at + 1
    }
  }
  theta <- c(parts[["gf"]], parts[["e0f"]])
  lines <- c(paste("loglik", if (is.na(lme_ll)) "nan" else num(lme_ll)),
             paste("tmb_loglik", num(tmb_ll)),
             paste("tmb_fixef", paste(num(unname(opt$par[nm == "beta"])), collapse = " ")),
             paste("theta", paste(num(theta), collapse = " ")))
  writeLines(lines, file.path(out_dir, paste0(d$design, "_results.txt")))
  cat(sprintf("%-16s lme4 %.10f  glmmTMB %.10f\n", d$design, lme_ll, tmb_ll))
}
