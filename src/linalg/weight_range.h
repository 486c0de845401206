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
inline WeightRange weight_range(std::span<const double> w) {
  WeightRange r;
  for (const double v : w) {
    if (!(v > 0.0) || !std::isfinite(v)) continue;
    r.largest = std::max(r.largest, v);
    r.least = std::min(r.least, v);
  }
  return r;
}

}  // namespace veltra::linalg
