# References for fits at the extremes of the doubles: one row far heavier than the rest, and a
# row whose offset is far out against its response. Run from tests/reference:
#   OPENBLAS_NUM_THREADS=1 Rscript extremes.R
# Writes extremes/extremes_results.txt ("key v1 v2 ..." lines).
suppressMessages(library(MASS))
x <- c(0.3,-1.2,0.8,2.1,-0.5,1.7,-2.2,0.1,0.9,-1.4,0.6,-0.3,1.1,-0.8,0.2,1.5,-1.0,0.4,-0.6,1.9)
counts <- c(3,0,2,6,1,4,0,1,2,0,2,1,4,0,1,3,1,2,0,5)
f <- factor(c("a","b","c")[(0:19) %% 3 + 1])
ctl <- glm.control(epsilon = 1e-14, maxit = 1000)
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

# One row (row 4, 0-based) at weight 1e20 against weights of 1: the fit constrained through it.
heavy <- rep(1, 20); heavy[5] <- 1e20
fams <- list(
  poisson_log = list(y = counts, fam = poisson()),
  binomial_logit = list(y = counts / 6, fam = binomial(), m = 6),
  gamma_log = list(y = counts + 1, fam = Gamma("log")),
  gamma_inverse = list(y = counts + 1, fam = Gamma("inverse")),
  inverse_gaussian_log = list(y = counts + 1, fam = inverse.gaussian("log"))
)
# The same row at 1e7: a fit of its own, 1e-7 from the limit.
h7 <- rep(1, 20); h7[5] <- 1e7
for (nm in names(fams)) {
  s <- fams[[nm]]
  d <- data.frame(y = s$y, x = x, f = f)
  for (k in c("20", "7")) {
    w <- (if (k == "20") heavy else h7) * (if (is.null(s$m)) 1 else s$m)
    m <- suppressWarnings(glm(y ~ x + f, family = s$fam, data = d, weights = w, control = ctl))
    key <- if (k == "20") paste0("heavy_", nm) else paste0("heavy7_", nm)
    put(key, coef(m))
    put(paste0(key, "_converged"), as.numeric(m$converged))
  }
}
# Rows 0-4 at weight 1e8 with their x all 0.5: they fix the intercept at that x and the levels
# (three directions of four), the slope is the light rows'; 1e-8 from the limit the fit goes to
# as the ratio grows.
xs <- x; xs[1:5] <- 0.5
h8 <- rep(1, 20); h8[1:5] <- 1e8
for (nm in names(fams)) {
  s <- fams[[nm]]
  d <- data.frame(y = s$y, x = xs, f = f)
  w <- h8 * (if (is.null(s$m)) 1 else s$m)
  # The inverse link finds no valid start of its own: it starts from the unweighted fit.
  s0 <- coef(suppressWarnings(glm(y ~ x + f, family = s$fam, data = d, control = ctl)))
  m <- suppressWarnings(glm(y ~ x + f, family = s$fam, data = d, weights = w, start = s0,
                            control = ctl))
  put(paste0("shared8_", nm), coef(m))
  put(paste0("shared8_", nm, "_converged"), as.numeric(m$converged))
}
d <- data.frame(y = counts, x = x, f = f)
# glm.nb's shape search breaks down at 1e20 (theta.ml meets a NaN); at 1e10 the fit is within
# 1e-10 of the limit.
h10 <- rep(1, 20); h10[5] <- 1e10
m <- suppressWarnings(glm.nb(y ~ x + f, data = d, weights = h10, control = ctl))
put("heavy_negative_binomial_log", coef(m))
put("heavy_negative_binomial_log_theta", m$theta)

# Logit y ~ x with the offset of row 0 (a success) at -30: as the offset goes out the row adds
# its offset plus x b to the log-likelihood, so the optimum stays where it is at every offset.
yb <- c(1,0,0,1,1,1,0,0,1,0,1,0,1,0,0,1,1,0,0,1)
off <- rep(0, 20); off[1] <- -30
m <- glm(yb ~ x, family = binomial(), offset = off, control = ctl)
put("offset_logit", coef(m))

# Gamma inverse and inverse Gaussian inverse-squared y ~ x with the offset of row 3 (0-based) up
# by 30, 300 or 700, started from the fit without the offset (R's own start finds no valid
# coefficients).
for (o in c(30, 300, 700)) {
  offi <- rep(0, 20); offi[4] <- o
  fams <- list(gamma_inverse = Gamma("inverse"), inverse_gaussian = inverse.gaussian("1/mu^2"))
  for (nm in names(fams)) {
    s <- coef(glm(counts + 1 ~ x, family = fams[[nm]], control = ctl))
    m <- suppressWarnings(glm(counts + 1 ~ x, family = fams[[nm]], offset = offi, start = s,
                              control = ctl))
    put(paste0("offset_", nm, "_", o), coef(m))
  }
}
writeLines(out, "extremes/extremes_results.txt")
