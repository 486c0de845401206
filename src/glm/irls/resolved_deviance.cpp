// The deviance at the optimum of a fit whose heaviest rows' terms are their own rounding: the
// minimum of the deviance's quadratic model about the fit, its rows rotated heaviest first.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "glm/irls/iteration.h"
#include "ols/spread_rows.h"

namespace veltra::glm::irls {

namespace {

// The deviance is resolved only where some prior weight lies more than this above their
// geometric mean: below, a row's term w (y - mu)^2 / V at a mean one rounding (2^-52) off its
// optimum is below 2^-30 of a row at that mean, and the summed deviance stands at no cost (the
// resolution takes one more pass of rotations over the rows).
constexpr double kUnresolvedRows = 0x1p74;

}  // namespace

// A binomial row of 2e45 trials at proportion 0.3 holds the fit to its own proportion, and its
// mean in the doubles lies a rounding (5e-17) from it: its term of the deviance, w (y - mu)^2 / V,
// is 2e45 x 3e-33 / 0.21 = 1e13, its sign and size the rounding's (the log-likelihood read
// +2.5e13), where at the optimum that row is fitted to 1e-45 and adds nothing. The deviance at
// the optimum is the minimum of the quadratic model about the fit, D - s' I^-1 s (s the scores,
// I the information), which does not depend on where within its rounding the fit stands. With
// the working weights W and residuals e = z - eta of the last evaluation, s = X'We and I = X'WX:
//   D - s' I^-1 s = sum_i (w_i d_i - W_i e_i^2) + min_b sum_i W_i (e_i - x_i b)^2.
// The minimum is the residual sum of squares of the working residuals' regression, from the
// rows rotated heaviest first (ols::spread_triangle), which keeps the light rows' digits beside
// the heavy ones. Each row's bracket is its deviance beyond the quadratic part: third order in
// the distance of its mean from its response, and none where that distance is the mean's
// rounding. Heavy rows that cannot all be fitted (three of one level on two directions) keep
// their misfit in the residual sum of squares, at their weights. False where no weight lies
// that far above their geometric mean (2^74) or a term is not finite; the deviance as summed
// stands then.
template <class XMap>
bool Iteration<XMap>::resolved_deviance(double& resolved) const {
  // The prior weights here are over a power of four near their geometric mean (fit_on).
  if (!prior_weights) return false;
  bool unresolved = false;
  for (std::size_t i = 0; i < n && !unresolved; ++i) unresolved = pw(i) > kUnresolvedRows;
  if (!unresolved) return false;

  constexpr double kEps = std::numeric_limits<double>::epsilon();
  std::vector<double> e(n, 0.0);
  double beyond = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = s.weights[i];
    e[i] = s.z[i] - s.eta[i];
    if (!std::isfinite(wi) || !std::isfinite(e[i])) return false;
    if (std::abs(y[i] - s.mu[i]) > 4.0 * kEps * std::max(std::abs(y[i]), std::abs(s.mu[i]))) {
      beyond += row_deviance(i) - wi * e[i] * e[i];
    }
  }
  const std::size_t q = p + 1;
  buffers.spread_scratch.size_for(n, p);
  std::vector<double> tri(q * q, 0.0);
  ols::spread_triangle(tri, buffers.spread_scratch, x, std::span<const double>(e),
                       std::span<const double>(s.weights.data(), n), true);
  const double root = tri[p * q + p];
  const double total = beyond + root * root;
  if (!std::isfinite(total)) return false;
  resolved = std::max(total, 0.0);
  return true;
}

#define VELTRA_IRLS_RESOLVED_DEVIANCE(M) \
  template bool Iteration<M>::resolved_deviance(double&) const;
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_RESOLVED_DEVIANCE)
#undef VELTRA_IRLS_RESOLVED_DEVIANCE

}  // namespace veltra::glm::irls
