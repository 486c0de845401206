// Projected quasi-Newton minimisation in a box: the reusable state and the search loop.
//
// `BfgsState` holds a dense inverse-Hessian approximation H (row-major, n x n), the vectors of
// one iteration and the marks of the coordinates free to move; `minimize_projected` runs a
// BFGS search on it with a projected backtracking line search (Nocedal and Wright, "Numerical
// Optimization", 2nd ed.: the BFGS inverse update of chapter 6, the gradient projection of
// chapter 16).
// Inputs: lower <= upper componentwise. The state owns every buffer; after the first `reset` of
// a dimension nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltra::optim::bfgs {

// Why the search stopped; the numbers are stable (0xff is used by callers for "no search").
enum class BfgsStop : std::uint8_t {
  FDelta = 0,           // from the third iteration, f changed by less than the noise threshold
  PGrad = 1,            // projected gradient below 1e-6, or no descent direction even with H = I
  LineSearch = 2,       // 30 trials without sufficient decrease (or stalled with a large decrement)
  MaxIter = 3,          // 1000 iterations
  GradUnavailable = 4,  // no gradient, or a non-finite entry
  NonFinite = 5,        // the value at the start is not finite
  NoiseFloor = 6,       // stalled below the noise threshold with decrement <= 1e-8
};

struct BfgsState {
  std::vector<double> h;       // n x n inverse-Hessian approximation, entry (i, j) at i n + j
  std::vector<double> g;       // gradient at the current point
  std::vector<double> g_new;   // gradient at the accepted trial point (swapped with g)
  std::vector<double> d;       // search direction
  std::vector<double> s;       // step
  std::vector<double> y;       // gradient change
  std::vector<double> hy;      // H y, scratch of update
  std::vector<double> x_trial; // trial point of the line search
  std::vector<bool> free;      // coordinate may move in the next direction
  std::size_t n = 0;

  // H = identity for n coordinates. With the same n nothing else changes; with a new n every
  // vector becomes n zeros and every coordinate free.
  void reset(std::size_t dim);
  // A coordinate is pinned when its gradient pushes it against the bound it sits on
  // (g_i > 0 at the lower bound, g_i < 0 at the upper); a NaN gradient leaves it free.
  void mark_free(std::span<const double> x, std::span<const double> lower,
                 std::span<const double> upper);
  // d = -H g over the free coordinates (0 elsewhere); returns g'd.
  double direction();
  // Half of g'Hg over the free coordinates.
  double decrement() const;
  // BFGS update of H from s and y given sy = s'y > 0 (the caller checks the curvature):
  // H+ = (I - rho s y') H (I - rho y s') + rho s s', rho = 1/sy.
  void update(double sy);
};

struct BfgsResult {
  double f = 0.0;                          // value at the final theta
  std::uint64_t evaluations = 0;           // value evaluations, the first included
  std::uint64_t gradient_evaluations = 0;  // gradient evaluations, the first included
  BfgsStop stop = BfgsStop::PGrad;
  double decrement = 0.0;                  // at the final theta and gradient
};

// The constants of the search loop; the defaults are those of the covariance search of linear
// mixed models.
struct BfgsSettings {
  std::size_t max_iter = 1000;   // iterations, each ending with an accepted step
  int trials = 30;               // trial steps per line search
  double armijo = 1e-4;          // sufficient-decrease constant
  double pg_tol = 1e-6;          // projected-gradient stop
  double first_step_cap = 0.5;   // largest component of a step while H is unscaled
  double noise_abs = 1e-9;       // floor of the value-change and predicted-decrease thresholds
};

// Minimises from theta (updated in place) within [lower, upper].
//   value(std::span<const double> x) -> double (non-finite: rejected)
//   gradient(std::span<double> out) -> bool: the gradient at the point of the most recent value
//   call; false when it cannot be computed.
//   curvature() -> std::optional<std::pair<std::size_t, double>>: asked once, after the first
//   gradient; (i, v) with v positive and finite and i < n starts H as the identity with
//   H[i][i] = v, and coordinate i is then left out of the first-step cap and of the scaling of
//   the identity after the first step.
template <class Value, class Gradient, class Curvature>
BfgsResult minimize_projected(BfgsState& state, std::span<double> theta,
                              std::span<const double> lower, std::span<const double> upper,
                              const BfgsSettings& settings, Value&& value, Gradient&& gradient,
                              Curvature&& curvature);

template <class Value, class Gradient>
BfgsResult minimize_projected(BfgsState& state, std::span<double> theta,
                              std::span<const double> lower, std::span<const double> upper,
                              Value&& value, Gradient&& gradient);

// max_i |clamp(x_i - g_i) - x_i|, NaN terms ignored.
double projected_gradient_norm(std::span<const double> x, std::span<const double> g,
                               std::span<const double> lower, std::span<const double> upper);

}  // namespace veltra::optim::bfgs

#include "optim/bfgs_impl.h"
