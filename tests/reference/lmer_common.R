# Shared by the lme4 reference scripts (lmm_fit.R, satterthwaite.R, sparse_lmm.R): the optimizer
# control, the polished fit, number formatting, packing of lower triangles and the CSV round trip
# of a data set. Sourced from the repository root.

ctrl <- lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                    optCtrl = list(xtol_abs = 1e-13, ftol_abs = 1e-15, xtol_rel = 1e-13,
                                   ftol_rel = 1e-15, maxeval = 100000),
                    check.conv.singular = "ignore")

# lme4::lmer under ctrl, then a restart from its optimum, which settles the last digits. The
# restart passes the start values itself: update() would look them up by name outside this
# function.
fit_polished <- function(formula, data, reml, weights = NULL, offset = NULL) {
  args <- list(formula = formula, data = data, REML = reml, control = ctrl)
  if (!is.null(weights)) args$weights <- weights
  if (!is.null(offset)) args$offset <- offset
  args$start <- getME(do.call(lme4::lmer, args), "theta")
  do.call(lme4::lmer, args)
}

fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")

# One results line: "<key>_<tag> v1 v2 ...".
entry <- function(key, tag, v) paste(paste0(key, "_", tag), fmt(v))

# A factor of the integer codes 0 .. n_levels - 1 (every level kept, occurring or not).
codes_factor <- function(codes, n_levels) factor(codes, levels = 0:(n_levels - 1))

# The lower triangle of a square matrix, column by column.
pack_lower <- function(m) {
  k <- nrow(m)
  out <- c()
  for (c in seq_len(k)) out <- c(out, m[c:k, c])
  out
}

# Writes the data (factors as their integer codes, doubles with 17 significant digits) and the
# extra numeric columns to path, reads it back and restores the factors with their levels, so
# that lme4 fits exactly the numbers the tests read. Returns the data read back.
round_trip <- function(data, path, extra = list()) {
  d <- data
  for (name in names(extra)) d[[name]] <- extra[[name]]
  for (col in names(d)) {
    if (is.factor(d[[col]])) d[[col]] <- as.integer(as.character(d[[col]]))
    if (is.double(d[[col]])) d[[col]] <- formatC(d[[col]], digits = 17, format = "g")
  }
  write.csv(d, path, row.names = FALSE, quote = FALSE)
  back <- read.csv(path)
  for (col in names(data)) {
    if (is.factor(data[[col]])) {
      back[[col]] <- factor(back[[col]], levels = as.integer(levels(data[[col]])))
    }
  }
  back
}
