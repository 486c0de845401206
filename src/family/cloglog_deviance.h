// family::cloglog_deviance: the deviance of a binomial complementary log-log fit formed again
// from its linear predictor, with every digit of ln mu that the doubles hold, for the finished
// fit's report and for the GLM fitter's steps where heavy success rows near mu = 1 would put
// their rounding above the steps' tolerance.
//
// The per-row passes (family.h) take ln mu of a success row from the double m = 1 - e^-u,
// u = e^eta, which keeps only the digits of e^-u above m's last bit: near mu = 1 a row's ln mu
// is off by up to 2^-54, so a y = 1 row of weight 1e16 whose 1 - mu is near 1e-16 moves the
// deviance by up to 1. Those passes steer IRLS and every GLMM evaluation, whose paths stay as
// they are except where that rounding would decide a GLM's steps (glm/irls/start.cpp); this sum
// serves those steps and the log-likelihood a finished GLM reports. Per row:
//   ln mu       = ln(1 - e^-u) = log1p(-e^-u)      for u > ln 2,
//                              = ln(-expm1(-u))    for 1e-20 <= u <= ln 2,
//                              = eta - u/2         for u < 1e-20 (next term u^2/24),
//   ln(1 - mu)  = -u, exactly,
// and the unit deviance 2 [y (ln y - ln mu) + (1 - y)(ln(1 - y) - ln(1 - mu))].
// Reference: M. Maechler, "Accurately computing log(1 - exp(-|a|))", Rmpfr vignette (2012): the
// switch at ln 2 keeps both forms' relative error at the rounding of their argument.
// Inputs: y the success proportions, eta unclamped (a success row below -700 gives ln mu = eta,
// as the passes' sum of what lies past the clamp does), weights the prior weights (nullopt: 1
// each; a row of weight 0 adds nothing); spans of equal length n (shorter eta or weights: Fault).
// Nothing allocates.
#pragma once

#include <optional>
#include <span>

namespace veltra::family {

// ln mu = ln(1 - e^-e^eta) of a cloglog row.
double cloglog_ln_mu(double eta);

// sum_i w_i d(y_i, eta_i), the binomial cloglog deviance from the linear predictor.
double cloglog_deviance(std::span<const double> y, std::span<const double> eta,
                        std::optional<std::span<const double>> weights);

}  // namespace veltra::family
