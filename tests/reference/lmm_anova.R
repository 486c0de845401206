# Reference per-term tables of a linear mixed model from lmerTest: anova(type = 3) and
# anova(type = 2) with Satterthwaite df, on seeded data generated here.
#
# Writes lmm_anova/<name>.csv (y, x, z, f as codes 0.., g as codes 0..) and
# lmm_anova/<name>_results.txt with lines "type3_F v...", "type3_dendf v...", "type3_numdf v...",
# "type3_p v..." and the same for type2, rows in the formula's term order.
# Run: Rscript tests/reference/lmm_anova.R   (needs lme4 and lmerTest)
suppressPackageStartupMessages(library(lmerTest))

out_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                     "lmm_anova")
dir.create(out_dir, showWarnings = FALSE)
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")

set.seed(20261212)
G <- 24
per <- 9
g <- rep(0:(G - 1), each = per)
n <- length(g)
x <- rnorm(n)
z <- runif(n, -1, 1)
f <- sample(0:2, n, replace = TRUE)
u <- rnorm(G, sd = 0.8)
s <- rnorm(G, sd = 0.3)
y <- 1 + 0.5 * x - 0.3 * z + c(0, 0.4, -0.2)[f + 1] + 0.25 * x * (f == 1) + u[g + 1] +
  s[g + 1] * x + rnorm(n, sd = 0.7)
d <- data.frame(y = y, x = x, z = z, f = f, g = g)
write.csv(data.frame(y = formatC(y, digits = 17, format = "g"), x = formatC(x, digits = 17, format = "g"),
                     z = formatC(z, digits = 17, format = "g"), f = f, g = g),
          file.path(out_dir, "slope.csv"), row.names = FALSE, quote = FALSE)
d <- read.csv(file.path(out_dir, "slope.csv"))
d$f <- factor(d$f, levels = 0:2)
d$g <- factor(d$g, levels = 0:(G - 1))
options(contrasts = c("contr.treatment", "contr.poly"))
m <- lmer(y ~ x * f + z + (1 + x | g), data = d, REML = TRUE,
          control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10)))
lines <- c()
for (type in c(3, 2)) {
  a <- anova(m, type = type, ddf = "Satterthwaite")
  a <- a[c("x", "f", "z", "x:f"), ]
  tag <- paste0("type", type)
  lines <- c(lines,
             paste(paste0(tag, "_F"), fmt(a[["F value"]])),
             paste(paste0(tag, "_numdf"), fmt(a[["NumDF"]])),
             paste(paste0(tag, "_dendf"), fmt(a[["DenDF"]])),
             paste(paste0(tag, "_p"), fmt(a[["Pr(>F)"]])))
}
writeLines(lines, file.path(out_dir, "slope_results.txt"))
