// The exact divisors that bring prior weights near 1.
//
// Least squares and the linear mixed model give the same estimates and standard errors at every
// scale of their prior weights; only the residual variance follows the scale. Their sums are
// formed on the weights divided by a power of two, which changes no significant bit, and the
// residual variance and the log-likelihood map back exactly. The power comes from the mean of
// log2 w over the weights that register beside the largest (at least 2^-52 of it): a row of
// weight 1e-300 among weights near 1 adds nothing to the fit and must not pull the others up to
// 1e60, as it did as one row in the plain mean. When every weight registers, this is the plain
// mean of log2 w.
//
// Assumes nothing of the weights: a non-positive or non-finite one is left out of the mean.
// No scratch.
#pragma once

#include <cstddef>
#include <span>

namespace veltra::fit::weight_scale {

// 4^q, q the rounded half of the mean of the weights' binary exponents (read off their bits, no
// library call per row), |q| <= 500: its square root 2^q is a power of two too, so the row factors
// sqrt(w / 4^q) of least squares are sqrt(w) / 2^q exactly. 1 when no weight is positive and
// finite.
double power_of_four(std::span<const double> w, std::size_t n);

// 2^k, k the rounded mean of log2 w (halves away from zero), |k| <= 1000: the LMM's weight
// scale, whose kernel takes the divided weights themselves. 1 when no weight is positive and
// finite.
double power_of_two(std::span<const double> w, std::size_t n);

// 2^k, k the rounded median of log2 w over the positive finite weights (1 when there is none),
// |k| <= 1000: the LMM's weight scale when a few rows outweigh the rest by orders of magnitude.
// The kernel's covariance parameters are relative to the residual standard deviation of a row of
// weight 1 and are searched from 1 within +-1000; the bulk of the rows must sit near weight 1
// for them, which a mean of the logs pulled up by the heavy rows (or, past 2^52, taken over the
// heavy rows alone) does not give. `work` is scratch of at least n entries.
double median_power_of_two(std::span<const double> w, std::size_t n, std::span<double> work);

// sqrt(scale / centre), centre the weights' geometric mean over those that register beside the
// largest (`median` false) or their median (`median` true), scale the power of two the weights
// were divided by. The LMM's covariance parameters, relative to a row of weight scale, are
// bounded by 1000 times this: 1000 for rows of weight centre, at every scale of the weights (a
// bound on the weights over a power of two alone moves with how the scale rounds). Formed from
// the weights' exponents and mantissas apart, so that weights times a power of two give it bit
// for bit. 1 when no weight is positive and finite.
double theta_bound_factor(std::span<const double> w, std::size_t n, double scale, bool median);

// The binary exponent f of the largest finite weight, within -1022..1022 so that 2^-f is a
// double; 0 when none is positive. Sums of weights times 2^-f over n rows stay below n times 2
// (a least-squares rss or R squared formed on them does not overflow with the weights' scale).
int largest_exponent(std::span<const double> w);

// Whether the largest positive finite weight is more than 2^52 times the smallest. Sums over the
// rows then round the lighter rows' terms away beside the heavier ones': a residual of a heavy
// row is its rounding, at the size of the light rows' whole share of a residual sum of squares.
bool far_apart(std::span<const double> w);

// The largest positive finite weight over the smallest; 1 when there is none.
double spread(std::span<const double> w);

}  // namespace veltra::fit::weight_scale
