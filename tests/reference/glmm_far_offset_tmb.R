# glmmTMB at the two optima of three far-offset designs fitted by the Laplace approximation
# (far_offset.py: the small-group design's +40 row moved further out): the point where the fixed
# effects carry that row back (an intercept of minus its offset, the engine's earlier answer)
# and the one where its level's mode does (the engine's answer now). Its objective at each
# point, and nlminb on that objective from the higher one.
#
# Run from the repository root: OPENBLAS_NUM_THREADS=1 Rscript tests/reference/glmm_far_offset_tmb.R
# Writes tests/reference/glmm_far_offset/tmb.csv (read by test_glmm_far_offset.py). Printed (glmmTMB 1.1.5, R 4.2.2; the engine's values -31.985188 / -25.294458,
# -41.381999 / -31.119781, -29.920049 / -23.006011):
#   296 +300: at the low point -31.985188, at the high point -25.294458, from there -25.294458 (sd 178.98, code 0)
#   313 +700: at the low point -41.381999, at the high point -31.119781, from there -31.119781 (sd 378.56, code 0)
#   231 +700: at the low point -29.920049, at the high point -23.006011, from there -23.006011 (sd 502.04, code 1)
# (code 1 is nlminb's false convergence at the start point, which it did not move from.)
suppressPackageStartupMessages(library(glmmTMB))
rows <- read.csv(file.path("tests", "reference", "glmm_small_groups", "rows.csv"))
points <- list(
  list(k = 296, offset = 300,
       low = list(beta = c(-313.11338341762877, -4.27759426234335), sd = 385.8788581341037, b = c(313.52492325136024, 305.01344807620825, 317.85873006055266, -0.02802977649717704, 312.1231101775284, 313.9289789723332, -7.984988916818924e-130)),
       high = list(beta = c(7.8691063886237105, -7.50280829189858), sd = 178.977070144166, b = c(0.0, -22.22917846019852, 0.0001613233690034111, -308.40068298413576, -9.1241343701018, -6.407419317070154, -21.74307783691418))),
  list(k = 313, offset = 700,
       low = list(beta = c(-720.5422382026362, 6.940068121258635), sd = 871.4554944484421, b = c(716.6902907205471, 719.1705074554484, 717.0350916368428, 735.4404956106896, 730.7208141084998, -0.014403488414202486, 725.046675010857)),
       high = list(beta = c(22.63061837999263, 10.535551027252811), sd = 378.5569897118811, b = c(-28.491165128638766, -24.781639746474546, -27.799724016281793, 3.781069926867905e-05, 0.0, -732.1216253934533, -15.769213444083505))),
  list(k = 231, offset = 700,
       low = list(beta = c(-718.6419514785096, 0.17637878902389975), sd = 958.8443958302553, b = c(718.3368426256785, 721.3326222036859, -0.008849070826505018, 721.7697656845065, 718.9261885954423)),
       high = list(beta = c(4.192353168902674, 0.1777266765012114), sd = 502.0367325903722, b = c(-4.496500963586777, 1.4477035860708973e-13, -710.257438877663, 1.0811818359638329e-05, -3.908541711445609))))
out <- NULL
for (p in points) {
  d <- rows[rows$design == p$k, ]
  d$offset[d$offset == 40] <- p$offset
  d$g <- factor(d$g)
  f <- y ~ x + (1 | g) + offset(offset)
  fam <- binomial(link = d$link[1])
  # From zero random effects glmmTMB's objective is NaN at these points: its inner solve starts
  # from the engine's conditional modes there (b, the random effects on the linear predictor).
  struc <- glmmTMB(f, data = d, family = fam, doFit = FALSE)
  obj <- with(struc, TMB::MakeADFun(data.tmb, parameters, map = mapArg, random = randomArg,
                                    silent = TRUE, DLL = "glmmTMB"))
  at <- function(q) {
    par <- obj$par
    par[names(par) == "beta"] <- q$beta
    par[names(par) == "theta"] <- log(q$sd)
    obj$env$last.par.best[obj$env$random] <- q$b
    value <- -obj$fn(par)
    opt <- tryCatch(nlminb(par, obj$fn, obj$gr, control = list(rel.tol = 1e-12, eval.max = 1e4,
                                                               iter.max = 1e4)),
                    error = function(e) list(objective = NaN, par = c(theta = NaN), convergence = -1))
    list(value = value, from = -opt$objective, sd = exp(opt$par[["theta"]]), code = opt$convergence)
  }
  low <- at(p$low)
  high <- at(p$high)
  cat(sprintf("%d +%d: at the low point %.6f, at the high point %.6f, from there %.6f (sd %.2f, code %d)\n",
              p$k, p$offset, low$value, high$value, high$from, high$sd, high$code))
  out <- rbind(out, data.frame(design = p$k, offset = p$offset, low = sprintf("%.10f", low$value),
                               high = sprintf("%.10f", high$value),
                               from_high = sprintf("%.10f", high$from)))
}
write.csv(out, file.path("tests", "reference", "glmm_far_offset", "tmb.csv"), row.names = FALSE,
          quote = FALSE)
