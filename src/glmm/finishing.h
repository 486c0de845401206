// The small rules of the GLMM outer optimisation's finishing, kept apart so that each can be
// checked on its own:
//
// - `any_within`: whether a converged optimum lies next to a point where the objective failed
//   (squared distance at most 0.1^2 in double arithmetic, 0.010000000000000002);
// - `canonicalize_signs`: every factor column of theta with a negative diagonal is negated,
//   together with the matching mode coordinate of every level (Lambda u is unchanged);
// - `pin_diagonals`: diagonal entries at or below 1e-4 set to exactly 0 (variance components on
//   the boundary), with the bit set of pinned positions;
// - `CheckTolerances`: how far a re-evaluation may rise above, or must fall below, the best
//   value: upper best + max(|best| 2^-46, 1e-6), gain max(|best| 2^-46, 1e-7);
// - `precision_limited`: (|deviance| + S) 2^-52 > 0.01, a deviance too large to resolve a
//   likelihood-ratio difference of 0.01;
// - the dispersion pieces of Gamma and negative binomial fits: the moment start of the Gamma
//   log dispersion and the count groups of the negative-binomial saturated term.
//
// Inputs: theta laid out as lmm/groupings.h says (packed lower factors, column by column);
// a mode vector of the blocked layout (q per cluster). Short buffers are Faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "linalg/view.h"
#include "lmm/groupings.h"

namespace veltra::glmm {

// 0.1 squared in double arithmetic: the nearness of a failed point that rejects an optimum.
inline constexpr double kFailedPointRadius2 = 0.1 * 0.1;
// A diagonal theta entry at or below this is a variance component on the zero boundary.
inline constexpr double kPinThreshold = 1e-4;

// True when some point of `failed` (flat, chunks of x.size() values) lies within squared
// Euclidean distance kFailedPointRadius2 of x. An empty x is a Fault.
bool any_within(std::span<const double> failed, std::span<const double> x);

// Negates each factor column of the primary block whose diagonal is negative, and coordinate c
// of every cluster's mode (entry g q + c, the blocked layout). Reads the signs before changing
// anything. Models with further blocks are Faults (their layouts are not fitted yet).
void canonicalize_signs(const lmm::LmmGroupings& groupings, std::span<double> theta,
                        std::span<double> mode);

// The same for every block of a model whose modes are in the kernel layout (the packed-row
// layout): the primary block's coordinate c of cluster g at c G + g, a further block's
// coordinate c of level l at its offset + l q + c. primary_cluster_major: the primary block's
// coordinate c of cluster g at g q + c instead (the structured layout's mode order).
void canonicalize_signs_kernel_layout(const lmm::LmmGroupings& groupings, std::span<double> theta,
                                      std::span<double> mode, bool primary_cluster_major = false);

struct Pinned {
  std::uint64_t mask = 0;  // bit i: the i-th diagonal position (positions from 64 on: none)
  bool any = false;
};

// Pins every diagonal entry at or below kPinThreshold (NaN is not) to exactly 0.
Pinned pin_diagonals(const lmm::LmmGroupings& groupings, std::span<double> theta);

// The pinned set of theta as it stands, without changing it: diagonal entries at or below
// kPinThreshold (NaN is not). A diagonal position beyond theta is a Fault.
Pinned boundary_diagonals(const lmm::LmmGroupings& groupings, std::span<const double> theta);

// Pinned blocks in the canonical lower-factor form of lmm::canonicalize_pinned_blocks, and the
// pinned set of that form (by the pinning threshold) when it differs from `pinned`. keep_theta:
// the form is computed on a copy and theta stays as optimised. Quadrature fits keep theta: their
// deviance lays its nodes along the factor, so a rotated factor of the same covariance is not
// the point that was optimised (a Laplace deviance depends on the covariance alone).
Pinned canonical_pinned(const lmm::LmmGroupings& groupings, std::span<double> theta,
                        Pinned pinned, bool keep_theta);

struct CheckTolerances {
  double upper = 0.0;  // a pinned point above this is unpinned
  double gain = 0.0;   // a decrease beyond this starts the boundary refit

  static CheckTolerances from_best(double best);
};

bool precision_limited(double deviance, double precision_sum);

// Where the linear predictor of a log link counts as at its clamp (700, past which the means
// leave the doubles): within 10 of it, a factor e^10 of the mean. A search whose optimum lies at
// or past the clamp stops short of it, where the clamped rows no longer move: a seeded negative
// binomial fit whose optimum (glmmTMB's) puts four rows at eta 699.6-700.1 ended 1,414
// log-likelihood units below it with those rows at 699.7.
inline constexpr double kLogLinkClamp = 690.0;
// The rows of `eta` at or past kLogLinkClamp in absolute value on a log link (NaN is not);
// 0 on every other link. A shorter eta than n is a Fault.
std::uint32_t rows_at_log_clamp(bool log_link, std::span<const double> eta, std::size_t n);

// The first joint run after a covariance-only run starts with the smaller trust radius of the
// polish solver when that run left some diagonal theta entry below 0.01 in absolute value: a
// variance component near its boundary, which the joint solver's first steps would overshoot.
// Rescaled runs and runs without a covariance-only run before them take the joint solver.
bool joint_run_polishes(const lmm::LmmGroupings& groupings, std::span<const double> theta,
                        bool rescaled, bool after_covariance_run);

// Gamma: the clamped log of the moment estimate (sum 2 w_i d_i) / (sum w_i) of the dispersion at
// the fixed effects beta (unit deviance d_i; 1e-6 when that is not a positive finite number).
double gamma_moment_log_dispersion(linalg::MatView x, std::span<const double> beta,
                                   std::span<const double> y, std::span<const double> weights,
                                   std::optional<std::span<const double>> offset,
                                   std::uint8_t link, std::size_t n, double lower, double upper);

// Negative binomial: the distinct responses, ascending, with their summed prior weights (1 per
// row without weights).
std::vector<std::pair<double, double>> nb_count_groups(std::span<const double> y,
                                                       std::optional<std::span<const double>> w,
                                                       std::size_t n);

// The weights' mean from which the negative binomial's log shape is scaled (nb_shape_scale).
// On six seeded designs (unit weights and weights of 1-3, times 1 to 1e4) both searches reached
// the same optimum (within 1.3e-8); the scaled one, with its start shape settled at the start
// point's means, took more evaluations up to a mean of 4 (1,004 for 861 over the weights of
// mean 2-4) and fewer from a mean of 8 (1,621 for 2,087 over means 8-126).
inline constexpr double kNbShapeScaleFrom = 8.0;

// Negative binomial: the power of two that the derivative-free stages divide the log shape by.
// The objective's curvature along the log shape grows with the prior weights (times c, c times
// the curvature) while its curvature along theta does not; seeded fits with weights times 1e9
// and 1e10 stopped at variances 0.79 for 0.27, their trust region shrunk on the steep log shape
// before theta had moved. Dividing the coordinate by sqrt of the weights' mean (as a power of
// two, exact) puts it back at the curvature of unit weights; weights of mean below
// kNbShapeScaleFrom keep 1.
double nb_shape_scale(std::optional<std::span<const double>> w, std::size_t n);

}  // namespace veltra::glmm
