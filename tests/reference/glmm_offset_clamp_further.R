# The binomial designs of glmm_offset_clamp.R fitted by glmmTMB again from starts further out:
# every log standard deviation of its first optimum raised by log 5, then by log 25, the fixed
# effects from that optimum, each taken to its optimum by tmb_optimum(). In design 6 a level of
# b whose responses are all 1 holds a row at -700; as b's variance grows that row's eta reaches
# its response and the log-likelihood rises far above glmmTMB's first optimum.
#
# Writes glmm_offset_clamp/further.csv with the columns of results.csv, per binomial design the
# highest of the optima from the two starts.
#
# Run from the repository root: Rscript tests/reference/glmm_offset_clamp_further.R
suppressPackageStartupMessages({
  library(glmmTMB)
  library(TMB)
})
source(file.path("tests", "reference", "glmm_tmb_optimum.R"))

out_dir <- file.path("tests", "reference", "glmm_offset_clamp")
fmt <- function(v) formatC(v, digits = 17, format = "g")
rows <- read.csv(file.path(out_dir, "rows.csv"))
results <- list()
for (design in sort(unique(rows$design))) {
  d <- rows[rows$design == design, ]
  kind <- d$kind[1]
  if (!startsWith(kind, "binom")) next
  crossed <- endsWith(kind, "crossed")
  d$a <- factor(d$a)
  d$b <- factor(d$b)
  form <- if (crossed) y ~ x + offset(off) + (1 | a) + (1 | b) else y ~ x + offset(off) + (1 | a)
  first <- tmb_optimum(glmmTMB(form, d, family = binomial))$par
  best <- NULL
  for (factor in c(5, 25)) {
    start <- list(beta = unname(first[names(first) == "beta"]),
                  theta = unname(first[names(first) == "theta"]) + log(factor))
    tfit <- suppressWarnings(glmmTMB(form, d, family = binomial, start = start))
    opt <- tmb_optimum(tfit)
    ll <- -tfit$obj$fn(opt$par)
    if (is.null(best) || ll > best$ll) best <- list(ll = ll, par = opt$par, obj = tfit$obj)
  }
  par <- best$par
  beta <- par[names(par) == "beta"]
  sds <- exp(par[names(par) == "theta"])
  if (!crossed) sds <- c(sds, NaN)
  se <- sqrt(diag(sdreport(best$obj, par.fixed = par)$cov.fixed))[names(par) == "beta"]
  results[[length(results) + 1]] <- data.frame(
    design, kind, loglik = fmt(best$ll), beta0 = fmt(beta[1]), beta1 = fmt(beta[2]),
    sd_a = fmt(sds[1]), sd_b = fmt(sds[2]), se0 = fmt(se[1]), se1 = fmt(se[2]))
  cat(sprintf("design %d %s: loglik %.10f\n", design, kind, best$ll))
}
write.csv(do.call(rbind, results), file.path(out_dir, "further.csv"), row.names = FALSE,
          quote = FALSE)
