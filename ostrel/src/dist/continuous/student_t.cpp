// Student t: tail probabilities through I_x(nu/2, 1/2) and the quantile by safeguarded Newton.
#include <cmath>
#include <limits>

#include "ostrel/dist/continuous.h"
#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"
#include "ostrel/special/inverse.h"

namespace ostrel::dist::continuous {

namespace inc = special::incomplete;
namespace el = special::elementary;

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kMinSubnormal = 4.9406564584124654e-324;  // 2^-1074
constexpr double kInf = std::numeric_limits<double>::infinity();
// ln(1e-17): below it the series of I_x(a, b) has reached its first term.
constexpr double kFarTailLn = -39.1439472061882;

}  // namespace

double StudentT::log_density_with(double nu, double c, double t) {
  const double r = -0.5 * (nu + 1.0);
  const double q = t * (t / nu);
  if (std::isfinite(q)) return c + r * std::log1p(q);
  return c + r * (2.0 * std::log(std::fabs(t)) - std::log(nu));
}

std::optional<double> StudentT::far_tail_ln(double nu, double t, double x) {
  const double a = 0.5 * nu;
  if (x >= kMinNormal && x * (a + 1.5) > 1.000000001e-17) return std::nullopt;
  const double ell = std::log(nu) - 2.0 * std::log(std::fabs(t));  // ln x for large |t|
  if (ell + std::log(a + 1.5) > kFarTailLn) return std::nullopt;
  // K = ln a + ln B(a, 1/2); below a = 1 by ln Gamma(1 + a) plus ln(Gamma(1/2)/Gamma(a + 1/2)),
  // the latter by upward recurrence to 8.5.
  double K;
  if (a >= 1.0) {
    K = std::log(a) + el::lbeta(a, 0.5);
  } else {
    K = el::ln_gamma_1p(a);
    for (int k = 0; k < 8; ++k) K += std::log1p(a / (k + 0.5));
    K += el::algdiv(a, 8.5);
  }
  return a * ell - K - kLn2;
}

Halves StudentT::halves(double nu, double t) {
  const double t2 = t * t;
  const double x = nu / (nu + t2);
  if (x < kMinNormal) {
    if (const auto v = far_tail_ln(nu, t, x)) {
      const double tail = std::exp(*v);
      return {0.5 - tail, tail};
    }
    if (x == 0.0) return {0.5, 0.0};
  }
  const inc::TailParts r = inc::betai_kernel(0, 0.5 * nu, 0.5, x, t2 / (nu + t2));
  const double v = 0.5 * inc::split_value(r.mantissa, r.log_scale);
  if (r.flag == 0) return {0.5 - v, v};
  return {v, 0.5 - v};
}

double StudentT::sf(double x) const {
  if (std::isnan(x)) return x;
  if (x == kInf) return 0.0;
  if (x == -kInf) return 1.0;
  const Halves h = halves(df, x);
  return x >= 0.0 ? h.tail : h.central + 0.5;
}

namespace {

// The equation of the quantile and its Newton step in ln t. For p <= 0.25 it is
// ln P(T > t) - ln p (positive below the root); above, ln P(0 < T < t) - ln(0.5 - p)
// (negative below the root), so that each side works on the smaller of the two masses.
class TailEquation {
 public:
  TailEquation(double nu, double p)
      : nu_(nu), upper_(p <= 0.25), target_(upper_ ? std::log(p) : std::log(0.5 - p)),
        c_(-0.5 * std::log(nu) - el::lbeta(0.5, 0.5 * nu)) {}

  struct Value {
    double g;     // equation value
    double ln_s;  // logarithm of the mass it compares
  };

  Value at(double t) const {
    double ln_s;
    if (upper_) {
      const double t2 = t * t;
      const double x = nu_ / (nu_ + t2);
      const double y = t2 / (nu_ + t2);
      if (const auto v = StudentT::far_tail_ln(nu_, t, x)) {
        ln_s = *v;
      } else if (x <= 0.0) {
        ln_s = -kInf;
      } else if (y <= 0.0) {
        ln_s = -kLn2;
      } else {
        const inc::TailParts r = inc::betai_kernel(1, 0.5 * nu_, 0.5, x, y);
        ln_s = inc::ln_from_parts(1u - r.flag, r.mantissa, r.log_scale) - kLn2;
      }
    } else {
      ln_s = std::log(StudentT::halves(nu_, t).central);
    }
    return {ln_s - target_, ln_s};
  }

  // True when g says that t lies below the root.
  bool below_root(double g) const { return upper_ ? g > 0.0 : g < 0.0; }

