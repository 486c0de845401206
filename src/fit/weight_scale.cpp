#include "fit/weight_scale.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace veltra::fit::weight_scale {

namespace {

// floor(log2 v) for a positive finite v, from the exponent bits of a normal number: no library
// call per row. The mean needs no more than the exponent (q is rounded anyway, and any power of
// four is exact).
int exponent_of(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  return biased != 0 ? biased - 1023 : std::ilogb(v);
}

}  // namespace

double power_of_four(std::span<const double> w, std::size_t n) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(w[i])) largest = std::max(largest, w[i]);
  }
  if (!(largest > 0.0)) return 1.0;
  // Shares w / max w lie in (0, 1]: their sum is at least 1 and at most n. log2 w lies within
  // [e, e + 1) for its exponent e: the mean takes e + 1/2.
  // 1 / max w overflows for a subnormal largest weight: then the shares are divided out.
  const double inverse = 1.0 / largest;
  const bool finite_inverse = std::isfinite(inverse);
  double share_sum = 0.0;
  double log_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0) || !std::isfinite(w[i])) continue;
    const double share = finite_inverse ? w[i] * inverse : w[i] / largest;
    share_sum += share;
    log_sum += share * (static_cast<double>(exponent_of(w[i])) + 0.5);
  }
  const double q = std::clamp(std::round(log_sum / share_sum / 2.0), -500.0, 500.0);
  return std::ldexp(1.0, 2 * static_cast<int>(q));
}

}  // namespace veltra::fit::weight_scale
