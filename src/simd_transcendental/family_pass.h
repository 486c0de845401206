// family_pass: one pass of iteratively reweighted least squares over every row of a GLM or
// GLMM, in plain doubles, two rows per instruction where the processor allows.
//
// What it computes: from the linear predictor eta of each row, the mean mu, the working weight
// w = max(pw mu'^2 / V(mu), 1e-300) and, when asked, the working response
// z = eta + (y - mu) / mu'; it returns the prior-weighted deviance sum and a flag for rows whose
// eta lies where a clamp changes the model. References: McCullagh & Nelder, Generalized Linear
// Models (2nd ed., 1989), section 2.5 (IRLS) and table 2.1 (variances and deviances); the
// row formulas are those of family/, evaluated with this module's exponential and erfc.
//
// Clamps: eta is held to [-700, 700] before an exponential and to [1e-75, 1e75] before a
// reciprocal or square root, and the clamped value is written back into eta; probit and
// complementary log-log means are held to [1e-12, 0.999999999999]. Rows whose mean sits at the
// edge of its range (family::in_tail) take their weight and working response from
// family::tail_row. A NaN eta passes every clamp unchanged (mu, z and the deviance become NaN,
// the weight the floor 1e-300) and never raises the flag. A Poisson, negative-binomial or
// cloglog row with a count (successes) and eta below -700 does not raise it either: the clamp leaves its weight (the
// floor) and its score (y) as they are, and its deviance is taken at the unclamped eta.
//
// The binomial-logit fast path (general = false) skips the tail rows and the response: its
// deviance is 2 (sum of ln(1 + e^eta) - s), with s = sum of y eta from the caller, which is the
// binomial deviance only when every y is 0 or 1 and there are no prior weights.
//
// Paths: the 4-lane form (x86-64 with AVX2; force_two_lane_form keeps the 2-lane one), the 2-lane
// form and the row-at-a-time form (forced by force_row_form, or where the processor has no
// 2-lane unit) give the same bits for every non-NaN input: the same steps in the same order,
// sums in row order, and the fast path's softplus sum kept in two partial sums (even and odd
// rows) on every form.
//
// Inputs: y, mu, w (and prior_weights and z when not empty) hold at least eta.size() entries;
// a shorter one is a Fault. eta is modified in place. Scratch: four blocks of 64 doubles on the
// stack for the binomial and negative-binomial deviances; nothing allocates.
#pragma once

#include <cstddef>
#include <span>

namespace veltra::spec {
struct Family;
}

namespace veltra::simd_transcendental {

struct FamilyPassResult {
  // Some eta was clamped where the clamp changes the model, or an inverse or inverse-squared
  // link met an eta at or below zero.
  bool flag = false;
  // Sum over rows of pw times the unit deviance (fast path: 2 (softplus sum - s)).
  double deviance = 0.0;
};

// prior_weights empty: every row weighs 1. z empty: no working response. theta is the
// negative-binomial shape; s is read only by the binomial-logit fast path. mu_prime, when not
// empty (probit only), receives each row's mu' = phi(eta) as the pass computed it: the bits of
// family::ProbitRows' densities.
FamilyPassResult family_pass(spec::Family family, std::span<double> eta,
                             std::span<const double> y, std::span<const double> prior_weights,
                             double theta, double s, bool general, std::span<double> mu,
                             std::span<double> w, std::span<double> z,
                             std::span<double> mu_prime = {});

}  // namespace veltra::simd_transcendental
