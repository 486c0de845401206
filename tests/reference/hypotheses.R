# Reference numbers for the per-term hypothesis matrices (type I, II and III).
#
# Builds a seeded data set (numeric x, z; factors f, g, h with unbalanced cells) and, for each
# design below, fits the treatment-coded linear model with lm() and writes:
#   - the data the design reads, the coefficient names, the coefficients and their covariance;
#   - car::Anova type II F statistics of that fit (sums of squares by model comparison when a
#     coefficient is aliased);
#   - car::Anova type III F statistics of the same model refitted with sum-to-zero contrasts
#     (the same column space, so the same type III hypotheses), when no coefficient is aliased;
#   - lmerTest's type I, II and III contrast matrices of the treatment-coded fit, as a direct
#     reference for the rows (type II only up to row space).
#
# Then a seeded Poisson data set (a 3-level and a 2-level factor with their interaction, both
# unbalanced, one covariate, 200 rows) fitted by glm(); for y ~ x + f * g it writes, in the same
# tagged layout, the data, the treatment-coded coefficients and covariance, and the Wald
# chi-square tables car::Anova(type = 2, test.statistic = "Wald") of that fit and
# car::Anova(type = 3, test.statistic = "Wald") of its sum-to-zero refit (statistic, df, p).
# Both fits iterate to a tight tolerance, so they are the same maximum to far below the 7-digit
# rounding of the type III hypotheses.
# Run: Rscript tests/reference/hypotheses.R  (writes hypotheses.txt and hypotheses_wald.txt
# beside it)

suppressMessages({
  library(car)
  library(lmerTest)
})
lt <- asNamespace("lmerTest")

set.seed(20261212)
n <- 72
base <- data.frame(
  x = round(rnorm(n), 6),
  z = round(runif(n, -1, 2), 6),
  f = factor(sample(c("A", "B", "C"), n, replace = TRUE, prob = c(0.4, 0.35, 0.25)),
             levels = c("A", "B", "C")),
  g = factor(sample(c("X", "Y"), n, replace = TRUE, prob = c(0.6, 0.4)), levels = c("X", "Y")),
  h = factor(sample(c("P", "Q", "R"), n, replace = TRUE), levels = c("P", "Q", "R"))
)
base$y <- round(1 + 0.5 * base$x - 0.3 * base$z + c(0, 0.8, -0.4)[base$f] +
                  c(0, 0.6)[base$g] * base$x + c(0, -0.5, 0.2)[base$h] +
                  0.7 * (base$f == "B" & base$g == "Y") + rnorm(n), 6)

# An empty cell: no row with f = C and g = Y, so fC:gY is aliased.
empty_fg <- base[!(base$f == "C" & base$g == "Y"), ]
# An empty three-way cell: no row with f = B, g = Y and h = R.
empty_fgh <- base[!(base$f == "B" & base$g == "Y" & base$h == "R"), ]

cases <- list(
  list(name = "main", formula = "y ~ x + f + g", data = base),
  list(name = "fg", formula = "y ~ f * g", data = base),
  list(name = "xf", formula = "y ~ x * f", data = base),
  list(name = "x_plus_xf", formula = "y ~ x + x:f", data = base),
  list(name = "fgh", formula = "y ~ f * g * h", data = base),
  list(name = "xfg", formula = "y ~ x * f * g", data = base),
  list(name = "xz_f", formula = "y ~ x * z + f", data = base),
  list(name = "partial", formula = "y ~ f + g + h + f:g + g:h", data = base),
  list(name = "noint_fg", formula = "y ~ 0 + f * g", data = base),
  list(name = "noint_xf", formula = "y ~ 0 + x + f", data = base),
  list(name = "empty_fg", formula = "y ~ f * g + x", data = empty_fg),
  list(name = "empty_fgh", formula = "y ~ f * g * h", data = empty_fgh)
)

path <- file.path(dirname(normalizePath(sub("--file=", "",
  grep("--file=", commandArgs(FALSE), value = TRUE)))), "hypotheses.txt")
con <- file(path, "w")
num <- function(v) paste(ifelse(is.na(v), "NaN", sprintf("%.17g", v)), collapse = "\t")
line <- function(...) writeLines(paste(..., sep = "\t"), con)

anova_rows <- function(tag, tab) {
  for (term in rownames(tab)) {
    if (term %in% c("(Intercept)", "Residuals")) next
    line(tag, term, num(tab[term, "F value"]), num(tab[term, "Df"]))
  }
}

