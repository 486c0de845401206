#include "fit/weight_scale.h"

#include <algorithm>
#include <cmath>

namespace veltra::fit::weight_scale {

double power_of_four(std::span<const double> w, std::size_t n) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(w[i])) largest = std::max(largest, w[i]);
  }
  if (!(largest > 0.0)) return 1.0;
  // Shares w / max w lie in (0, 1]: their sum is at least 1 and at most n.
  double share_sum = 0.0;
  double log_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0) || !std::isfinite(w[i])) continue;
    const double share = w[i] / largest;
    share_sum += share;
    log_sum += share * std::log2(w[i]);
  }
  const double q = std::clamp(std::round(log_sum / share_sum / 2.0), -500.0, 500.0);
  return std::ldexp(1.0, 2 * static_cast<int>(q));
}

}  // namespace veltra::fit::weight_scale
