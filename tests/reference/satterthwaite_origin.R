# Satterthwaite df at the covariates' own origin, for the tests that shift a covariate's origin
# or scale the response (tests/python/test_satterthwaite_origin.py): lmerTest on the data of
# satterthwaite_origin_data.py, REML.
#
# For every case it writes satterthwaite_origin/<case>_results.txt, one line per quantity,
# "name v1 v2 ...":
#   coef_df, coef_p       summary()'s per-coefficient Satterthwaite df and Pr(>|t|)
#   type3_F, type3_numdf, type3_dendf, type3_p   anova(type = 3, ddf = "Satterthwaite")
#   type2_F, type2_numdf, type2_dendf, type2_p   contestMD on the rows [I, -V_TC V_CC^-1] (T the
#         term's columns, C those of the terms whose variables include T's), as in
#         type2_mixed.R
# with one value per coefficient or per term in the formula's order.
# Run from the repository root: Rscript tests/reference/satterthwaite_origin.R
suppressPackageStartupMessages({
  library(lme4)
  library(lmerTest)
})
source(file.path("tests", "reference", "lmer_common.R"))
dir <- file.path("tests", "reference", "satterthwaite_origin")
options(contrasts = c("contr.treatment", "contr.poly"))

type2_rows <- function(m) {
  X <- model.matrix(m)
  asgn <- attr(X, "assign")
  labels <- attr(terms(m), "term.labels")
  fac <- attr(terms(m), "factors")
  V <- as.matrix(vcov(m))
  p <- ncol(X)
  lapply(seq_along(labels), function(t) {
    own <- which(asgn == t)
    vars <- rownames(fac)[fac[, t] > 0]
    cont <- which(vapply(seq_along(labels), function(u) u != t && all(fac[vars, u] > 0), TRUE))
    cc <- which(asgn %in% cont)
    L <- matrix(0, length(own), p)
    L[, own] <- diag(length(own))
    if (length(cc)) L[, cc] <- -V[own, cc, drop = FALSE] %*% solve(V[cc, cc, drop = FALSE])
    contestMD(m, L, ddf = "Satterthwaite")
  })
}

write_case <- function(name, data, formula) {
  m <- lmerTest::as_lmerModLmerTest(fit_polished(formula, data, TRUE))
  co <- coef(summary(m))
  a3 <- anova(m, type = 3, ddf = "Satterthwaite")
  t2 <- type2_rows(m)
  pick <- function(key) vapply(t2, function(a) a[[key]], 0)
  lines <- c(paste("coef_df", fmt(unname(co[, "df"]))),
             paste("coef_p", fmt(unname(co[, "Pr(>|t|)"]))),
             paste("type3_F", fmt(a3[, "F value"])), paste("type3_numdf", fmt(a3[, "NumDF"])),
             paste("type3_dendf", fmt(a3[, "DenDF"])), paste("type3_p", fmt(a3[, "Pr(>F)"])),
             paste("type2_F", fmt(pick("F value"))), paste("type2_numdf", fmt(pick("NumDF"))),
             paste("type2_dendf", fmt(pick("DenDF"))), paste("type2_p", fmt(pick("Pr(>F)"))))
  writeLines(lines, file.path(dir, paste0(name, "_results.txt")))
}

read_case <- function(file, factors) {
  d <- read.csv(file.path(dir, file))
  for (k in factors) d[[k]] <- factor(d[[k]], levels = sort(unique(d[[k]])))
  d
}

d <- read_case("slope.csv", c("f", "g"))
write_case("slope", d, y ~ x * f + z + (1 + x | g))
write_case("intercept", d, y ~ x * f + z + (1 | g))
write_case("three_way", read_case("three_way.csv", c("f", "h", "g")), y ~ x * f * h + (1 + x | g))
write_case("scale", read_case("scale.csv", c("g")), y ~ x + (1 | g))
