# Reference type II rows of linear mixed models by the comparison of the terms not containing a
# term with those terms and it, in the fit's fixed-effect information: car::Anova(type = 2) (Wald
# chi-square, which builds its rows in the metric of vcov) and, for F with Satterthwaite df,
# lmerTest::contestMD on the rows [I, -V_TC V_CC^-1] (T the term's columns, C those of the terms
# whose variables include T's), which span the same hypothesis. lmerTest's own anova(type = 2)
# is written alongside: it adjusts a factor for its interaction with a covariate and builds rows
# from the unweighted X'X, so it differs, and moves with the covariate's origin.
#
# Data read from tests/reference: term_tables/lmm_shift.csv and shift_1..4.csv (y ~ A * B + x + (1 | g)) and
# lmm_anova/slope.csv (y ~ x * f + z + (1 + x | g)). Writes type2_mixed/<name>_results.txt with
# lines "car_chisq", "car_df", "F", "numdf", "dendf", "p", "lmertest_F", one value per term in the
# formula's term order.
# Run: Rscript tests/reference/type2_mixed.R   (needs lme4, lmerTest and car)
suppressPackageStartupMessages({library(lmerTest); library(car)})
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
out_dir <- file.path(here, "type2_mixed")
dir.create(out_dir, showWarnings = FALSE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
options(contrasts = c("contr.treatment", "contr.poly"))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12))

type2_rows <- function(m) {
  X <- model.matrix(m)
  asgn <- attr(X, "assign")
  labels <- attr(terms(m), "term.labels")
  fac <- attr(terms(m), "factors")
  V <- as.matrix(vcov(m))
  p <- ncol(X)
  out <- lapply(seq_along(labels), function(t) {
    own <- which(asgn == t)
    vars <- rownames(fac)[fac[, t] > 0]
    cont <- which(vapply(seq_along(labels), function(u) u != t && all(fac[vars, u] > 0), TRUE))
    cc <- which(asgn %in% cont)
    L <- matrix(0, length(own), p)
    L[, own] <- diag(length(own))
    if (length(cc)) L[, cc] <- -V[own, cc, drop = FALSE] %*% solve(V[cc, cc, drop = FALSE])
    contestMD(m, L, ddf = "Satterthwaite")
  })
  car <- Anova(m, type = 2)
  list(car_chisq = car[labels, "Chisq"], car_df = car[labels, "Df"],
       F = vapply(out, function(a) a[["F value"]], 0), numdf = vapply(out, function(a) a[["NumDF"]], 0),
       dendf = vapply(out, function(a) a[["DenDF"]], 0), p = vapply(out, function(a) a[["Pr(>F)"]], 0),
       lmertest_F = anova(m, type = 2)[labels, "F value"])
}
write_rows <- function(name, rows) {
  writeLines(vapply(names(rows), function(k) paste(k, fmt(rows[[k]])), ""),
             file.path(out_dir, paste0(name, "_results.txt")))
}

for (name in c("lmm_shift", paste0("shift_", 1:4))) {
  d <- read.csv(file.path(here, "term_tables", paste0(name, ".csv")))
  d$A <- factor(d$A); d$B <- factor(d$B); d$g <- factor(d$g)
  write_rows(name, type2_rows(lmer(y ~ A * B + x + (1 | g), d, REML = TRUE, control = ctl)))
}

d <- read.csv(file.path(here, "lmm_anova", "slope.csv"))
d$f <- factor(d$f, levels = 0:2); d$g <- factor(d$g)
write_rows("slope", type2_rows(lmer(y ~ x * f + z + (1 + x | g), d, REML = TRUE, control = ctl)))
