# Peer timing of a many-term type III table: lm with sum-to-zero contrasts and
# car::Anova(type = 3) on the data file named by the first argument (columns y, then the
# predictors a0, a1, ... or x0, x1, ...). The second argument is "factor" or "numeric".
# Prints "time_fit <s>" and "time_anova <s>" (one run each: the larger cases take seconds) and
# the F statistics of the table's terms in term order ("stat ...").
suppressPackageStartupMessages(library(car))
args <- commandArgs(trailingOnly = TRUE)
data <- read.csv(args[1])
preds <- setdiff(names(data), "y")
if (args[2] == "factor") for (v in preds) data[[v]] <- factor(data[[v]])
options(contrasts = c("contr.sum", "contr.poly"))
form <- as.formula(paste("y ~", paste(preds, collapse = " * ")))
t_fit <- system.time(fit <- lm(form, data = data))[["elapsed"]]
# With fewer rows than cells the saturated model has aliased columns, which car refuses for
# type III unless told to go on.
t_anova <- system.time(tab <- Anova(fit, type = 3, singular.ok = TRUE))[["elapsed"]]
cat("time_fit", t_fit, "\n")
cat("time_anova", t_anova, "\n")
f <- tab[!(rownames(tab) %in% c("(Intercept)", "Residuals")), "F value"]
cat("stat", paste(formatC(f, digits = 17, format = "g"), collapse = " "), "\n")
