# car::Anova likelihood-ratio tables (types II and III) of the Poisson GLM "y ~ a * b + x + z",
# timed on the data file named by the first argument (columns a, b, x, z, y). Type III is taken
# on the sum-to-zero refit, as car's documentation asks; the glm fits are not timed.
# Prints "time_type2 <s>", "time_type3 <s>" (medians of the repeats given as the second argument)
# and the statistics "stat2 ..." and "stat3 ..." in term order.
suppressPackageStartupMessages(library(car))
args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) > 1) as.integer(args[2]) else 3
data <- read.csv(args[1])
data$a <- factor(data$a)
data$b <- factor(data$b)
ctl <- glm.control(epsilon = 1e-14, maxit = 200)
median_time <- function(expr_fn) {
  times <- numeric(repeats)
  for (i in seq_len(repeats)) times[i] <- system.time(out <- expr_fn())[["elapsed"]]
  list(time = median(times), out = out)
}
options(contrasts = c("contr.treatment", "contr.poly"))
fit2 <- glm(y ~ a * b + x + z, family = poisson(), data = data, control = ctl)
t2 <- median_time(function() Anova(fit2, type = 2, test.statistic = "LR"))
options(contrasts = c("contr.sum", "contr.poly"))
fit3 <- glm(y ~ a * b + x + z, family = poisson(), data = data, control = ctl)
t3 <- median_time(function() Anova(fit3, type = 3, test.statistic = "LR"))
a3 <- t3$out[rownames(t3$out) != "(Intercept)", ]
fmt <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = " ")
cat("time_type2", t2$time, "\n")
cat("time_type3", t3$time, "\n")
cat("stat2", fmt(t2$out[, "LR Chisq"]), "\n")
cat("stat3", fmt(a3[, "LR Chisq"]), "\n")
