# Reference fits of saturated binomial and Poisson GLMs (as many coefficients as rows), on seeded
# tables of 2 to 12 cells: the optimum itself (every mean at its response), checked against R's
# glm (epsilon 1e-13), and glm's deviance, Pearson statistic and car::Anova Wald tables.
#
# Writes glm_saturated/data.csv (case, a, b, x, s, f: levels of the factors a and b, a numeric
# column x, successes and failures of a binomial case or the count s of a Poisson case) and
# glm_saturated/results.txt, one line per quantity "<case>_<key> v1 v2 ...". Cases:
#   logit_2x6, probit_2x6  cbind(s, f) ~ a * b on a 2 x 6 table of trials (12 rows)
#   logit_2, probit_2x2    cbind(s, f) ~ a on 2 rows, ~ a * b on a 2 x 2 table
#   poisson_3x3, poisson_2, poisson_3x4   s ~ a * b (9 and 12 rows), s ~ a (2 rows)
#   poisson_x3             s ~ a + x on 3 rows (a numeric column beside a factor)
# Keys: beta, se, p (z test), loglik (at mu = y, with the binomial coefficients), deviance,
# pearson (sum of squared Pearson residuals), dispersion (summary.glm's, 1), iter (glm's), and for the tables of two factors
# wald2_chisq, wald2_df, wald2_p, wald3_chisq, wald3_df, wald3_p (car::Anova, Wald, type II
# with treatment and type III with sum-to-zero contrasts, terms a, b, a:b; at the optimum) and
# lr (statistic, df and p of anova's test of a + b against a * b).
#
# Run from the repository root: Rscript tests/reference/glm_saturated.R
suppressPackageStartupMessages(library(car))

out_dir <- file.path("tests", "reference", "glm_saturated")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
lines <- c()
put <- function(key, v) lines <<- c(lines, paste(key, fmt(v)))

set.seed(20261217)
table_of <- function(la, lb) {
  data.frame(a = rep(seq_len(la) - 1, times = lb), b = rep(seq_len(lb) - 1, each = la))
}
binomial_table <- function(la, lb) {
  d <- table_of(la, lb)
  m <- sample(20:400, nrow(d), replace = TRUE)
  d$s <- rbinom(nrow(d), m, runif(nrow(d), 0.1, 0.8))
  d$f <- m - d$s
  d$x <- 0
  d
}
count_table <- function(la, lb) {
  d <- table_of(la, lb)
  d$s <- rpois(nrow(d), runif(nrow(d), 5, 40))
  d$f <- 0
  d$x <- 0
  d
}

cases <- list()
b26 <- binomial_table(2, 6)
cases$logit_2x6 <- list(d = b26, fam = binomial("logit"), rhs = "a * b")
cases$probit_2x6 <- list(d = b26, fam = binomial("probit"), rhs = "a * b")
cases$logit_2 <- list(d = binomial_table(2, 1), fam = binomial("logit"), rhs = "a")
cases$probit_2x2 <- list(d = binomial_table(2, 2), fam = binomial("probit"), rhs = "a * b")
cases$poisson_3x3 <- list(d = count_table(3, 3), fam = poisson(), rhs = "a * b")
cases$poisson_2 <- list(d = count_table(2, 1), fam = poisson(), rhs = "a")
cases$poisson_3x4 <- list(d = count_table(3, 4), fam = poisson(), rhs = "a * b")
px <- count_table(2, 1)
px <- rbind(px, px[1, ])
px$a <- c(0, 1, 0)
px$x <- round(runif(3, -1, 2), 3)
px$s <- rpois(3, 12)
cases$poisson_x3 <- list(d = px, fam = poisson(), rhs = "a + x")

data_rows <- list()
for (name in names(cases)) {
  cs <- cases[[name]]
  d <- cs$d
  # The data as the tests read them back.
  data_rows[[name]] <- data.frame(case = name, a = d$a, b = d$b, x = d$x, s = d$s, f = d$f)
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  lhs <- if (cs$fam$family == "binomial") "cbind(s, f)" else "s"
  fit <- glm(as.formula(paste(lhs, "~", cs$rhs)), family = cs$fam, data = d,
             control = glm.control(epsilon = 1e-13, maxit = 100))
  stopifnot(fit$converged, length(coef(fit)) == nrow(d))
  # The optimum itself: mu = y in every row, so eta = g(y) and beta = X^-1 eta; the information
  # X'WX at those means, W = m (dmu/deta)^2 / V(mu). glm's own fit must agree to 1e-9.
  X <- model.matrix(fit)
  m <- if (cs$fam$family == "binomial") d$s + d$f else rep(1, nrow(d))
  yy <- if (cs$fam$family == "binomial") d$s / m else d$s
  beta <- solve(X, cs$fam$linkfun(yy))
  eta <- cs$fam$linkfun(yy)
  w <- m * cs$fam$mu.eta(eta)^2 / cs$fam$variance(yy)
  se <- sqrt(diag(solve(crossprod(X, w * X))))
  ll <- if (cs$fam$family == "binomial") sum(dbinom(d$s, m, yy, log = TRUE)) else
    sum(dpois(d$s, d$s, log = TRUE))
  co <- summary(fit)$coefficients
  stopifnot(max(abs(co[, 1] - beta) / pmax(abs(beta), 1)) < 1e-9,
            max(abs(co[, 2] / se - 1)) < 1e-9, abs(as.numeric(logLik(fit)) - ll) < 1e-9)
  put(paste0(name, "_beta"), beta)
  put(paste0(name, "_se"), se)
  put(paste0(name, "_p"), 2 * pnorm(-abs(beta / se)))
  put(paste0(name, "_loglik"), ll)
  put(paste0(name, "_deviance"), deviance(fit))
  put(paste0(name, "_pearson"), sum(residuals(fit, type = "pearson")^2))
  put(paste0(name, "_dispersion"), summary(fit)$dispersion)
  put(paste0(name, "_iter"), fit$iter)
  if (cs$rhs == "a * b") {
    # The likelihood-ratio test of the additive model against the table's saturated one (its
    # statistic is the additive model's deviance).
    lr <- anova(update(fit, . ~ a + b), fit, test = "Chisq")
    put(paste0(name, "_lr"), c(lr$Deviance[2], lr$Df[2], lr[["Pr(>Chi)"]][2]))
    for (type in c(2, 3)) {
      # Type III tests of main effects beside their interaction read the coding: the engine's
      # are those of sum-to-zero contrasts (car's advice for type III), type II's are the same
      # in every coding.
      old <- options(contrasts = c(if (type == 3) "contr.sum" else "contr.treatment", "contr.poly"))
      coded <- update(fit)
      # car's linearHypothesis stops at "residual df = 0", which only its F test reads: the
      # chi-square tests are formed with the residual df taken as infinite.
      coded$df.residual <- Inf
      # At the optimum itself, as above.
      Xc <- model.matrix(coded)
      coded$coefficients[] <- solve(Xc, eta)
      tab <- Anova(coded, type = type, test.statistic = "Wald",
                   vcov. = solve(crossprod(Xc, w * Xc)))
      options(old)
      tab <- tab[rownames(tab) %in% c("a", "b", "a:b"), ]
      put(paste0(name, "_wald", type, "_chisq"), tab[, "Chisq"])
      put(paste0(name, "_wald", type, "_df"), tab[, "Df"])
      put(paste0(name, "_wald", type, "_p"), tab[, "Pr(>Chisq)"])
    }
  }
}
write.csv(do.call(rbind, data_rows), file.path(out_dir, "data.csv"), row.names = FALSE)
writeLines(lines, file.path(out_dir, "results.txt"))