  double newton(double t, const Value& v) const {
    const double ln_f = StudentT::log_density_with(nu_, c_, t);
    const double scale = std::exp((v.ln_s - ln_f) - std::log(t));
    return upper_ ? t * std::exp(v.g * scale) : t * std::exp(-v.g * scale);
  }

 private:
  double nu_;
  bool upper_;
  double target_;
  double c_;
};

double start_value(double nu, double p, bool& done) {
  constexpr double kSqrt2 = 1.4142135623730951;
  done = false;
  if (nu > 200.0) {
    // Cornish-Fisher-type expansion in the upper normal quantile -z.
    const double z = -kSqrt2 * special::inverse::erfc_inv(2.0 * p);
    const double z2 = z * z;
    const double t0 = ((z2 + 1.0) * z / (-4.0 * nu) - z) +
                      ((5.0 * z2 * z2 + 16.0 * z2 + 3.0) * z) / (-96.0 * nu * nu);
    const double next =
        std::fabs((3.0 * z2 * z2 * z2 + 19.0 * z2 * z2 + 17.0 * z2 - 15.0) * z / -384.0) /
        (nu * nu * nu);
    if (next <= std::fabs(t0) * 2.220446049250313e-16) done = true;
    return t0;
  }
  if (std::fabs(nu - 1.0) < 1e-9) return 1.0 / std::tan(3.141592653589793 * p);  // Cauchy
  if (std::fabs(nu - 2.0) < 1e-9) return std::sqrt(2.0 / (4.0 * p * (1.0 - p)) - 2.0);
  return kSqrt2 * special::inverse::erfc_inv(2.0 * p);
}

}  // namespace

double StudentT::solve_tail(double nu, double p) {
  if (p == 0.5) return 0.0;
  bool done;
  double t = start_value(nu, p, done);
  if (done) return t;
  if (!(t > 0.0 && t <= kMaxDouble)) t = 1.0;
  const TailEquation eq(nu, p);

  double lo = 0.0, hi = kInf;
  double g_lo = std::numeric_limits<double>::quiet_NaN(), g_hi = g_lo;
  double rel_prev1 = kInf, rel_prev2 = kInf;  // relative changes of the last accepted steps
  double t_new = t;
  for (int iter = 0; iter < 200; ++iter) {
    const TailEquation::Value v = eq.at(t);
    const double g = v.g;
    if (g == 0.0) return t;
    const bool below = eq.below_root(g);
    if (!std::isnan(g)) {
      if (below) {
        lo = t;
        g_lo = g;
      } else {
        hi = t;
        g_hi = g;
      }
    }
    t_new = eq.newton(t, v);
    const double rel = std::fabs(t_new - t) / t;

    if (rel <= 1e-14) {
      if (std::fabs(g) <= 1e-8) return (lo <= t_new && t_new <= hi) ? t_new : t;
      if (std::isfinite(g)) {
        // Newton stalls with a residual: look at the neighbouring double toward the root.
        const double tn = std::nextafter(t, below ? kInf : 0.0);
        if (tn > 0.0) {
          const double gn = eq.at(tn).g;
          if (!std::isnan(gn) && ((gn < 0.0) != (g < 0.0)))
            return std::fabs(gn) < std::fabs(g) ? tn : t;
        }
      }
    }

    const bool closed = lo > 0.0 && hi != kInf;
    if (!(lo < t_new && t_new < hi) || t_new == t || (closed && rel > 0.5 * rel_prev2)) {
      // Bracketing step: expand geometrically while a side is open, bisect (arithmetically or
      // geometrically) once both are known.
      if (hi == kInf) {
        if (lo == kMaxDouble) return kInf;
        t_new = lo < 1.0 ? 1.0 : std::fmin(lo * std::fmax(lo, 2.0), kMaxDouble);
      } else if (lo == 0.0) {
        if (hi == kMinSubnormal) return 0.0;
        t_new = hi > 1.0 ? 1.0 : std::fmax(hi * std::fmin(hi, 0.5), kMinSubnormal);
      } else {
        t_new = hi < 2.0 * lo ? lo + (hi - lo) / 2.0 : std::sqrt(lo) * std::sqrt(hi);
      }
    }
    if (std::isnan(g) && t_new == t && !closed) return std::numeric_limits<double>::quiet_NaN();
    if (closed && !(lo < t_new && t_new < hi)) return std::fabs(g_hi) < std::fabs(g_lo) ? hi : lo;
    rel_prev2 = rel_prev1;
    rel_prev1 = std::fabs(t_new - t) / t;
    t = t_new;
  }
  return t_new;
}

}  // namespace ostrel::dist::continuous
