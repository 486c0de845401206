/*
 * One pass over the rows keeps each level's running total beside its accumulated rounding error;
 * the largest net error in magnitude is returned.
 */
#include "fit/level_sums.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace veltra::fit::level_sums {

double weight_lost(std::span<const double> w, std::span<const std::uint32_t> codes,
                   std::size_t levels) {
  std::vector<double> sum(levels, 0.0);
  std::vector<double> carried(levels, 0.0);  // the running sum's rounding errors, exactly
  const std::size_t n = std::min(w.size(), codes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double v = w[i];
    const std::uint32_t l = codes[i];
    // The negated comparison also skips NaN; an infinite weight would turn the error terms into
    // NaN.
    if (l >= levels || !(v > 0.0) || !std::isfinite(v)) continue;
    // Knuth's two-sum: s + e == sum + v exactly.
    const double s = sum[l] + v;
    const double b = s - sum[l];
    // With sum 1e18 and v = 1, s stays 1e18, b is 0 and e is 1.
    const double e = (sum[l] - (s - b)) + (v - b);
    sum[l] = s;
    carried[l] += e;
  }
  double lost = 0.0;
  for (double e : carried) lost = std::max(lost, std::fabs(e));
  return lost;
}

}  // namespace veltra::fit::level_sums
