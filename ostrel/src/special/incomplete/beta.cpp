// The incomplete beta ratio dispatcher (after TOMS 708's BRATIO) with its small-shape routes and
// the rescaling of subnormal shapes and arguments.
//
// Differences from BRATIO: the power series BPSER (for x), APSER and FPSER are covered by the
// continued fraction; with both shapes above 1 every case outside the BASYM region goes to the
// continued fraction; the fraction is oriented by x against (a + 1)/(a + b + 2); subnormal shapes
// and arguments are rescaled into the normal range.
#include <cmath>

#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"
#include "special/series.h"

namespace ostrel::special::incomplete {

using special::detail::kEps53;
using special::detail::kEps55;
using special::detail::kMinNormal;
using special::detail::two_sum;

namespace {

struct Routed {
  bool computed;
  Split value;
};

// 1 - I_(x0)(a0, b0) = I_(y0)(b0, a0) for min(a0, b0) <= 1 and x0 <= 0.5, by BPSER for y0 or by
// BUP followed by BGRAT; declines where BRATIO would use FPSER, APSER or BPSER for x0.
Routed small_shape_upper(double a0, double b0, double x0, double y0) {
  enum class Route { kSeries, kBupBgrat, kBgrat };
  constexpr Routed kDeclined{false, {0.0, 0.0}};
  if (b0 < 1e-15 * std::fmin(a0, 1.0)) return kDeclined;
  Route route;
  if (std::fmax(a0, b0) <= 1.0) {
    if (a0 >= std::fmin(0.2, b0)) return kDeclined;
    if (std::pow(x0, a0) <= 0.9) return kDeclined;
    route = x0 >= 0.3 ? Route::kSeries : Route::kBupBgrat;
  } else {
    if (b0 <= 1.0) return kDeclined;
    if (x0 < 0.1 && std::pow(x0 * b0, a0) <= 0.7) return kDeclined;
    if (x0 >= 0.29) {
      route = Route::kSeries;
    } else {
      route = b0 > 15.0 ? Route::kBgrat : Route::kBupBgrat;
    }
  }

  if (route == Route::kSeries) {
    // BPSER for I_(y0)(b0, a0): y0^b0 / (b0 B) (1 + b0 sum c_n y0^n / (b0 + n)),
    // c_n = prod_(j<=n) (1 - a0/j); brcomp carries the extra factor x0^a0.
    const Split pre = brcomp(1, b0, a0, y0, x0, 0.0);
    double c = 1.0, sum = 0.0;
    for (double n = 1.0;; n += 1.0) {
      c *= (1.0 - a0 / n) * y0;
      const double term = c / (b0 + n);
      sum += term;
      if (!(b0 * term > kEps55)) break;  // small enough, or NaN
    }
    return {true, {pre.m * (1.0 + b0 * sum) / (b0 * std::pow(x0, a0)), pre.s}};
  }
  if (route == Route::kBgrat) {
    const BgratResult g = bgrat(b0, a0, y0, x0, 0.0, 0.0);
    return {g.status == 1, {g.mantissa, g.log_scale}};
  }
  // BUP: I_(y0)(b0, a0) - I_(y0)(b0 + 20, a0) = brcomp / b0 * sum_(l<20) d_l; the index of the
  // largest term is 0 because a0 <= 1. BGRAT adds the rest.
  const Split pre = brcomp(1, b0, a0, y0, x0, 0.0);
  double d = 1.0, w = 1.0;
  for (int l = 0; l <= 18; ++l) {
    d = ((a0 + b0 + l) / (b0 + 1.0 + l)) * y0 * d;
    w += d;
    if (d <= kEps53 * w) break;
  }
  const BgratResult g = bgrat(b0 + 20.0, a0, y0, x0, pre.m * w / b0, pre.s);
  return {g.status == 1, {g.mantissa, g.log_scale}};
}

// The complement of a kernel result as a split value.
Split complement_of(const TailParts& t) {
  if (t.flag == 1) return {t.mantissa, t.log_scale};
  return {1.0 - split_value(t.mantissa, t.log_scale), 0.0};
}

// E(u) = sum_(k>=1) (-1)^(k-1) u^k / (k k!) = integral_0^u (1 - e^-s)/s ds.
double ein(double u) {
  double term = u;  // (-1)^(k-1) u^k / k!
  double sum = 0.0;
  for (int k = 1; k < 200; ++k) {
    if (k > 1) term *= -u / k;
    const double add = term / k;
    if (std::fabs(add) <= kEps53 * std::fabs(sum)) break;
    sum += add;
  }
  return sum;
}

TailParts subnormal_shape(int log_flag, double a, double b, double x, double y) {
  if (a < kMinNormal && b < kMinNormal) {
    // Both vanishing: I_x(a, b) = b/(a + b) to double precision.
    const double s = a + b;
    if (b <= a) return {b / s, 0.0, 0};
    return {a / s, 0.0, 1};
  }
  if (b < kMinNormal) {
    // I_x(a, b) = 1 - I_y(b, a)
    TailParts r = subnormal_shape(log_flag, b, a, y, x);
    r.flag = r.flag == 1 ? 0 : 1;
    return r;
  }
  // a subnormal: the complement is proportional to a, so it is computed at a' = a 2^900 and
  // scaled back.
  const double ap = a * 8.452712498170644e+270;  // 2^900
  double m, s;
  if (x == 0.0) {
    // I_0(a, b) = 0: the complement is 1 (the integral from x to x' below would be infinite).
    return {1.0, 0.0, 1};
  }
  if (x < kMinNormal) {
    const double xp = 2.2250738585072014e-308;  // 2^-1022
    const Split c = complement_of(betai_kernel(log_flag, ap, b, xp, 1.0));
    const double v = ((ap + b) / (a + b)) * split_value(c.m, c.s);
    // integral of t^(a-1) (1 - t)^(b-1) / B(a, b) from x to x', with (1 - t)^(b-1) ~ e^-(b-1)t
    const double ln_ratio = -std::log(std::ldexp(x, 1022));
    const double e1 = ein((b - 1.0) * xp);
    const double e2 = ein((b - 1.0) * x);
    m = ap * (b / (a + b)) * (ln_ratio - (e1 - e2)) + v;
    s = 0.0;
  } else if (y < kMinNormal) {
    // The complement is y^b a/(a + b) to double precision.
    m = ap / (a + b);
    s = b * std::log(y);
  } else {
    const Split c = complement_of(betai_kernel(log_flag, ap, b, x, y));
    m = ((ap + b) / (a + b)) * c.m;
    s = c.s;
  }
  // Scale back by 2^-900: 900 ln 2 as a two-part constant, with the rounding errors carried into
  // the mantissa.
  constexpr double kHi = 623.8324625039508;
  constexpr double kLo = 2.0871421324616695e-14;
  double e1, e2;
  const double s1 = two_sum(s, -kHi, e1);
  const double s2 = two_sum(s1, -kLo, e2);
  if (std::fabs(s2) < 1024.0) m *= 1.0 + (e1 + e2 + std::fma(-900.0, special::detail::kLn2, kHi));
  const double value = split_value(m, s2);
  if (value >= kMinNormal) return {value, 0.0, 1};
  return {m, s2, 1};
}

}  // namespace

TailParts betai_kernel(int log_flag, double a, double b, double x, double y) {
  const double amin = std::fmin(a, b);
  if (amin > 0.0 && amin < kMinNormal) return subnormal_shape(log_flag, a, b, x, y);
  // lambda = a - (a + b) x with the product rounded once inside a fused multiply-add: for large
  // shapes the tails depend on lambda^2/a, and a separately rounded product (a + b) x would cost
  // digits there.
  const double lambda = y < x ? std::fma(a + b, y, -b) : std::fma(-(a + b), x, a);

  if (amin > 100.0 && std::fabs(lambda) <= 0.03 * amin) {
    if (lambda >= 0.0) {
      const Split r = basym(a, b, lambda);
      return {r.m, r.s, 0};
    }
    const Split r = basym(b, a, -lambda);
    return {r.m, r.s, 1};
  }

  const bool below_mean = lambda > 2.0 * x - 1.0;  // x < (a + 1)/(a + b + 2)
  if (!(amin > 1.0)) {
    const bool direct = x <= 0.5;
    const double a0 = direct ? a : b, b0 = direct ? b : a;
    const double x0 = direct ? x : y, y0 = direct ? y : x;
    const std::uint8_t upper_flag = direct ? 1 : 0;

    if (a0 <= 1.0 && x0 < kMinNormal) {
      // Subnormal (or zero) argument: start from x' = 2^-k, where the kernel is accurate, and
      // subtract the mass between x0 and x', x^a0 / (a0 B(a0, b0)) near 0.
      const double k = std::fmax(std::ceil(std::log2(b0)), 0.0) + 60.0;
      if (k <= 1022.0) {
        const int ki = static_cast<int>(k);
        const double xp = std::ldexp(1.0, -ki);
        const Split c = complement_of(betai_kernel(log_flag, a0, b0, xp, 1.0));
        const double cp = split_value(c.m, c.s);
        const double G = b0 < 8.0 ? rgamma_small(b0) / rgamma_sum(a0, b0)
                                  : std::exp(-elementary::algdiv(a0, b0));
        const double D = std::exp(a0 * std::log(xp)) * std::expm1(a0 * std::log(std::ldexp(x0, ki)));
        const double W = cp - (1.0 + a0 * special::detail::rgamma_poly(a0)) * D * G;
        if (W <= 0.5) return {W, 0.0, upper_flag};
      }
    }
    if (direct == below_mean || !(std::fabs(lambda) > 6.0)) {
      const Routed r = small_shape_upper(a0, b0, x0, y0);
      if (r.computed) return {r.value.m, r.value.s, upper_flag};
    }
  }

  if (below_mean) {
    const int careful = a >= 1.0 ? 1 - log_flag : 1;
    const Split r = bfrac(careful, a, b, x, y, lambda);
    return {r.m, r.s, 0};
  }
  const Split r = bfrac(1, b, a, y, x, -lambda);
  return {r.m, r.s, 1};
}

}  // namespace ostrel::special::incomplete
