// veltra::linalg::weight_range: the largest and the least of the positive finite weights, the
// one scan behind every test of how far apart prior weights lie. The tests compare the largest
// with a power of two times the least, which rounds nothing: a ratio formed by division can round
// a spread just above 2^52 to exactly 2^52.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace veltra::linalg {

struct WeightRange {
  double largest = 0.0;
  double least = std::numeric_limits<double>::infinity();

  // The largest is more than `factor` times the least (false when no weight is positive).
  bool wider_than(double factor) const { return largest > factor * least; }
  // The largest over the least; 1 when no weight is positive and finite.
  double spread() const { return largest > 0.0 ? largest / least : 1.0; }
};

// Non-positive and non-finite weights (rows left out, bad input the caller reports) are skipped.
// Four running extremes side by side and no branch per weight: the scan runs on every weighted
// fit, several times, over up to millions of rows.
inline WeightRange weight_range(std::span<const double> w) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double largest[4] = {0.0, 0.0, 0.0, 0.0};
  double least[4] = {kInf, kInf, kInf, kInf};
  const std::size_t n = w.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double v = w[i + k];
      const bool ok = v > 0.0 && v < kInf;  // false for NaN too
      largest[k] = ok && v > largest[k] ? v : largest[k];
      least[k] = ok && v < least[k] ? v : least[k];
    }
  }
  for (; i < n; ++i) {
    const double v = w[i];
    const bool ok = v > 0.0 && v < kInf;
    largest[0] = ok && v > largest[0] ? v : largest[0];
    least[0] = ok && v < least[0] ? v : least[0];
  }
  WeightRange r;
  r.largest = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
  r.least = std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
  return r;
}

}  // namespace veltra::linalg
