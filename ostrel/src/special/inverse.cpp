#include "ostrel/special/inverse.h"

#include <cmath>
#include <limits>

namespace ostrel::special::inverse {

namespace {

// Acklam's lower-region rational function C(q)/D(q), q = sqrt(-2 ln p).
double acklam_lower(double q) {
  const double num =
      ((((-0.007784894002430293 * q - 0.3223964580411365) * q - 2.400758277161838) * q -
        2.549732539343734) * q + 4.374664141464968) * q + 2.938163982698783;
  const double den =
      (((0.007784695709041462 * q + 0.3224671290700398) * q + 2.445134137142996) * q +
       3.754408661907416) * q + 1.0;
  return num / den;
}

// One Halley step for Phi(x) = p given e = Phi(x) - p.
double halley(double x, double e) {
  const double u = std::sqrt(6.283185307179586) * e * std::exp(0.5 * x * x);
  return x - u / (1.0 + 0.5 * x * u);
}

}  // namespace

double norm_ppf_lower(double p) {
  const double x = acklam_lower(std::sqrt(-2.0 * std::log(p)));
  if (!std::isfinite(x)) return x;
  return halley(x, 0.5 * std::erfc(-x / 1.4142135623730951) - p);
}

double erfc_inv(double y) {
  constexpr double kSqrt2 = 1.4142135623730951;
  if (y > 0.0 && y < 4.450147717014403e-308) {
    // p = y/2 would be subnormal, where Phi(x) - p has no digits left: refine in log space on
    // ln Phi(x) ~ -x^2/2 - ln(-x) - ln sqrt(2 pi) + ln S, S the Mills-ratio series.
    const double L = std::log(y) - 0.6931471805599453;  // ln p
    const double x0 = acklam_lower(std::sqrt(-2.0 * L));
    const double J = 1.0 / (x0 * x0);
    const double S =
        1.0 - J * (1.0 - J * (3.0 - J * (15.0 - J * (105.0 - J * (945.0 - J * (10395.0 - J * 135135.0))))));
    const double ln_phi = -0.5 * x0 * x0 - std::log(-x0) - 0.9189385332046728 + std::log(S);
    const double x1 = x0 + S * (ln_phi - L) / x0;
    return x1 / -kSqrt2;
  }
  const double p = 0.5 * y;
  double x;
  if (p <= 0.0) return std::numeric_limits<double>::infinity();
  if (p >= 1.0) return -std::numeric_limits<double>::infinity();
  if (p < 0.02425) {
    x = norm_ppf_lower(p);
  } else if (p > 0.97575 || std::isnan(p)) {
    x = -norm_ppf_lower(1.0 - p);
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    const double num =
        (((((-39.69683028665376 * r + 220.9460984245205) * r - 275.9285104469687) * r +
           138.3577518672690) * r - 30.66479806614716) * r + 2.506628277459239) * q;
    const double den =
        ((((-54.47609879822406 * r + 161.5858368580409) * r - 155.6989798598866) * r +
          66.80131188771972) * r - 13.28068155288572) * r + 1.0;
    x = num / den;
    // Phi(x) - p = erf(x/sqrt 2)/2 - q, without the cancellation of Phi(x) - p near 0.5.
    x = halley(x, 0.5 * std::erf(x / kSqrt2) - q);
  }
  return x / -kSqrt2;
}

}  // namespace ostrel::special::inverse
