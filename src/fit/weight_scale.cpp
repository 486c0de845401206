#include "fit/weight_scale.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/weight_range.h"

namespace veltra::fit::weight_scale {

namespace {

// floor(log2 v) + 1/2 for a positive finite v, from the exponent bits of a normal number: no
// library call per row (log2 v lies in [e, e + 1) for its exponent e).
double exponent_of(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  return static_cast<double>(biased != 0 ? biased - 1023 : std::ilogb(v)) + 0.5;
}

// The mean of log2 w (or of its exponent) over the weights that register beside the largest:
// positive, finite and at least 2^-52 of the largest (a row below that adds less than the
// rounding of the largest row's terms to every sum). NaN when no weight is positive and finite.
template <class Log>
double mean_log_of_registered(std::span<const double> w, std::size_t n, Log log) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(w[i])) largest = std::max(largest, w[i]);
  }
  if (!(largest > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  const double least = largest * 0x1p-52;
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0) || !(w[i] >= least) || !std::isfinite(w[i])) continue;
    sum += log(w[i]);
    ++used;
  }
  return sum / static_cast<double>(used);
}

}  // namespace

double power_of_four(std::span<const double> w, std::size_t n) {
  const double m = mean_log_of_registered(w, n, exponent_of);
  if (std::isnan(m)) return 1.0;
  const double q = std::clamp(std::round(m / 2.0), -500.0, 500.0);
  return std::ldexp(1.0, 2 * static_cast<int>(q));
}

double power_of_two(std::span<const double> w, std::size_t n) {
  const double m = mean_log_of_registered(w, n, [](double v) { return std::log2(v); });
  if (std::isnan(m)) return 1.0;
  return std::ldexp(1.0, static_cast<int>(std::clamp(std::round(m), -1000.0, 1000.0)));
}

double median_power_of_two(std::span<const double> w, std::size_t n, std::span<double> work) {
  // The median of the weights themselves, then its log: log2 keeps their order, so this is the
  // median of log2 w with one log instead of one a row.
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] > 0.0 && std::isfinite(w[i])) work[used++] = w[i];
  }
  if (used == 0) return 1.0;
  const auto mid = work.begin() + static_cast<std::ptrdiff_t>(used / 2);
  std::nth_element(work.begin(), mid, work.begin() + static_cast<std::ptrdiff_t>(used));
  return std::ldexp(1.0,
                    static_cast<int>(std::clamp(std::round(std::log2(*mid)), -1000.0, 1000.0)));
}

double theta_bound_factor(std::span<const double> w, std::size_t n, double scale, bool median) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(w[i])) largest = std::max(largest, w[i]);
  }
  if (!(largest > 0.0) || !(scale > 0.0)) return 1.0;
  // log2 v = e + log2 m, m = v 2^-e in [1, 2): a power of two moves e only.
  const auto split = [](double v, long long& e) {
    const int k = std::ilogb(v);
    e = k;
    return std::log2(std::ldexp(v, -k));
  };
  long long scale_exponent = 0;
  split(scale, scale_exponent);
  double offset = 0.0;  // log2(scale) - log2(centre)
  if (median) {
    std::vector<double> kept;
    for (std::size_t i = 0; i < n; ++i) {
      if (w[i] > 0.0 && std::isfinite(w[i])) kept.push_back(w[i]);
    }
    const auto mid = kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2);
    std::nth_element(kept.begin(), mid, kept.end());
    long long e = 0;
    const double f = split(*mid, e);
    offset = static_cast<double>(scale_exponent - e) - f;
  } else {
    const double least = largest * 0x1p-52;
    long long exponents = 0;
    double fractions = 0.0;
    long long used = 0;
    // The mantissas multiplied in runs of 512 (below 2^512), one log2 a run: no library call a
    // row, and the same runs of the same mantissas at every power of two.
    double product = 1.0;
    int run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = w[i];
      if (!(v > 0.0) || !(v >= least) || !std::isfinite(v)) continue;
      const auto bits = std::bit_cast<std::uint64_t>(v);
      const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
      if (biased != 0) {
        exponents += biased - 1023;
        product *= std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
      } else {
        long long e = 0;
        fractions += split(v, e);
        exponents += e;
      }
      ++used;
      if (++run == 512) {
        fractions += std::log2(product);
        product = 1.0;
        run = 0;
      }
    }
    fractions += std::log2(product);
    // mean = q + (r + fractions) / used with q = floor(exponents / used): q alone moves.
    long long q = exponents / used;
    if (q * used > exponents) --q;
    const long long r = exponents - q * used;
    offset = static_cast<double>(scale_exponent - q) -
             (static_cast<double>(r) + fractions) / static_cast<double>(used);
  }
  return std::exp2(0.5 * offset);
}

int largest_exponent(std::span<const double> w) {
  double largest = 0.0;
  for (double v : w) {
    if (std::isfinite(v)) largest = std::max(largest, v);
  }
  return largest > 0.0 ? std::clamp(std::ilogb(largest), -1022, 1022) : 0;
}

double spread(std::span<const double> w) { return linalg::weight_range(w).spread(); }

bool far_apart(std::span<const double> w) { return linalg::weight_range(w).wider_than(0x1p52); }

}  // namespace veltra::fit::weight_scale