contrast_rows <- function(tag, mats, p) {
  for (term in names(mats)) {
    m <- mats[[term]]
    if (is.null(dim(m))) m <- matrix(m, nrow = 1)
    stopifnot(ncol(m) == p)
    for (i in seq_len(nrow(m))) line(tag, term, num(m[i, ]))
  }
}

for (cs in cases) {
  d <- cs$data
  rownames(d) <- NULL
  fm <- as.formula(cs$formula)
  options(contrasts = c("contr.treatment", "contr.poly"))
  m <- lm(fm, d)
  X <- model.matrix(m)
  p <- ncol(X)
  b <- coef(m)
  V <- matrix(NA_real_, p, p)
  kept <- which(!is.na(b))
  V[kept, kept] <- vcov(m)[kept, kept]

  line("case", cs$name)
  line("formula", cs$formula)
  line("rows", nrow(d))
  for (v in c("x", "z", "y")) line("numeric", v, num(d[[v]]))
  for (v in c("f", "g", "h")) {
    line("factor", v, paste(levels(d[[v]]), collapse = "\t"))
    line("codes", v, paste(as.integer(d[[v]]) - 1L, collapse = "\t"))
  }
  line("names", paste(colnames(X), collapse = "\t"))
  line("coef", num(b))
  for (i in seq_len(p)) line("vcov", num(V[i, ]))

  anova_rows("car2", Anova(m, type = 2))
  if (length(kept) == p) {
    options(contrasts = c("contr.sum", "contr.poly"))
    anova_rows("car3", Anova(lm(fm, d), type = 3))
    options(contrasts = c("contr.treatment", "contr.poly"))
  }

  contrast_rows("L1", lt$get_contrasts_type1(m), p)
  contrast_rows("L2", lt$get_contrasts_type2(m), p)
  contrast_rows("L3", suppressMessages(lt$get_contrasts_type3(m)), p)
  line("end")
}
close(con)

# --- Wald chi-square tables of a Poisson GLM ---

set.seed(20261213)
n <- 200
pois <- data.frame(
  x = round(runif(n, -1, 1), 6),
  f = factor(sample(c("A", "B", "C"), n, replace = TRUE, prob = c(0.5, 0.3, 0.2)),
             levels = c("A", "B", "C")),
  g = factor(sample(c("X", "Y"), n, replace = TRUE, prob = c(0.65, 0.35)), levels = c("X", "Y"))
)
eta <- 0.8 + 0.4 * pois$x + c(0, 0.3, -0.5)[pois$f] + c(0, 0.25)[pois$g] +
  0.4 * (pois$f == "C" & pois$g == "Y")
pois$y <- rpois(n, exp(eta))

wald_path <- sub("hypotheses\\.txt$", "hypotheses_wald.txt", path)
con <- file(wald_path, "w")
chisq_rows <- function(tag, tab) {
  for (term in rownames(tab)) {
    if (term == "(Intercept)") next
    line(tag, term, num(tab[term, "Chisq"]), num(tab[term, "Df"]), num(tab[term, "Pr(>Chisq)"]))
  }
}
tight <- glm.control(epsilon = 1e-14, maxit = 100)
fm <- y ~ x + f * g
options(contrasts = c("contr.treatment", "contr.poly"))
m <- glm(fm, family = poisson, data = pois, control = tight)
stopifnot(m$converged, !anyNA(coef(m)))
X <- model.matrix(m)
line("case", "poisson")
line("formula", "y ~ x + f * g")
line("rows", n)
for (v in c("x", "y")) line("numeric", v, num(pois[[v]]))
for (v in c("f", "g")) {
  line("factor", v, paste(levels(pois[[v]]), collapse = "\t"))
  line("codes", v, paste(as.integer(pois[[v]]) - 1L, collapse = "\t"))
}
line("names", paste(colnames(X), collapse = "\t"))
line("coef", num(coef(m)))
V <- vcov(m)
for (i in seq_len(ncol(X))) line("vcov", num(V[i, ]))
chisq_rows("car2", Anova(m, type = 2, test.statistic = "Wald"))
options(contrasts = c("contr.sum", "contr.poly"))
m_sum <- glm(fm, family = poisson, data = pois, control = tight)
stopifnot(m_sum$converged, abs(logLik(m_sum) - logLik(m)) < 1e-10)
chisq_rows("car3", Anova(m_sum, type = 3, test.statistic = "Wald"))
options(contrasts = c("contr.treatment", "contr.poly"))
line("end")
close(con)
