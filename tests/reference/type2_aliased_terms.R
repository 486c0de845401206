# Reference type II rows of designs whose empty cells alias columns of a term itself (a whole cell
# of a two-factor margin is empty, so the term's own columns are aliased in the full fit), as
# the comparison of two refits: the columns of the terms that do not contain the term (with the
# intercept) against those columns and the term's, all of them, aliased ones included.
#   least squares: anova(small, large, full), second row (F with the full model's error)
#   Poisson:       the deviance difference of the two glm refits (epsilon 1e-12), its df the
#                  difference of their ranks
# Each side is fitted on the columns of model.matrix(y ~ A * B * C) (treatment contrasts) that
# belong to its terms, so the two models are exactly "these terms over every design column".
#
# Designs: seeded, three factors (A with 3-4 levels, B with 2-3, C with 3-4), one to three
# whole cells of the A x C, A x B or B x C margins emptied and a fifth of the other cells, one to
# three rows per filled cell; kept only when some two-factor term has aliased columns, every
# level is used and the full fit leaves at least three residual df. y is Gaussian; the counts
# are Poisson with means exp(2 + effects) and no filled cell summing to 0.
#
# Writes type2_aliased_terms/designs.csv (design, A, B, C, y, count; 17 significant digits,
# read back before the fits) and type2_aliased_terms/results.txt with one line per design and
# term: "design term df F p lr_df lr lr_p" (NaN where the term adds no rank).
# Run from the repository root: Rscript tests/reference/type2_aliased_terms.R
out_dir <- file.path("tests", "reference", "type2_aliased_terms")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) formatC(v, digits = 17, format = "g")
options(contrasts = c("contr.treatment", "contr.poly"))

design <- function(seed) {
  set.seed(seed)
  repeat {
    la <- sample(3:4, 1); lb <- sample(2:3, 1); lc <- sample(3:4, 1)
    cells <- expand.grid(A = seq_len(la) - 1, B = seq_len(lb) - 1, C = seq_len(lc) - 1)
    keep <- runif(nrow(cells)) >= 0.2
    for (e in seq_len(sample(1:3, 1))) {
      pair <- sample(list(c("A", "C"), c("A", "B"), c("B", "C")), 1)[[1]]
      at <- cells[sample(nrow(cells), 1), pair]
      keep <- keep & !(cells[[pair[1]]] == at[[1]] & cells[[pair[2]]] == at[[2]])
    }
    filled <- cells[keep, ]
    used <- length(unique(filled$A)) == la && length(unique(filled$B)) == lb &&
      length(unique(filled$C)) == lc
    if (!used) next
    reps <- sample(1:3, nrow(filled), replace = TRUE)
    d <- filled[rep(seq_len(nrow(filled)), reps), ]
    rownames(d) <- NULL
    n <- nrow(d)
    eta <- 0.5 * d$A - 0.4 * d$B + 0.3 * (d$C == 1) + 0.2 * d$A * (d$C == 2)
    d$y <- round(eta + rnorm(n), 3)
    d$count <- rpois(n, exp(2 + 0.25 * eta))
    cell <- interaction(d$A, d$B, d$C, drop = TRUE)
    if (any(tapply(d$count, cell, sum) == 0)) next
    f <- within(d, {A <- factor(A, levels = seq_len(la) - 1); B <- factor(B, levels = seq_len(lb) - 1)
                    C <- factor(C, levels = seq_len(lc) - 1)})
    full <- lm(y ~ A * B * C, data = f)
    if (n - full$rank < 3) next
    X <- model.matrix(full)
    asgn <- attr(X, "assign")
    two_way <- which(attr(terms(full), "order") == 2)
    if (!any(is.na(coef(full))[asgn %in% two_way])) next
    return(list(d = d, levels = c(la, lb, lc)))
  }
}

# Design 0: a 4 x 2 x 4 layout whose A:C adds rank 6 (ranks 14 -> 20) with 7 of its 9 columns
# kept in the full fit.
digits <- function(s) as.integer(strsplit(s, "")[[1]])
set.seed(20261214)
d0 <- data.frame(A = digits("000000001111111111222222222222233333333"),
                 B = digits("000000110000001111000000001111100001111"),
                 C = digits("011233121112330222112223331123322230223"),
                 y = c(0.821, -0.316, -0.189, 0.096, 0.157, 1.511, 0.634, 0.602, 1.338, 0.727,
                       0.767, 2.689, 3.34, 1.325, 1.283, 2.725, 2.577, 1.243, 1.589, 1.58, 3.486,
                       1.292, 2.26, 3.84, 4.985, 3.847, 2.945, 2.575, 3.578, 4.213, 5.877, 5.442,
                       4.52, 3.49, 5.572, 1.079, 4.098, 3.891, 3.853))
d0$count <- rpois(nrow(d0), exp(1.5 + 0.3 * d0$y))
data <- list(cbind(design = 0, d0))
for (id in 1:30) {
  g <- design(20261214 + id)
  data[[id + 1]] <- cbind(design = id, g$d[, c("A", "B", "C", "y", "count")])
}
all <- do.call(rbind, data)
csv <- file.path(out_dir, "designs.csv")
write.csv(format(all, digits = 17), csv, row.names = FALSE, quote = FALSE)
all <- read.csv(csv)

lines <- character(0)
for (id in unique(all$design)) {
  d <- all[all$design == id, ]
  for (v in c("A", "B", "C")) d[[v]] <- factor(d[[v]], levels = sort(unique(d[[v]])))
  full <- lm(y ~ A * B * C, data = d)
  X <- model.matrix(full)
  asgn <- attr(X, "assign")
  tt <- terms(full)
  labels <- attr(tt, "term.labels")
  fac <- attr(tt, "factors")
  y <- d$y
  count <- d$count
  ctl <- glm.control(epsilon = 1e-12, maxit = 200)
  for (t in seq_along(labels)) {
    vars <- fac[, t] > 0
    containing <- which(sapply(seq_along(labels), function(u) u != t && all(fac[vars, u] > 0)))
    small <- which(!(asgn %in% c(t, containing)))
    large <- which(!(asgn %in% containing))
    xs <- X[, small, drop = FALSE]
    xl <- X[, large, drop = FALSE]
    fs <- lm(y ~ xs - 1)
    fl <- lm(y ~ xl - 1)
    a <- anova(fs, fl, full)
    df <- fl$rank - fs$rank
    f_stat <- if (df > 0) a$F[2] else NaN
    p <- if (df > 0) a[["Pr(>F)"]][2] else NaN
    # glm's own aliasing tolerance is epsilon / 1000: it is given the columns lm keeps.
    gs <- glm(count ~ xs[, sort(fs$qr$pivot[seq_len(fs$rank)])] - 1, family = poisson, control = ctl)
    gl <- glm(count ~ xl[, sort(fl$qr$pivot[seq_len(fl$rank)])] - 1, family = poisson, control = ctl)
    stopifnot(gs$converged, gl$converged)
    lr_df <- gl$rank - gs$rank
    lr <- if (lr_df > 0) deviance(gs) - deviance(gl) else NaN
    lr_p <- if (lr_df > 0) pchisq(lr, lr_df, lower.tail = FALSE) else NaN
    lines <- c(lines, paste(id, labels[t], df, fmt(f_stat), fmt(p), lr_df, fmt(lr), fmt(lr_p)))
  }
}
writeLines(lines, file.path(out_dir, "results.txt"))
