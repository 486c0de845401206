# A grouping confounded with the fixed effects: g is the A x B cell, so the REML criterion is flat
# in the grouping's variance. lmerTest's warning and its type III denominator df on the data of
# confounded/confounded.csv (36 rows: A 2 levels, B 3, y = 1 + 0.5 A - 0.3 B + sin(1.3 i)
# + 0.4 cos(2.1 cell), i the row from 0).
# Run from tests/reference: Rscript confounded.R > confounded/confounded_results.txt
suppressMessages(library(lmerTest))
d <- read.csv("confounded/confounded.csv", stringsAsFactors = TRUE)
m <- withCallingHandlers(
  lmer(y ~ A * B + (1 | g), data = d, REML = TRUE),
  warning = function(w) {
    cat("warning", conditionMessage(w), "\n")
    invokeRestart("muffleWarning")
  })
a <- anova(m, type = 3)
for (i in seq_len(nrow(a))) cat("dendf", rownames(a)[i], format(a$DenDF[i], digits = 17), "\n")
