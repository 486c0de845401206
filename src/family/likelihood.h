// The parts of GLM log-likelihoods that the deviance leaves out, and the Gamma dispersion.
//
// The deviance that IRLS minimises drops every term that does not depend on the means. These
// pure functions supply them: the saturated log-likelihood of a response vector, the Gamma
// maximum-likelihood dispersion and the dispersion-dependent part of the Gamma -2 log-likelihood,
// with ln x - digamma(x), which the Gamma dispersion needs.
//
// Shared piece: the log-gamma remainder Q(z) = ln Gamma(z) - z ln z + z (z > 0), evaluated as
// 2Q(z): the Lanczos approximation (g = 7, nine coefficients) below 20, the Stirling series from
// 20 on. Optional prior weights: nullopt means weight 1 for every row; a shorter array than n is
// a broken invariant (Fault). Nothing allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "spec/model.h"

namespace veltra::family {

// 2 Q(z) = 2 (ln Gamma(z) - z ln z + z), z > 0.
double two_q(double z);

// (ln x - digamma(x), 1/x - trigamma(x)) for x > 0.
std::pair<double, double> ln_minus_digamma(double x);

// The saturated log-likelihood of y (binomial: proportions, prior weights the trial counts).
// 0 for Gaussian, NaN for Gamma and inverse Gaussian.
double saturated_loglik(spec::FamilyTag tag, std::span<const double> y,
                        std::optional<std::span<const double>> weights, double theta);

// The maximum-likelihood dispersion 1/nu of a Gamma fit with deviance D over n rows: NaN for a
// non-finite D, 0 for D <= 0.
double gamma_ml_dispersion(std::optional<std::span<const double>> weights, std::size_t n,
                           double deviance);

// 2b + sum_i 2Q(w_i e^-a) (n 2Q(e^-a) without weights). With a = ln phi and b = sum ln y_i,
// adding D/phi gives the Gamma -2 log-likelihood.
double gamma_dispersion_term(std::optional<std::span<const double>> weights, std::size_t n,
                             double a, double b);

}  // namespace veltra::family
