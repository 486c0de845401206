# Shared by the lme4 reference scripts (lmm_fit.R, satterthwaite.R, sparse_lmm.R): the optimizer
# control, number formatting, packing of lower triangles and the CSV round trip of a data set.
# Sourced from the repository root.

ctrl <- lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                    optCtrl = list(xtol_abs = 1e-13, ftol_abs = 1e-15, xtol_rel = 1e-13,
                                   ftol_rel = 1e-15, maxeval = 100000),
                    check.conv.singular = "ignore")

fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")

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
