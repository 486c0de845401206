// Asymptotic expansions of the incomplete beta ratio: BASYM (both shapes large, x near the mean)
// and BGRAT (one large and one small shape).
#include <cmath>

#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"
#include "special/incomplete/internal.h"
#include "special/series.h"

namespace ostrel::special::incomplete {

using special::detail::kEps53;
using special::detail::kMinNormal;

Split basym(double a, double b, double lambda) {
  constexpr double e0 = 1.1283791670955126;  // 2/sqrt(pi)
  constexpr double e1 = 0.3535533905932738;  // 2^-1.5
  constexpr int kOrder = 20;
  // 1-based like the published recurrences: orders 1 .. kOrder + 1.
  double a0[kOrder + 2], b0[kOrder + 2], c[kOrder + 2], d[kOrder + 2];

  const double f = a * special::detail::rho(-lambda / a) + b * special::detail::rho(lambda / b);
  // The factor e^-f multiplies every term; where it would underflow it moves to the log scale.
  double t, log_scale, first;
  const double z0 = std::sqrt(f);
  if (f < 16.0) {
    t = std::exp(-f);
    log_scale = 0.0;
    first = std::erfc(z0);
  } else {
    t = 1.0;
    log_scale = -f;
    first = detail::erfc_scaled(z0);
  }
  const double amin = std::fmin(a, b);
  const double amax = std::fmax(a, b);
  const double h = amin / amax;
  const double r0 = 1.0 / (1.0 + h);
  const double r1 = (b - a) / amax;
  const double w0 = 1.0 / std::sqrt(amin * (1.0 + h));
  const double z = 0.5 * z0 / e1;
  const double z2 = 2.0 * f;

  a0[1] = (2.0 / 3.0) * r1;
  c[1] = -0.5 * a0[1];
  d[1] = -c[1];
  // The published loop keeps j0, j1 and the powers z^n apart from the powers w0^n that multiply
  // them, and z^n overflows for shapes beyond about 1e33. Here each is carried already multiplied
  // by its power of w0: J0 = w0^n j0, J1 = w0^(n+1) j1, Znm1 = w0^n znm1, Zn = w0^(n+1) zn, which
  // changes no term mathematically.
  double J0 = 0.443113462726379 * first;  // 0.5/e0
  double J1 = w0 * t * e1;
  double sum = J0 + d[1] * J1;
  double s = 1.0, hn = 1.0;
  const double w02 = w0 * w0;
  double Znm1 = w02 * t * z, Zn = w02 * w0 * t * z2;
  const double step = z2 * w02;
  const double h2 = h * h;
  for (int n = 2; n <= kOrder; n += 2) {
    hn *= h2;
    a0[n] = 2.0 * r0 * (1.0 + h * hn) / (n + 2.0);
    s += hn;
    a0[n + 1] = 2.0 * r1 * s / (n + 3.0);
    for (int i = n; i <= n + 1; ++i) {
      const double r = -0.5 * (i + 1.0);
      b0[1] = r * a0[1];
      for (int m = 2; m <= i; ++m) {
        double bsum = 0.0;
        for (int j = 1; j < m; ++j) bsum += (j * r - (m - j)) * a0[j] * b0[m - j];
        b0[m] = r * a0[m] + bsum / m;
      }
      c[i] = b0[i] / (i + 1.0);
      double dsum = 0.0;
      for (int j = 1; j < i; ++j) dsum += d[i - j] * c[j];
      d[i] = -(dsum + c[i]);
    }
    J0 = e1 * Znm1 + (n - 1.0) * w02 * J0;
    J1 = e1 * Zn + n * w02 * J1;
    Znm1 *= step;
    Zn *= step;
    const double t0 = d[n] * J0;
    const double t1 = d[n + 1] * J1;
    sum += t0 + t1;
    if (std::fabs(t0) + std::fabs(t1) <= 1e-15 * sum) break;
  }
  const double u = std::exp(-special::detail::bcorr(amin, amax));
  return {e0 * u * sum, log_scale};
}

BgratResult bgrat(double a, double b, double x, double y, double w_m, double w_s) {
  constexpr int kTerms = 30;
  double cs[kTerms + 1], ds[kTerms + 1];
  const double nu = a + 0.5 * (b - 1.0);
  const double lnx = y <= 0.375 ? std::log1p(-y) : std::log(x);
  const double z = -nu * lnx;
  if (!(z >= kMinNormal)) return {0, 0.0, 0.0};

  // r = z^b e^-z / Gamma(b) as a split value.
  const Split r = gamma_prefactor(true, b, z);
  // J = Q(b, z) / r
  double J;
  if (z >= 1.1) {
    J = detail::legendre_fraction(b, z, 211);
  } else {
    const TailParts g = gamma_pq(kPlain, b, z);
    const double v = split_value(g.mantissa, g.log_scale);
    const double q = g.flag == 1 ? v : 1.0 - v;
    J = std::exp(-r.s) * (q / r.m);
  }
  // u = r e^L with L = ln(Gamma(a + b)/Gamma(a)) - b ln nu, written around ALGDIV(b, a).
  const double hb = b / a;
  const double first = hb >= kMinNormal ? (a + b - 0.5) * std::log1p(hb) : b * ((b - 0.5) / a + 1.0);
  const double L = first - b - b * std::log1p((b - 1.0) / (2.0 * a)) - special::detail::ratio_series(hb, a);
  // l = w / u
  double l = 0.0;
  if (w_m > 0.0) {
    l = (w_m / r.m) * std::exp((w_s - r.s) - L);
    if (!std::isfinite(l)) l = std::exp(((w_s + (std::log(w_m) - std::log(r.m))) - r.s) - L);
  }
  const double v = 0.25 / (nu * nu);
  const double t2 = 0.25 * lnx * lnx;
  double sum = J, t = 1.0, cn = 1.0, m2 = 0.0;
  for (int n = 1; n <= kTerms; ++n) {
    const double bp2n = b + m2;
    J = v * (bp2n * (bp2n + 1.0) * J + (z + bp2n + 1.0) * t);
    m2 += 2.0;
    t *= t2;
    cn /= m2 * (m2 + 1.0);
    cs[n] = cn;
    double s = 0.0;
    for (int i = 1; i < n; ++i) s += (i * b - n) * cs[i] * ds[n - i];
    ds[n] = (b - 1.0) * cn + s / n;
    const double dj = ds[n] * J;
    sum += dj;
    if (sum <= 0.0) return {0, 0.0, 0.0};
    if (std::fabs(dj) <= kEps53 * (sum + l)) break;
  }
  const double eL = std::exp(L);
  if (std::isfinite(l)) return {1, (l + sum) * r.m * eL, r.s};
  // w is far larger than u: add u sum to w on the larger of the two scales.
  const double S = sum * r.m * eL;
  if (w_s >= r.s) return {1, w_m + S * std::exp(r.s - w_s), w_s};
  return {1, S + w_m * std::exp(w_s - r.s), r.s};
}

}  // namespace ostrel::special::incomplete
