// Normal and gamma variates on a Philox stream, one 32-bit word per uniform.
#include <cmath>
#include <limits>

#include "ostrel/dist/continuous.h"
#include "ostrel/special/inverse.h"

namespace ostrel::dist::continuous {

namespace {

// u = (w + 0.5) 2^-32, strictly inside (0, 1): never 0 or 1, so that the quantile and the
// logarithms below stay finite.
double uniform(random::Philox4x32& stream) {
  return (static_cast<double>(stream.next_u32()) + 0.5) * 2.3283064365386963e-10;
}

// Phi^-1(u)
double standard_normal(random::Philox4x32& stream) {
  const double u = uniform(stream);
  return -1.4142135623730951 * special::inverse::erfc_inv(u + u);
}

}  // namespace

double Normal::sample(random::Philox4x32& stream) const { return mean + sd * standard_normal(stream); }

double gamma_draw(random::Philox4x32& stream, double shape) {
  if (!(shape >= 0.0) || std::isinf(shape)) return std::numeric_limits<double>::quiet_NaN();
  if (shape < 1.0) {
    // Boost: Gamma(s) = Gamma(s + 1) U^(1/s); the uniform is drawn first.
    const double u = uniform(stream);
    const double g = gamma_draw(stream, shape + 1.0);
    return std::exp(std::log(u) / shape) * g;
  }
  // Marsaglia and Tsang: d (1 + c z)^3 for a standard normal z, with a squeeze and the exact
  // log acceptance test.
  const double d = shape + -0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = standard_normal(stream);
    double v = 1.0 + c * z;
    if (v <= 0.0) continue;
    v = v * v * v;
    const double u = uniform(stream);
    const double z2 = z * z;
    if (u < 1.0 + (z2 * -0.0331) * z2) return d * v;
    if (std::log(u) < 0.5 * z2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

}  // namespace ostrel::dist::continuous
