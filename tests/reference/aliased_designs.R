# Reference least-squares fits of designs with aliased columns, from R's lm (QR with limited
# pivoting, tol 1e-7): which coefficients come out NA, the residual sum of squares, the
# coefficients and the fitted values.
#
# Designs (data written to aliased/<case>.csv with 17 significant digits and read back before
# the fit, so R fits exactly the numbers the tests read):
#   f8     y ~ a0 * ... * a7, two-level factors with random codes on 500 rows: 256 columns,
#          some of the 256 cells empty, so the interactions of those cells are aliased
#   f9     the same with nine factors (512 columns on 500 rows)
#   small  y ~ a * b * c on 12 rows with two of the eight cells empty
#   near   y ~ x1 + x2 + x3 + x4 with x3 = x1 + x2 exactly (aliased) and x4 = x1 plus a
#          perturbation of 1e-5 (a legitimate column whose remainder is about 1e-10 of its
#          squared norm: kept)
#
# aliased/<case>_results.txt: lines "<key> v1 v2 ...": aliased (0/1 per design column, design
# order), coef (NaN at aliased columns), rss, fitted (one per row).
#
# Run from the repository root: Rscript tests/reference/aliased_designs.R
out_dir <- file.path("tests", "reference", "aliased")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")

write_case <- function(name, data, form, factors) {
  csv <- file.path(out_dir, paste0(name, ".csv"))
  write.csv(format(data, digits = 17), csv, row.names = FALSE, quote = FALSE)
  d <- read.csv(csv)
  for (v in factors) d[[v]] <- factor(d[[v]], levels = c(0, 1))
  fit <- lm(as.formula(form), data = d)
  b <- coef(fit)
  aliased <- is.na(b)
  b[aliased] <- NaN
  lines <- c(paste("aliased", paste(as.integer(aliased), collapse = " ")),
             paste("coef", fmt(b)),
             paste("rss", fmt(sum(residuals(fit)^2))),
             paste("fitted", fmt(fitted(fit))))
  writeLines(lines, file.path(out_dir, paste0(name, "_results.txt")))
}

factor_product <- function(name, k, seed) {
  set.seed(seed)
  n <- 500
  d <- as.data.frame(lapply(setNames(seq_len(k), paste0("a", seq_len(k) - 1)),
                            function(j) sample(0:1, n, replace = TRUE)))
  eta <- Reduce(`+`, lapply(seq_len(k), function(j) 0.3 * ((j - 1) %% 3 - 1) * d[[j]]))
  d <- cbind(y = eta + rnorm(n), d)
  write_case(name, d, paste("y ~", paste(names(d)[-1], collapse = " * ")), names(d)[-1])
}

factor_product("f8", 8, 20261215)
factor_product("f9", 9, 20261214)

small <- data.frame(a = c(0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1),
                    b = c(0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1),
                    c = c(0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0))
set.seed(7)
small <- cbind(y = 1 + small$a - 0.5 * small$b + rnorm(12, sd = 0.3), small)
write_case("small", small, "y ~ a * b * c", c("a", "b", "c"))

set.seed(11)
n <- 40
x1 <- rnorm(n)
x2 <- runif(n)
near <- data.frame(y = 2 + x1 - x2 + rnorm(n, sd = 0.5), x1 = x1, x2 = x2, x3 = x1 + x2,
                   x4 = x1 + 1e-5 * rnorm(n))
write_case("near", near, "y ~ x1 + x2 + x3 + x4", character(0))
