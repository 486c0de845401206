# Fixed-effect designs and coefficient names from R's model.matrix, for the C++ design tests.
#
# Generates a small seeded data set (numeric x, z > 0, w; factors f, g, h), then for every
# formula below writes R's design (treatment contrasts) and the full-indicator cross product
# X'Z (every factor coded with all its levels, as type III hypotheses use it).
# Run: Rscript tests/reference/design_reference.R  (writes design_reference.txt beside it)

set.seed(20261212)
n <- 30
d <- data.frame(
  x = round(rnorm(n), 6),
  z = round(rexp(n) + 0.1, 6),
  w = round(runif(n, -2, 2), 6),
  f = factor(sample(c("A", "B", "C"), n, replace = TRUE), levels = c("A", "B", "C")),
  g = factor(sample(c("X", "Y"), n, replace = TRUE), levels = c("X", "Y")),
  h = factor(sample(c("P", "Q", "R"), n, replace = TRUE), levels = c("P", "Q", "R"))
)
d$y <- round(rnorm(n), 6)

formulas <- c(
  "y ~ x + z",
  "y ~ f",
  "y ~ f * g",
  "y ~ 0 + f",
  "y ~ 0 + x + f + g",
  "y ~ x:f",
  "y ~ x + x:f",
  "y ~ log(z) + I(x^2) + sqrt(z) + exp(w) + I(w^3)",
  "y ~ f * g * h",
  "y ~ x * f * g",
  "y ~ log(z):f + g",
  "y ~ f:g",
  "y ~ x * z + w",
  "y ~ 0 + f:x + g",
  "y ~ f + g + h + f:g + g:h",
  "y ~ 0 + f * g"
)

path <- file.path(dirname(normalizePath(sub("--file=", "",
  grep("--file=", commandArgs(FALSE), value = TRUE)))), "design_reference.txt")
con <- file(path, "w")
num <- function(v) paste(sprintf("%.17g", v), collapse = "\t")
writeLines(sprintf("rows\t%d", n), con)
for (v in c("x", "z", "w", "y")) writeLines(paste0("numeric\t", v, "\t", num(d[[v]])), con)
for (v in c("f", "g", "h")) {
  writeLines(paste0("factor\t", v, "\t", paste(levels(d[[v]]), collapse = "\t")), con)
  writeLines(paste0("codes\t", v, "\t", paste(as.integer(d[[v]]) - 1L, collapse = "\t")), con)
}
for (fm in formulas) {
  X <- model.matrix(as.formula(fm), d)
  full <- lapply(d[c("f", "g", "h")], contrasts, contrasts = FALSE)
  # contrasts.arg names every factor, also those a formula does not use; R warns about those.
  Z <- suppressWarnings(model.matrix(as.formula(fm), d, contrasts.arg = full))
  writeLines(paste0("formula\t", fm), con)
  writeLines(paste0("names\t", paste(colnames(X), collapse = "\t")), con)
  for (i in seq_len(nrow(X))) writeLines(paste0("row\t", num(X[i, ])), con)
  writeLines(paste0("znames\t", paste(colnames(Z), collapse = "\t")), con)
  XZ <- crossprod(X, Z)
  for (j in seq_len(nrow(XZ))) writeLines(paste0("cross\t", num(XZ[j, ])), con)
  writeLines("end", con)
}
close(con)
