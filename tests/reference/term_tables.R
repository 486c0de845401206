# Reference per-term tables for the hypotheses' invariances and the type III construction routes.
#
# Writes, into term_tables/, "<name>.csv" data and "<name>_results.txt" lines "key v1 v2 ...":
#   - factorial8, factorial9 (data from term_tables_data.py): lm of y on the full product of the
#     two-level factors. "car3_F": car::Anova type III F on sum-to-zero contrasts (the exact
#     hypotheses); "lmertest3_F": F of lmerTest's type III contrasts on lm's covariance;
#     "halves3_F": the same construction with each rounding applied to the value the arithmetic
#     approximates (values snapped to 12 decimals first), so an exact half at the 7th digit (2^-8)
#     rounds as R rounds it rather than to whichever side the arithmetic left it. Terms in order.
#   - lmm_shift: y ~ A * B + x + (1 | g), a small crossed example: lmerTest anova type II
#     and type III F (REML, Satterthwaite) on x centred ("type2_F", "type3_F") and on x as given.
#   - poisson_scale: y ~ x1 * f + x2 * f, Poisson: car::Anova type III Wald and LR chi-square on
#     sum-to-zero contrasts ("type3_wald", "type3_lr") and type II ("type2_wald", "type2_lr").
#   - shift_<s> (s = 1..4): seeded families y ~ A * B + x + (1 | g) on 40 rows, 8 groups, as
#     lmm_shift; and c ~ A * B + x Poisson counts with car's type II and III Wald and LR rows.
#   - scale_<s> (s = 1..4): seeded Poisson families y ~ x1 * f + x2 * f + z, as poisson_scale.
# Run: python tests/reference/term_tables_data.py; Rscript tests/reference/term_tables.R
suppressPackageStartupMessages({
  library(lmerTest)
  library(car)
})
lt <- asNamespace("lmerTest")
out_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                     "term_tables")
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
num <- function(v) formatC(v, digits = 17, format = "g")
write_results <- function(name, lines) {
  writeLines(vapply(names(lines), function(k) paste(k, fmt(lines[[k]])), ""),
             file.path(out_dir, paste0(name, "_results.txt")))
}
wald_f <- function(l, b, v) {
  l <- l[, names(b), drop = FALSE]
  e <- l %*% b
  as.numeric(t(e) %*% solve(l %*% v %*% t(l), e)) / nrow(l)
}

# lmerTest's type III construction with its rounding applied to the approximated values.
halves <- lt$extract_contrasts_type3
environment(halves) <- list2env(list(zapsmall = function(x, digits = 7) base::zapsmall(round(x, 12), digits)),
                                parent = lt)

for (name in c("factorial8", "factorial9")) {
  d <- read.csv(file.path(out_dir, paste0(name, ".csv")))
  factors <- setdiff(names(d), "y")
  for (v in factors) d[[v]] <- factor(paste0("L", d[[v]]), levels = c("L0", "L1"))
  form <- as.formula(paste("y ~", paste(factors, collapse = " * ")))
  m <- lm(form, d)
  b <- coef(m); v <- vcov(m)
  labels <- attr(terms(m), "term.labels")
  l3 <- suppressMessages(lt$get_contrasts_type3(m))
  lh <- halves(m, X = model.matrix(m))
  ms <- lm(form, d, contrasts = setNames(rep(list("contr.sum"), length(factors)), factors))
  car3 <- Anova(ms, type = 3)
  write_results(name, list(
    car3_F = car3[labels, "F value"],
    lmertest3_F = vapply(labels, function(t) wald_f(l3[[t]], b, v), 0),
    halves3_F = vapply(labels, function(t) wald_f(lh[[t]], b, v), 0)))
}

lmm_rows <- function(d, name) {
  dc <- d
  dc$x <- d$x - mean(d$x)
  fit <- function(data) lmer(y ~ A * B + x + (1 | g), data = data, REML = TRUE)
  mc <- fit(dc)
  mr <- fit(d)
  list(type2_F = anova(mc, type = 2)$`F value`, type3_F = anova(mc, type = 3)$`F value`,
       raw_type2_F = anova(mr, type = 2)$`F value`)
}
glm_rows <- function(m_sum, m_trt) {
  list(type3_wald = Anova(m_sum, type = 3, test.statistic = "Wald")$Chisq,
       type3_lr = Anova(m_sum, type = 3, test.statistic = "LR")$`LR Chisq`,
       type2_wald = Anova(m_trt, type = 2, test.statistic = "Wald")$Chisq,
       type2_lr = Anova(m_trt, type = 2, test.statistic = "LR")$`LR Chisq`)
}

