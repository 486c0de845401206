# Reference values of the profiled REML and ML deviance from lme4's devFunOnly.
#
# Simulates five data sets (seeded), evaluates lme4's deviance function at a table of theta
# points for REML and ML, and writes
#   lmm_deviance/<model>.csv   the data: y, x1, x2, g (primary code, 0-based), h, c
#   lmm_deviance/results.csv   model, criterion, theta (in veltra's order, ';'-separated),
#                              lme4 deviance, nu, and the deviance without constant:
#                              lme4 - nu * (1 + log(2 pi)), nu = n - p (REML) or n (ML)
# veltra's theta order: primary block first, then the extra groupings in declaration order;
# lme4 orders terms by decreasing level count, so each theta is permuted into lme4's order
# before the call. The fixed design is [1, x1, x2] unscaled, no weights.
#
# Run from the repository root:  Rscript tests/reference/lmm_deviance.R
suppressMessages(library(lme4))
out_dir <- file.path("tests", "reference", "lmm_deviance")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
set.seed(20261212)

simulate <- function(sizes, q_slopes, extra = NULL) {
  G <- length(sizes)
  g <- rep(seq_len(G) - 1L, times = sizes)
  n <- length(g)
  x1 <- rnorm(n, mean = 2, sd = 1)
  x2 <- runif(n, -1, 3)
  b0 <- rnorm(G, sd = 1.2)[g + 1]
  b1 <- rnorm(G, sd = 0.5)[g + 1]
  b2 <- rnorm(G, sd = 0.3)[g + 1]
  y <- 1 + 0.5 * x1 - 0.25 * x2 + b0 + rnorm(n, sd = 0.8)
  if (q_slopes >= 1) y <- y + b1 * x1
  if (q_slopes >= 2) y <- y + b2 * x2
  h <- integer(n)
  cc <- integer(n)
  if (!is.null(extra) && extra == "nested") {
    h <- as.integer(sample(0:2, n, replace = TRUE))
    y <- y + rnorm(G * 3, sd = 0.7)[g * 3 + h + 1]
  }
  if (!is.null(extra) && extra == "crossed") {
    cc <- as.integer(sample(0:3, n, replace = TRUE))
    y <- y + rnorm(4, sd = 0.9)[cc + 1]
  }
  data.frame(y = y, x1 = x1, x2 = x2, g = g, h = h, c = cc)
}

models <- list(
  list(name = "intercept_balanced", data = simulate(rep(8L, 25), 0),
       formula = y ~ x1 + x2 + (1 | gf), ours_to_lme4 = 1L,
       thetas = list(c(0), c(0.25), c(1), c(1.7), c(4))),
  list(name = "intercept_unbalanced", data = simulate(sample(2:14, 30, TRUE), 0),
       formula = y ~ x1 + x2 + (1 | gf), ours_to_lme4 = 1L,
       thetas = list(c(0.5), c(1.3), c(3))),
  list(name = "slope", data = simulate(sample(4:12, 30, TRUE), 1),
       formula = y ~ x1 + x2 + (1 + x1 | gf), ours_to_lme4 = 1:3,
       thetas = list(c(1, 0, 1), c(1.4, -0.3, 0.6), c(0.8, 0.5, 0.2), c(0, 0, 0),
                     c(1.2, 0.4, 0))),
  list(name = "three_term", data = simulate(sample(5:15, 40, TRUE), 2),
       formula = y ~ x1 + x2 + (1 + x1 + x2 | gf), ours_to_lme4 = 1:6,
       thetas = list(c(1, 0, 0, 1, 0, 1), c(1.5, 0.2, -0.1, 0.6, 0.05, 0.4),
                     c(0.7, -0.4, 0.3, 0.9, 0.2, 0.1), c(1.1, 0.3, 0.2, 0.5, -0.2, 0))),
  # (1 | g/h): lme4 puts the nested term (more levels) first.
  list(name = "nested", data = simulate(sample(6:14, 20, TRUE), 0, "nested"),
       formula = y ~ x1 + x2 + (1 | gf / hf), ours_to_lme4 = c(2L, 1L),
       thetas = list(c(1, 1), c(1.5, 0.4), c(0.3, 2), c(0, 0.8))),
  # (1 | g) + (1 | c): 30 primary levels before 4 crossed levels in both orders.
  list(name = "crossed", data = simulate(sample(5:12, 30, TRUE), 1, "crossed"),
       formula = y ~ x1 + x2 + (1 + x1 | gf) + (1 | cf), ours_to_lme4 = 1:4,
       thetas = list(c(1, 0, 1, 1), c(1.2, 0.3, 0.5, 0.9), c(0.6, -0.2, 0.4, 0)))
)

fmt <- function(v) paste(sprintf("%.17g", v), collapse = ";")
rows <- list()
for (m in models) {
  d <- m$data
  # Written with 17 significant digits so that the C++ tests read exactly these doubles.
  d_out <- d
  for (col in c("y", "x1", "x2")) d_out[[col]] <- sprintf("%.17g", d[[col]])
  write.csv(d_out, file.path(out_dir, paste0(m$name, ".csv")), row.names = FALSE, quote = FALSE)
  d$gf <- factor(d$g)
  d$hf <- factor(d$h)
  d$cf <- factor(d$c)
  n <- nrow(d)
  p <- 3
  for (reml in c(TRUE, FALSE)) {
    f <- lmer(m$formula, data = d, REML = reml, devFunOnly = TRUE,
              control = lmerControl(check.nobs.vs.nlev = "ignore",
                                    check.nobs.vs.nRE = "ignore",
                                    check.nlev.gtr.1 = "ignore"))
    nu <- if (reml) n - p else n
    if (reml) cat(m$name, "- lme4 term order:",
                  names(lFormula(m$formula, data = d)$reTrms$cnms), "\n")
    for (th in m$thetas) {
      lme4_theta <- numeric(length(th))
      # Blocks are permuted whole; every block here is either 1x1 or the only block.
      if (length(m$ours_to_lme4) == length(th)) {
        lme4_theta[m$ours_to_lme4] <- th
      }
      dev <- f(lme4_theta)
      rows[[length(rows) + 1]] <- data.frame(
        model = m$name, criterion = if (reml) "REML" else "ML", theta = fmt(th),
        lme4 = sprintf("%.17g", dev), nu = nu,
        deviance = sprintf("%.17g", dev - nu * (1 + log(2 * pi))))
    }
  }
}
res <- do.call(rbind, rows)
write.csv(res, file.path(out_dir, "results.csv"), row.names = FALSE, quote = FALSE)
cat("wrote", nrow(res), "reference values\n")
