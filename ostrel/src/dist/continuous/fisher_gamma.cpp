// Fisher F through the incomplete beta ratio and Gamma through the incomplete gamma ratio, with
// closed-form leading terms in the far tails.
#include <cmath>
#include <limits>

#include "ostrel/dist/continuous.h"
#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"

namespace ostrel::dist::continuous {

namespace inc = special::incomplete;
namespace el = special::elementary;

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kFarTailLn = -39.1439472061882;  // ln(1e-17)
constexpr double kInf = std::numeric_limits<double>::infinity();

// The beta arguments of F at x: xd = d1 x/(d2 + d1 x) and yd = d2/(d2 + d1 x).
struct BetaArgs {
  double xd;
  double yd;
};

BetaArgs beta_args(double d1, double d2, double x) {
  const double t = x * d1;
  const double c = d2 + t;
  if (std::isfinite(c) || c == -kInf) {
    // A subnormal product d1 x is formed at a 2^256 scale so that it keeps its digits.
    const double xd = t >= kMinNormal ? t / c : ((x * 1.157920892373162e+77) * d1 / c) * 8.636168555094445e-78;
    return {xd, d2 / c};
  }
  const double r = d2 / x;
  if (std::isfinite(d1 + r) || std::isnan(x)) return {d1 / (d1 + r), r / (d1 + r)};
  // Both d1 and d2/x near the largest double: the sum overflows and would leave xd and yd both
  // 0 (and ln_sf and ln_cdf each deferring to the other). Work with the ratio rho = d2/(d1 x).
  const double rho = (d2 / d1) / x;
  if (std::isinf(rho)) return {(d1 / d2) * x, 1.0};
  return {1.0 / (1.0 + rho), rho / (1.0 + rho)};
}

// ln(p B(p, q)) for the far-tail leading term z^p/(p B(p, q)); below p = 1 by
// ln Gamma(1 + p) + ln(Gamma(q)/Gamma(p + q)), the latter by upward recurrence to q >= 8.
double ln_p_beta(double p, double q) {
  if (p >= 1.0) return std::log(p) + el::lbeta(p, q);
  double k = 0.0;
  double qq = q;
  for (; qq < 8.0; qq += 1.0) k += std::log1p(p / qq);
  return el::ln_gamma_1p(p) + k + el::algdiv(p, qq);
}

}  // namespace

CdfSf FisherF::cdf_sf(double x) const {
  if (std::isnan(x)) return {x, x};
  if (x <= 0.0) return {0.0, 1.0};
  const BetaArgs r = beta_args(d1, d2, x);
  if (r.xd < kMinNormal) {
    const double L = ln_cdf(x);
    return {std::exp(L), -std::expm1(L)};
  }
  if (r.yd < kMinNormal) {
    const double L = ln_sf(x);
    return {-std::expm1(L), std::exp(L)};
  }
  if (r.yd < 1e-8) {
    const inc::TailParts p = inc::betai_kernel(0, 0.5 * d2, 0.5 * d1, r.yd, r.xd);
    const double v = inc::split_value(p.mantissa, p.log_scale);
    if (p.flag == 0) return {1.0 - v, v};
    return {v, 1.0 - v};
  }
  const inc::TailParts p = inc::betai_kernel(0, 0.5 * d1, 0.5 * d2, r.xd, r.yd);
  const double v = inc::split_value(p.mantissa, p.log_scale);
  if (p.flag == 0) return {v, 1.0 - v};
  return {1.0 - v, v};
}

double FisherF::ln_sf(double x) const {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 0.0;
  const double a = 0.5 * d1, b = 0.5 * d2;
  const BetaArgs r = beta_args(d1, d2, x);
  if (r.xd < kMinNormal) return ln_1m_exp(ln_cdf(x));
  // Far tail: sf ~ yd^b / (b B(a, b)).
  if (r.yd < kMinNormal || (a + (b + 1.0)) * r.yd <= 1.000000001e-17) {
    const double P = std::log(d2) - std::log(d1) - std::log(x);
    if (P + std::log(a + b + 1.0) <= kFarTailLn) return b * P - ln_p_beta(b, a);
  }
  if (r.xd < 1e-8) return ln_betai_complement(a, b, r.xd, r.yd);
  if (r.yd <= 0.0) return -kInf;
  const inc::TailParts p = inc::betai_kernel(1, b, a, r.yd, r.xd);
  return inc::ln_from_parts(1u - p.flag, p.mantissa, p.log_scale);
}

double FisherF::ln_cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return -kInf;
  const double a = 0.5 * d1, b = 0.5 * d2;
  const BetaArgs r = beta_args(d1, d2, x);
  if (r.yd < kMinNormal) return ln_1m_exp(ln_sf(x));
  // Far tail: cdf ~ xd^a / (a B(a, b)).
  bool far = true;
  double L;
  if (r.xd >= kMinNormal) {
    far = (a + 1.0 + b) * r.xd <= 1.000000001e-17;
    L = std::log(r.xd);
  } else {
    L = (std::log(d1) + std::log(x)) - std::log(d2);
  }
  if (far && L + std::log(a + 1.0 + b) <= kFarTailLn) return a * L - ln_p_beta(a, b);
  if (r.yd < 1e-8) return ln_betai_complement(b, a, r.yd, r.xd);
  if (r.xd <= 0.0) return -kInf;
  const inc::TailParts p = inc::betai_kernel(1, a, b, r.xd, r.yd);
  return inc::ln_from_parts(1u - p.flag, p.mantissa, p.log_scale);
}

double Gamma::ln_cdf(double x) const {
  const double f = x * rate;
  const double d = f >= kMinNormal ? std::log(f) : std::log(rate) + std::log(x);
  if (d < kFarTailLn) {
    // P ~ f^shape / Gamma(shape + 1)
    return d * shape - (shape <= 1.25 ? el::ln_gamma_1p(shape) : el::lgamma(shape + 1.0));
  }
  if (f <= 0.0 || shape <= 0.0) return -kInf;
  const inc::TailParts p = inc::gamma_pq(inc::kLnP, shape, f);
  return inc::ln_from_parts(1u - p.flag, p.mantissa, p.log_scale);
}

double Gamma::sf(double x) const {
  if (x <= 0.0) return 1.0;
  if (x * rate < kMinNormal) return -std::expm1(ln_cdf(x));
  if (shape <= 0.0) return 1.0;
  const inc::TailParts p = inc::gamma_pq(inc::kPlain, shape, x * rate);
  const double v = inc::split_value(p.mantissa, p.log_scale);
  return p.flag == 1 ? v : 1.0 - v;
}

}  // namespace ostrel::dist::continuous