# The mixed model whose type II rows moved with x's origin.
y <- c(1.515, 1.9693, 0.978, 0.6697, 0.5919, 0.9057, 0.665, 2.5653, 0.5361, 0.912, 0.2885,
       1.3278, -0.8795, 0.6103, 1.4688, 0.1329, -1.1221, 2.376)
x <- c(0.3531, 0.4182, 0.7865, 1.2882, -0.0698, 0.3729, 0.1119, 1.3719, 1.6288, 0.6838, -1.4711,
       0.9181, 0.0486, -0.245, 1.7329, -0.1653, -2.113, 0.9234)
A <- as.integer(strsplit("110001012021010012", "")[[1]])
B <- as.integer(strsplit("011010000111001101", "")[[1]])
g <- (seq_along(y) - 1) %/% 3
write.csv(data.frame(y = y, x = x, A = A, B = B, g = g), file.path(out_dir, "lmm_shift.csv"),
          row.names = FALSE, quote = FALSE)
d <- data.frame(y = y, x = x, A = factor(A), B = factor(B), g = factor(g))
write_results("lmm_shift", lmm_rows(d))

# The Poisson model whose type III rows moved with the units of x1 and x2.
y <- c(5, 0, 5, 5, 5, 5, 7, 2, 2, 2)
x1 <- c(-0.8, -0.5, -0.1, 1.6, 1.3, 2.0, 1.5, 1.4, -0.2, -0.7)
x2 <- c(3.3, 1.3, 2.5, 1.4, 0.9, 2.0, 1.1, 1.7, 2.8, 1.8)
f <- rep(0:1, 5)
write.csv(data.frame(y = y, x1 = x1, x2 = x2, f = f), file.path(out_dir, "poisson_scale.csv"),
          row.names = FALSE, quote = FALSE)
d <- data.frame(y = y, x1 = x1, x2 = x2, f = factor(f))
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
write_results("poisson_scale", glm_rows(
  glm(y ~ x1 * f + x2 * f, poisson, d, contrasts = list(f = "contr.sum"), control = ctl),
  glm(y ~ x1 * f + x2 * f, poisson, d, control = ctl)))

set.seed(20261213)
for (s in 1:4) {
  n <- 40
  A <- sample(0:2, n, TRUE); B <- sample(0:1, n, TRUE); g <- sample(0:7, n, TRUE)
  x <- rnorm(n)
  u <- rnorm(8)
  y <- 0.3 * A + 0.5 * B + 0.4 * x + u[g + 1] + rnorm(n)
  cnt <- rpois(n, exp(0.2 + 0.2 * x + 0.2 * A))
  write.csv(data.frame(y = num(y), c = cnt, x = num(x), A = A, B = B, g = g),
            file.path(out_dir, sprintf("shift_%d.csv", s)), row.names = FALSE, quote = FALSE)
  d <- data.frame(y = y, c = cnt, x = x, A = factor(A), B = factor(B), g = factor(g))
  rows <- lmm_rows(d)
  rows <- c(rows, glm_rows(
    glm(c ~ A * B + x, poisson, d, contrasts = list(A = "contr.sum", B = "contr.sum"), control = ctl),
    glm(c ~ A * B + x, poisson, d, control = ctl)))
  write_results(sprintf("shift_%d", s), rows)
}
for (s in 1:4) {
  n <- 30
  f <- sample(0:2, n, TRUE)
  x1 <- rnorm(n); x2 <- runif(n, 1, 3); z <- rnorm(n)
  y <- rpois(n, exp(0.5 + 0.3 * x1 - 0.2 * x2 + 0.2 * (f == 1) + 0.1 * z))
  write.csv(data.frame(y = y, x1 = num(x1), x2 = num(x2), z = num(z), f = f),
            file.path(out_dir, sprintf("scale_%d.csv", s)), row.names = FALSE, quote = FALSE)
  d <- data.frame(y = y, x1 = x1, x2 = x2, z = z, f = factor(f))
  write_results(sprintf("scale_%d", s), glm_rows(
    glm(y ~ x1 * f + x2 * f + z, poisson, d, contrasts = list(f = "contr.sum"), control = ctl),
    glm(y ~ x1 * f + x2 * f + z, poisson, d, control = ctl)))
}
