// The exact divisor that brings prior weights near 1.
//
// Least squares and the linear mixed model give the same estimates and standard errors at every
// scale of their prior weights; only the residual variance follows the scale. Their sums are
// formed on w / 4^q, a power of four whose square root 2^q is a power of two too: the division
// and the row factors sqrt(w / 4^q) change no significant bit, and the residual variance and the
// log-likelihood map back exactly. q is half the weighted mean of log2 w, each weight counted by
// its share w / max w: a row of weight 1e-300 among weights near 1 adds nothing to the fit and
// must not pull the others up to 1e60 (its log2 counts by 1e-300, not as one row in n). The
// logarithms are read off the exponent bits.
//
// Assumes finite positive weights; a non-positive or non-finite one is left out of the mean.
// No scratch.
#pragma once

#include <cstddef>
#include <span>

namespace veltra::fit::weight_scale {

// 4^q for the first n weights, |q| <= 500 (so 4^q and 4^-q are normal doubles); 1 when no weight
// is positive and finite.
double power_of_four(std::span<const double> w, std::size_t n);

}  // namespace veltra::fit::weight_scale
