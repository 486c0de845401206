/*
 * Scans covariance entries in index order against their upper bounds, so the lowest index wins;
 * equality counts, and a NaN entry never matches.
 */
#include "glmm/rising_variance.h"

namespace veltra::glmm::rising {

std::optional<std::size_t> upper_bound_entry(std::span<const double> theta,
                                             std::span<const double> upper) {
  if (upper.size() != theta.size()) throw Fault("upper_bound_entry: spans of different lengths");
  for (std::size_t j = 0; j < theta.size(); ++j) {
    if (theta[j] >= upper[j]) return j;
  }
  return std::nullopt;
}

}  // namespace veltra::glmm::rising
