// The incomplete beta prefactor x^a y^b / B(a, b) (BRCOMP) and the continued fraction (BFRAC).
#include <cmath>

#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"
#include "ostrel/special/saddle.h"
#include "special/series.h"

namespace ostrel::special::incomplete {

using special::detail::kMinNormal;
using special::detail::two_sum;

namespace {

// Logarithms of x and y, treating the smaller of the two as exact. The other variable is
// replaced by 1 minus the exact one, and delta is that replacement's relative rounding error, so
// that z^p = z'^p (1 + delta)^p.
struct LogPair {
  double x, y;          // the variables used from here on
  double ln_x, ln_y;    // logarithms of the exact values
  double dx, dy;        // relative errors of x and y as used
};

LogPair log_pair(double x, double y) {
  LogPair r{x, y, 0.0, 0.0, 0.0, 0.0};
  if (x <= 0.375) {
    r.ln_x = std::log(x);
    r.ln_y = std::log1p(-x);
    r.y = 1.0 - x;
    r.dy = ((1.0 - r.y) - x) / r.y;
  } else if (y <= 0.375) {
    r.ln_y = std::log(y);
    r.ln_x = std::log1p(-y);
    r.x = 1.0 - y;
    r.dx = ((1.0 - r.x) - y) / r.x;
  } else {
    r.ln_x = std::log(x);
    r.ln_y = std::log(y);
  }
  return r;
}

Split plain_log_form(double a, double b, const LogPair& lp) {
  return {1.0, a * lp.ln_x + b * lp.ln_y - elementary::lbeta(a, b)};
}

}  // namespace

Split brcomp(int careful, double a, double b, double x, double y, double lambda) {
  if (std::fmin(a, b) >= 8.0) {
    // Saddle-point form around x0 = a/(a + b).
    const double x0 = a / (a + b);
    const double y0 = b / (a + b);
    const double u = saddle::rlog1_ratio(-lambda / a, x, x0);
    const double v = saddle::rlog1_ratio(lambda / b, y, y0);
    const double m = std::sqrt(b * x0 / special::detail::kTwoPi);
    return {m, -(a * u + b * v) - special::detail::bcorr(std::fmin(a, b), std::fmax(a, b))};
  }
  const LogPair lp = log_pair(x, y);
  if (careful == 0) return plain_log_form(a, b, lp);

  // Compensated form: mantissa M, base log scale L0 with compensation c, and two factors
  // zA^A and zB^B whose logarithms are A lA and B lB.
  double M, L0 = 0.0, c = 0.0;
  double A, B, zA, zB, lA, lB, dA, dB;
  if (std::fmax(a, b) < 8.0) {
    const double ra = rgamma_small(a);
    const double rb = rgamma_small(b);
    // 1/B(a, b) = Gamma(a + b) / (Gamma(a) Gamma(b)) without intermediate overflow.
    M = std::fmin(ra, rb) * (std::fmax(ra, rb) / rgamma_sum(a, b));
    A = a, zA = lp.x, lA = lp.ln_x, dA = lp.dx;
    B = b, zB = lp.y, lB = lp.ln_y, dB = lp.dy;
  } else {
    const bool a_small = a < b;
    A = a_small ? a : b;
    B = a_small ? b : a;
    zA = a_small ? lp.x : lp.y;
    zB = a_small ? lp.y : lp.x;
    dA = a_small ? lp.dx : lp.dy;
    dB = a_small ? lp.dy : lp.dx;
    lB = a_small ? lp.ln_y : lp.ln_x;
    // Gamma(A + B)/Gamma(B) is about B^A, absorbed into the A-th power of Z = B zA.
    double Z = B * zA;
    double k = 0.0;
    if (Z < kMinNormal) {
      if (zA <= 0.0) return plain_log_form(a, b, lp);
      zA *= 1.8446744073709552e+19;  // 2^64
      Z = B * zA;
      k = 64.0;
    }
    dA += std::fma(B, zA, -Z) / Z;
    const double h = A / B;
    // G = ln(Gamma(A + B)/Gamma(B)) - A ln B
    const double G = (A - 0.5) * std::log1p(h) - B * special::detail::rho(h) +
                     special::detail::stirling_delta(A + B) - special::detail::stirling_delta(B);
    const double kA = k * A;  // exact: k is 0 or 64
    const double prod = kA * special::detail::kLn2;
    const double prod_err = std::fma(kA, special::detail::kLn2, -prod);
    double sum_err;
    L0 = two_sum(-prod, G, sum_err);
    c = sum_err - prod_err;
    M = rgamma_small(A);
    lA = std::log(Z) + dA;
    zA = Z;
  }
  double tA = A * lA;
  double tB = B * lB;
  if (L0 + tA + tB < -721.0) return plain_log_form(a, b, lp);
  double eA;
  if (std::fabs(tA) > 16.0) {
    const double p = std::pow(zA, A);
    if (special::detail::is_positive_normal(p)) {
      M *= p;
      tA = A * dA;
      eA = std::fma(A, dA, -tA);
    } else {
      eA = std::fma(A, lA, -tA);
    }
  } else {
    eA = std::fma(A, lA, -tA);
  }
  double e1;
  const double S1 = two_sum(L0, tA, e1);
  double eB;
  if (std::fabs(tB) > 16.0) {
    const double q = std::pow(zB, B);
    if (special::detail::is_positive_normal(q)) {
      M *= q;
      tB = B * dB;
      eB = std::fma(B, dB, -tB);
    } else {
      eB = std::fma(B, lB, -tB);
    }
  } else {
    eB = std::fma(B, lB, -tB);
  }
  double e2;
  const double L = two_sum(S1, tB, e2);
  const double Mc = std::fabs(L) >= 1024.0 ? M : M * (1.0 + (c + eA + e1 + eB + e2));
  if (special::detail::is_positive_normal(Mc)) return {Mc, L};
  return plain_log_form(a, b, lp);
}

Split bfrac(int careful, double a, double b, double x, double y, double lambda) {
  const double c = 1.0 + lambda;
  const double c1 = 1.0 + 1.0 / a;
  const double yp1 = y + 1.0;
  double p = 1.0, s = a + 1.0;
  double an = 0.0, bn = 1.0, anp1 = 1.0, bnp1 = c / c1;
  double r = c1 / c;
  for (int n = 1; n <= 10000; ++n) {
    const double nd = n;
    const double t = nd / a;
    // n ((b - n) x): with b near the largest double, n (b - n) alone would overflow.
    const double w = nd * ((b - nd) * x);
    double e = a / s;
    // alpha = p (p + c0) e^2 (w x), grouped as ((p + c0) e) (p e) (w x) with (p + c0) e formed
    // as p e + b/s: for b near the largest double p + c0 = p + b/a would overflow although
    // alpha itself is small.
    const double pe = p * e;
    const double alpha = (pe + b / s) * (pe * (w * x));
    e = (1.0 + t) / (c1 + 2.0 * t);
    const double beta = nd + w / s + e * (c + nd * yp1);
    p = 1.0 + t;
    s += 2.0;
    const double a_next = alpha * an + beta * anp1;
    an = anp1;
    anp1 = a_next;
    const double b_next = alpha * bn + beta * bnp1;
    bn = bnp1;
    bnp1 = b_next;
    const double r0 = r;
    r = anp1 / bnp1;
    if (!(std::fabs(r - r0) > 1e-15 * r)) break;  // converged, or NaN
    an /= bnp1;
    bn /= bnp1;
    anp1 = r;
    bnp1 = 1.0;
  }
  const Split pre = brcomp(careful, a, b, x, y, lambda);
  return {r * pre.m, pre.s};
}

}  // namespace ostrel::special::incomplete
