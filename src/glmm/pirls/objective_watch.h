// The convergence and damping control of the PIRLS loops (packed, profiled and structured).
//
// `converged`: the objective moved by less than tol (|obj| + 1) since the previous test; the
// first test compares with +inf, so a solve never converges at its first Newton step. `record`:
// keeps the change; an oscillation is a change of the other sign and larger than 0.8 of the
// previous one (a non-finite change resets the count), and three in a row set `damping` for the
// rest of the solve (only where the loop may damp: not while a dual step is recorded). The first
// change is infinite and the second cannot oscillate against it, so the step after the fifth
// test is the first that can be damped.
// Memory: a few scalars, owned by the loop.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace veltra::glmm::pirls {

struct ObjectiveWatch {
  double prev_objective = std::numeric_limits<double>::infinity();
  double prev_change = std::numeric_limits<double>::quiet_NaN();
  std::size_t flips = 0;
  bool damping = false;

  bool converged(double obj, double tol) const {
    return std::fabs(obj - prev_objective) < tol * (std::fabs(obj) + 1.0);
  }
  void record(double obj, bool may_damp) {
    const double change = obj - prev_objective;
    if (std::isfinite(change)) {
      const bool flip = std::isfinite(prev_change) && change * prev_change < 0.0 &&
                        std::fabs(change) > 0.8 * std::fabs(prev_change);
      flips = flip ? flips + 1 : 0;
    } else {
      flips = 0;
    }
    if (may_damp && flips >= 3) damping = true;
    prev_objective = obj;
    prev_change = change;
  }
};

}  // namespace veltra::glmm::pirls
