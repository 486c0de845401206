# Reference type II rows of sparse 4 x 2 x 4 layouts (25 to 44 rows drawn from the 32 cells, so
# several cells are empty and the full fit aliases some interaction columns), as the comparison
# of two refits: the columns of the terms that do not contain the term (with the intercept)
# against those columns and the term's, all of them, aliased ones included.
#   least squares: anova(small, large, full), second row (F with the full model's error)
#   Poisson:       the deviance difference of the two glm refits (epsilon 1e-12), its df the
#                  difference of their ranks
# Each side is fitted on the columns of model.matrix(y ~ A * B * C) (treatment contrasts) that
# belong to its terms. In a few of these layouts a term's columns that the full fit aliases add
# rank to the model without the terms containing it, so the row's df differs from the number of
# the term's kept columns.
#
# Designs: seeded; rows drawn uniformly from the 32 cells; kept only when every level is used,
# the full fit leaves at least three residual df, and no filled cell's counts sum to 0. y is
# Gaussian; the counts are Poisson with means exp(1.5 + effects).
#
# Writes type2_sparse_layouts/designs.csv (design, A, B, C, y, count; 17 significant digits,
# read back before the fits) and type2_sparse_layouts/results.txt with one line per design and
# term: "design term df F p lr_df lr lr_p" (NaN where the term adds no rank).
# Run from the repository root: Rscript tests/reference/type2_sparse_layouts.R
out_dir <- file.path("tests", "reference", "type2_sparse_layouts")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) formatC(v, digits = 17, format = "g")
options(contrasts = c("contr.treatment", "contr.poly"))

design <- function(seed) {
  set.seed(seed)
  cells <- expand.grid(A = 0:3, B = 0:1, C = 0:3)
  repeat {
    n <- sample(25:44, 1)
    d <- cells[sample(nrow(cells), n, replace = TRUE), ]
    rownames(d) <- NULL
    if (length(unique(d$A)) < 4 || length(unique(d$B)) < 2 || length(unique(d$C)) < 4) next
    eta <- 0.5 * d$A - 0.4 * d$B + 0.3 * (d$C == 1) + 0.2 * d$A * (d$C == 2)
    d$y <- round(eta + rnorm(n), 3)
    d$count <- rpois(n, exp(1.5 + 0.25 * eta))
    cell <- interaction(d$A, d$B, d$C, drop = TRUE)
    if (any(tapply(d$count, cell, sum) == 0)) next
    f <- within(d, {A <- factor(A, levels = 0:3); B <- factor(B, levels = 0:1)
                    C <- factor(C, levels = 0:3)})
    full <- lm(y ~ A * B * C, data = f)
    if (n - full$rank < 3) next
    return(d)
  }
}

data <- lapply(1:80, function(id) cbind(design = id, design(20261300 + id)))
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
