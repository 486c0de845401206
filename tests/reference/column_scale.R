# Reference fits for the column-scale tests: R's glm of the 20-row logit reproducer y ~ x with x
# times s, for s = 1 and 1e154 (R's glm forms its covariance from the QR of the design and
# keeps the Wald statistic of x at both; from about 1e158 its own standard error drifts).
#
# Writes column_scale/logit.csv (the rows) and column_scale/logit_results.txt, one line per
# quantity "<key> v1 v2 ...": for each s (keys s0 and s154) the coefficient of x times s,
# its standard error times s and its Wald chi-square (z^2) with p-value.
#
# Run from the repository root: Rscript tests/reference/column_scale.R
out_dir <- file.path("tests", "reference", "column_scale")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

x <- c(0.3, -1.2, 0.8, 2.1, -0.5, 1.7, -2.2, 0.1, 0.9, -1.4, 0.6, -0.3, 1.1, -0.8, 0.2, 1.5,
       -1.0, 0.4, -0.6, 1.9)
y <- c(1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1)
write.csv(data.frame(x = trimws(formatC(x, digits = 17, format = "g")), y = y),
          file.path(out_dir, "logit.csv"), row.names = FALSE, quote = FALSE)
for (e in c(0, 154)) {
  s <- 10^e
  f <- glm(y ~ xs, family = binomial, data = data.frame(y = y, xs = x * s),
           control = glm.control(epsilon = 1e-14, maxit = 100))
  co <- summary(f)$coefficients
  z <- co["xs", "z value"]
  put(paste0("s", e), c(co["xs", "Estimate"] * s, co["xs", "Std. Error"] * s, z^2,
                        pchisq(z^2, 1, lower.tail = FALSE)))
}
writeLines(lines, file.path(out_dir, "logit_results.txt"))
