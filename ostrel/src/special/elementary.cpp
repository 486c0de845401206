#include "ostrel/special/elementary.h"

#include <cmath>
#include <limits>

#include "special/series.h"

namespace ostrel::special::elementary {

using detail::kMinNormal;

double ln_gamma_1p(double x) {
  if (x < 0.7) return -std::log1p(x * detail::rgamma_poly(x));
  // ln Gamma(1 + x) = ln x + ln Gamma(1 + y) with y = x - 1
  const double y = x - 1.0;
  return std::log1p(y) - std::log1p(y * detail::rgamma_poly(y));
}

namespace {

// sin(pi x) with the argument reduced exactly modulo 2 first, so that the result keeps its
// relative accuracy near the zeros at the integers (pi x itself would carry an absolute error
// of an ulp of pi x there).
double sin_pi(double x) {
  double r = std::fmod(x, 2.0);  // exact
  if (r > 1.0) r -= 2.0;
  if (r < -1.0) r += 2.0;        // r in [-1, 1], exact
  if (r > 0.5) r = 1.0 - r;      // sin(pi r) = sin(pi (1 - r)); exact by Sterbenz
  if (r < -0.5) r = -1.0 - r;
  return std::sin(3.141592653589793 * r);
}

}  // namespace

double lgamma(double x) {
  if (x < 0.0) {
    // Reflection: Gamma(x) Gamma(1 - x) = pi / sin(pi x). The logarithm of a negative quotient
    // is NaN, which is the answer wherever Gamma(x) < 0; the integers are poles.
    if (x == std::floor(x)) return std::numeric_limits<double>::infinity();
    return std::log(3.141592653589793 / sin_pi(x)) - lgamma(1.0 - x);
  }
  if (x <= 0.8) return ln_gamma_1p(x) - std::log(x);
  if (x <= 2.25) return ln_gamma_1p(x - 1.0);
  if (x < 10.0) {
    double t = x;
    double w = 1.0;
    while (t >= 2.25) {
      t -= 1.0;
      w *= t;
    }
    return ln_gamma_1p(t - 1.0) + std::log(w);
  }
  // Stirling's formula; 0.4189385332046728 = 0.5 ln(2 pi) - 0.5.
  return (x - 0.5) * (std::log(x) - 1.0) + 0.4189385332046728 + detail::stirling_delta(x);
}

double algdiv(double a, double b) {
  const double h = a / b;
  // u = (a + b - 0.5) ln(1 + a/b); its first-order form keeps a subnormal h from underflowing.
  const double u = h >= kMinNormal ? (a + b - 0.5) * std::log1p(h) : a * ((a - 0.5) / b + 1.0);
  const double v = a * (std::log(b) - 1.0);
  const double w = detail::ratio_series(h, b);
  // Subtract the larger of u and v last.
  return u <= v ? (w - u) - v : (w - v) - u;
}

double lbeta(double a, double b) {
  const double a0 = std::fmin(a, b);
  const double b0 = std::fmax(a, b);
  if (a0 < 8.0) {
    if (b0 >= 8.0) return lgamma(a0) + algdiv(a0, b0);
    return (lgamma(a0) + lgamma(b0)) - lgamma(a + b);
  }
  // Both large: the saddle-point form of BETALN.
  const double h = a0 / b0;
  const double c = h / (1.0 + h);
  const double u = -(a0 - 0.5) * std::log(c);
  const double v = b0 * std::log1p(h);
  const double e = detail::bcorr(a0, b0) - 0.5 * std::log(b0) + 0.9189385332046728;  // ln sqrt(2 pi)
  return u <= v ? (e - u) - v : (e - v) - u;
}

}  // namespace ostrel::special::elementary
