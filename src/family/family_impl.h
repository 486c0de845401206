// Bodies of the family row formulas (declared in family.h). The closed set of number types is
// instantiated once in family.cpp; the extern template declarations at the end keep other
// translation units from emitting their own copies while leaving the bodies visible for
// inlining.
#pragma once

#include <cmath>
#include <limits>

#include "fault.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::family {

namespace detail {

inline constexpr char kTailFault[] =
    "internal error: entered unreachable code: in_tail admits only the binomial and NB/Gamma/IG "
    "log links";
inline constexpr char kCurvatureFault[] =
    "internal error: entered unreachable code: exact_curvature_differs admits only the links "
    "above";

// 1/sqrt(2 pi), 1/sqrt 2 and sqrt(pi): the nearest doubles.
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;
inline constexpr double kInvSqrt2 = 0.7071067811865476;
inline constexpr double kSqrtPi = 1.772453850905516;
// -4 sqrt 2: below it Phi(x) = erfc(-x/sqrt 2)/2 is in Cody's third interval.
inline constexpr double kProbitSwitch = -5.656854249492381;
// Means closer than this to 0 or 1 keep too few digits for mu (1 - mu).
inline constexpr double kTailLow = 1e-12;
// Below this e^eta the cloglog tail takes its success side from series in e^eta (next terms
// below u^4 / 720, far under an ulp).
inline constexpr double kCloglogSeries = 1e-20;
// Below this mean a Poisson or negative-binomial unit deviance takes ln mu from eta.
inline constexpr double kTinyCountMean = 1e-150;
inline constexpr double kTailHigh = 0.9999;
// e^230 cubed is still a double; beyond it the log-link closed forms overflow.
inline constexpr double kTailEta = 230.0;
inline constexpr double kMeanLow = 1e-12;
inline constexpr double kMeanHigh = 0.999999999999;

// The ten family/link pairs. Binomial link codes other than logit and probit read as cloglog,
// Gamma codes other than log as inverse, inverse Gaussian codes other than log as
// inverse-squared: one reading for every function of the module.
enum class Pair {
  Gaussian,
  Logit,
  Probit,
  Cloglog,
  Poisson,
  GammaLog,
  GammaInverse,
  NegativeBinomial,
  InverseGaussianInverseSquared,
  InverseGaussianLog,
};

constexpr Pair pair_of(spec::Family fam) {
  switch (fam.tag) {
    case spec::FamilyTag::Binomial:
      return fam.link == 0 ? Pair::Logit : fam.link == 1 ? Pair::Probit : Pair::Cloglog;
    case spec::FamilyTag::Poisson:
      return Pair::Poisson;
    case spec::FamilyTag::Gamma:
      return fam.link == 0 ? Pair::GammaLog : Pair::GammaInverse;
    case spec::FamilyTag::NegativeBinomial:
      return Pair::NegativeBinomial;
    case spec::FamilyTag::InverseGaussian:
      return fam.link == 1 ? Pair::InverseGaussianLog : Pair::InverseGaussianInverseSquared;
    case spec::FamilyTag::Gaussian:
      break;
  }
  return Pair::Gaussian;
}

constexpr bool is_log_link(Pair p) {
  return p == Pair::Poisson || p == Pair::GammaLog || p == Pair::NegativeBinomial ||
         p == Pair::InverseGaussianLog;
}

template <scalar::Scalar T>
inline T k(double c) {
  return scalar::constant<T>(c);
}

// eta held to [lo, hi] on its value; a clamped eta is a constant. A bound itself and NaN pass.
template <scalar::Scalar T>
inline T clamp(const T& eta, double lo, double hi) {
  const double v = scalar::value(eta);
  if (v < lo) return k<T>(lo);
  if (v > hi) return k<T>(hi);
  return eta;
}

// The logistic function at v without overflow: 1/(e^-v + 1) for v >= 0, e^v/(e^v + 1) below.
inline double logistic(double v) {
  if (v >= 0) return 1.0 / (std::exp(-v) + 1.0);
  const double e = std::exp(v);
  return e / (e + 1.0);
}

}  // namespace detail

// ---------------------------------------------------------------- rules

template <scalar::Scalar T>
inline bool in_tail(spec::Family fam, const T& eta, const T& mu) {
  using detail::Pair;
  switch (detail::pair_of(fam)) {
    case Pair::Logit:
    case Pair::Probit:
    case Pair::Cloglog: {
      const double m = scalar::value(mu);
      return m <= detail::kTailLow || m >= detail::kTailHigh;
    }
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
    case Pair::InverseGaussianLog:
      return std::fabs(scalar::value(eta)) > detail::kTailEta;
    default:
      return false;
  }
}

inline double tail_weight_floor(spec::Family fam) {
  return detail::pair_of(fam) == detail::Pair::InverseGaussianLog
             ? std::numeric_limits<double>::min()
             : 1e-300;
}

inline bool exact_curvature_differs(spec::Family fam) {
  using detail::Pair;
  switch (detail::pair_of(fam)) {
    case Pair::Probit:
    case Pair::Cloglog:
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
    case Pair::InverseGaussianLog:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- links and variances

namespace detail {

// The logit mean lifted through eta: m, m (1 - m), m (1 - m)(1 - 2m).
template <scalar::Scalar T>
inline T logit_mean(const T& eta) {
  const double m = logistic(scalar::value(eta));
  const double d1 = m * (1.0 - m);
  return scalar::lift(eta, m, d1, d1 * (1.0 - 2.0 * m));
}

// The cloglog mean 1 - e^-u, u = e^eta with eta held to [-700, 700], held itself to
// [kMeanLow, kMeanHigh] (a constant there), with u and r = e^-u - 1 as computed on the way: the
// tail forms read them (see cloglog_m) without computing them again.
template <scalar::Scalar T>
struct CloglogMean {
  T u;
  T r;
  T mu;
};

template <scalar::Scalar T>
inline CloglogMean<T> cloglog_mean(const T& eta) {
  const T u = scalar::exp(clamp(eta, -700.0, 700.0));
  const T r = scalar::expm1(-u);
  const double rv = scalar::value(r);
  if (rv > -kMeanLow) return {u, r, k<T>(kMeanLow)};
  if (rv < -kMeanHigh) return {u, r, k<T>(kMeanHigh)};
  return {u, r, -r};
}

}  // namespace detail

template <scalar::Scalar T>
inline T link_inv(spec::Family fam, const T& eta) {
  using detail::k;
  using detail::Pair;
  switch (detail::pair_of(fam)) {
    case Pair::Gaussian:
      return eta;
    case Pair::Logit:
      return detail::logit_mean(eta);
    case Pair::Probit: {
      const double v = scalar::value(eta);
      const double p = simd_transcendental::erfc_cody(-detail::kInvSqrt2 * v) / 2.0;
      if (p < detail::kMeanLow) return k<T>(detail::kMeanLow);
      if (p > detail::kMeanHigh) return k<T>(detail::kMeanHigh);
      const double phi = detail::kInvSqrt2Pi * std::exp(v * (-0.5 * v));
      return scalar::lift(eta, p, phi, -v * phi);
    }
    case Pair::Cloglog:
      return detail::cloglog_mean(eta).mu;
    case Pair::Poisson:
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
    case Pair::InverseGaussianLog:
      return scalar::exp(detail::clamp(eta, -700.0, 700.0));
    case Pair::GammaInverse:
      return k<T>(1.0) / detail::clamp(eta, 1e-75, 1e75);
    case Pair::InverseGaussianInverseSquared:
      return k<T>(1.0) / scalar::sqrt(detail::clamp(eta, 1e-75, 1e75));
  }
  return eta;
}

template <scalar::Scalar T>
inline T mu_eta(spec::Family fam, const T& eta) {
  using detail::k;
  using detail::Pair;
  switch (detail::pair_of(fam)) {
    case Pair::Gaussian:
      return k<T>(1.0);
    case Pair::Logit: {
      const T m = detail::logit_mean(eta);
      return m * (k<T>(1.0) - m);
    }
    case Pair::Probit:
      return k<T>(detail::kInvSqrt2Pi) * scalar::exp(eta * (k<T>(-0.5) * eta));
    case Pair::Cloglog: {
      const T c = detail::clamp(eta, -700.0, 700.0);
      return scalar::exp(c - scalar::exp(c));
    }
    case Pair::Poisson:
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
    case Pair::InverseGaussianLog:
      return scalar::exp(detail::clamp(eta, -700.0, 700.0));
    case Pair::GammaInverse: {
      const T r = k<T>(1.0) / detail::clamp(eta, 1e-75, 1e75);
      return -(r * r);
    }
    case Pair::InverseGaussianInverseSquared: {
      const T s = k<T>(1.0) / scalar::sqrt(detail::clamp(eta, 1e-75, 1e75));
      return s * (s * (k<T>(-0.5) * s));
    }
  }
  return k<T>(1.0);
}

template <scalar::Scalar T>
inline T variance(spec::FamilyTag tag, const T& mu, double theta) {
  using detail::k;
  switch (tag) {
    case spec::FamilyTag::Gaussian:
      return k<T>(1.0);
    case spec::FamilyTag::Binomial:
      return mu * (k<T>(1.0) - mu);
    case spec::FamilyTag::Poisson:
      return mu;
    case spec::FamilyTag::Gamma:
      return mu * mu;
    case spec::FamilyTag::NegativeBinomial:
      return mu + mu * mu / k<T>(theta);
    case spec::FamilyTag::InverseGaussian:
      return (mu * mu) * mu;
  }
  return k<T>(1.0);
}

template <scalar::Scalar T>
inline T ln_ratio(double a, const T& b, const T& diff) {
  if (a >= scalar::value(b) / 2.0) return scalar::log1p(diff / b);
  return detail::k<T>(std::log(a)) - scalar::ln(b);
}

template <scalar::Scalar T>
inline T dev_resid(spec::FamilyTag tag, double theta, double y, const T& mu) {
  using detail::k;
  const T d = k<T>(y) - mu;
  switch (tag) {
    case spec::FamilyTag::Gaussian:
      return d * d;
    case spec::FamilyTag::Binomial: {
      const T t1 = y > 0 ? k<T>(y) * ln_ratio(y, mu, d) : k<T>(0.0);
      const T t2 = y < 1 ? k<T>(1.0 - y) * ln_ratio(1.0 - y, k<T>(1.0) - mu, -d) : k<T>(0.0);
      return k<T>(2.0) * (t1 + t2);
    }
    case spec::FamilyTag::Poisson: {
      const T t1 = y > 0 ? k<T>(y) * ln_ratio(y, mu, d) : k<T>(0.0);
      return k<T>(2.0) * (t1 - d);
    }
    case spec::FamilyTag::Gamma:
      return k<T>(2.0) * (d / mu - ln_ratio(y, mu, d));
    case spec::FamilyTag::NegativeBinomial: {
      // y ln(y/mu) - (y + theta) ln((y + theta)/(mu + theta)), rearranged so that both
      // logarithms are of ratios near 1 when y is near mu.
      const double y_theta = y + theta;
      const T mu_theta = mu + k<T>(theta);
      T t1 = k<T>(0.0);
      if (y > 0) {
        const T diff = k<T>(theta) * d / (k<T>(y_theta) * mu_theta);
        t1 = k<T>(y) * ln_ratio(y / y_theta, mu / mu_theta, diff);
      }
      const T t2 = ln_ratio(y_theta, mu_theta, d);
      return k<T>(2.0) * (t1 - k<T>(theta) * t2);
    }
    case spec::FamilyTag::InverseGaussian: {
      // (y - mu)^2 / (y mu^2) with the relative residual formed first: mu^2 and (y - mu)^2
      // leave the double range long before the deviance does.
      const T r = d / mu;
      return r * r / k<T>(y);
    }
  }
  return d * d;
}

// ---------------------------------------------------------------- scores and weights

template <scalar::Scalar T>
inline T row_score(spec::Family fam, double theta, double y, double pw, const T& eta, const T& mu) {
  using detail::k;
  const detail::Pair pair = detail::pair_of(fam);
  if (in_tail(fam, eta, mu)) return k<T>(pw) * tail_row(fam, theta, y, eta, mu)[0];
  // Poisson: mu' = V = mu, so the score is (y - mu) pw; the general form would square mu,
  // which overflows for eta above about 354 although the score itself is representable.
  if (pair == detail::Pair::Poisson) return (k<T>(y) - mu) * k<T>(pw);
  const T mup = detail::is_log_link(pair) ? mu : mu_eta(fam, eta);
  const T V = variance(fam.tag, mu, theta);
  return ((k<T>(y) - mu) * (k<T>(pw) * mup)) / V;
}

template <scalar::Scalar T>
inline T observed_weight(spec::Family fam, double theta, double y, double pw, const T& eta, const T& mu,
                  const T& W) {
  using detail::k;
  using detail::Pair;
  if (!exact_curvature_differs(fam)) return W;
  if (in_tail(fam, eta, mu)) return k<T>(pw) * tail_row(fam, theta, y, eta, mu)[3];
  // k = d(mu'/V)/deta; the observed weight is W - pw (y - mu) k.
  T kk = k<T>(0.0);
  switch (detail::pair_of(fam)) {
    case Pair::Probit: {
      const T phi = mu_eta(fam, eta);
      const T V = mu * (k<T>(1.0) - mu);
      kk = -(phi * (eta * V + (k<T>(1.0) - k<T>(2.0) * mu) * phi)) / (V * V);
      break;
    }
    case Pair::Cloglog: {
      // mu'/V = e^eta/mu for cloglog; e^eta unclamped (clamped rows are tail rows). mu' =
      // e^(eta - e^eta) is mu_eta's form: rows out of the tail lie inside its clamp, so for
      // doubles its e^eta is this one, taken once.
      T e, mup;
      if constexpr (std::same_as<T, double>) {
        const double c = detail::clamp(eta, -700.0, 700.0);
        const double ec = std::exp(c);
        e = c == eta ? ec : std::exp(eta);
        mup = std::exp(c - ec);
      } else {
        mup = mu_eta(fam, eta);
        e = scalar::exp(eta);
      }
      kk = (e / mu) * (k<T>(1.0) - mup / mu);
      break;
    }
    case Pair::GammaLog:
      kk = k<T>(-1.0) / mu;
      break;
    case Pair::NegativeBinomial: {
      const T s = k<T>(theta) + mu;
      kk = -(k<T>(theta) * mu) / (s * s);
      break;
    }
    case Pair::InverseGaussianLog:
      kk = k<T>(-2.0) / (mu * mu);
      break;
    default:
      break;
  }
  return W - (k<T>(pw) * (k<T>(y) - mu)) * kk;
}

template <scalar::Scalar T>
inline IrlsWeightResid<T> irls_weight_and_resid(spec::Family fam, double theta, double y, const T& eta) {
  using detail::k;
  using detail::Pair;
  const Pair pair = detail::pair_of(fam);
  T c = eta;
  switch (pair) {
    case Pair::Cloglog:
    case Pair::Poisson:
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
    case Pair::InverseGaussianLog:
      c = detail::clamp(eta, -700.0, 700.0);
      break;
    case Pair::GammaInverse:
    case Pair::InverseGaussianInverseSquared:
      c = detail::clamp(eta, 1e-75, 1e75);
      break;
    default:
      break;
  }
  // link_inv clamps again; on a clamped c that changes nothing.
  const T mu = link_inv(fam, c);
  if (in_tail(fam, c, mu)) {
    const std::array<T, 5> t = tail_row(fam, theta, y, c, mu);
    // The working residual divides by the weight floored at tail_weight_floor (NaN counts as
    // below); the floor is a constant, so it passes no derivative.
    const double w_floor = tail_weight_floor(fam);
    const T wf = scalar::value(t[1]) >= w_floor ? t[1] : k<T>(w_floor);
    return {mu, t[1], t[0] / wf};
  }
  if (pair == Pair::Poisson || pair == Pair::Logit) {
    const T V = variance(fam.tag, mu, theta);
    return {mu, V, (k<T>(y) - mu) / V};
  }
  const T mup = mu_eta(fam, eta);
  const T V = variance(fam.tag, mu, theta);
  return {mu, mup * mup / V, (k<T>(y) - mu) / mup};
}

template <scalar::Scalar T>
inline T weight_eta_deriv(spec::Family fam, double theta, const T& eta, const T& mu, const T& W) {
  using detail::k;
  using detail::Pair;
  const Pair pair = detail::pair_of(fam);
  // The logit pair has no tail branch here: W (1 - 2 mu) stays accurate wherever W is.
  if (pair != Pair::Logit && in_tail(fam, eta, mu)) {
    return W * tail_row(fam, theta, 0.0, eta, mu)[2];
  }
  switch (pair) {
    case Pair::Gaussian:
    case Pair::GammaLog:
      return k<T>(0.0);
    case Pair::Logit:
      return W * (k<T>(1.0) - k<T>(2.0) * mu);
    case Pair::Probit: {
      const T phi = mu_eta(fam, eta);
      return -(W * (k<T>(2.0) * eta + (k<T>(1.0) - k<T>(2.0) * mu) * phi /
                                          (mu * (k<T>(1.0) - mu))));
    }
    case Pair::Cloglog:
      return W * (k<T>(2.0) - scalar::exp(eta) / mu);
    case Pair::Poisson:
      return W;
    case Pair::GammaInverse:
      return k<T>(-2.0) * W * mu;
    case Pair::NegativeBinomial:
      return k<T>(theta) * W / (k<T>(theta) + mu);
    case Pair::InverseGaussianLog:
      return -W;
    case Pair::InverseGaussianInverseSquared:
      return k<T>(-1.5) * W * (mu * mu);
  }
  return k<T>(0.0);
}

template <scalar::Scalar T>
inline T observed_weight_eta_deriv(spec::Family fam, double theta, double y, double pw, const T& eta,
                            const T& mu) {
  using detail::k;
  using detail::Pair;
  if (!exact_curvature_differs(fam)) return k<T>(0.0);
  if (in_tail(fam, eta, mu)) return k<T>(pw) * tail_row(fam, theta, y, eta, mu)[4];
  // d/deta of W - pw (y - mu) k with W = pw mu'^2/V:
  // pw ((mu'/V) mu'' + 2 mu' k - (y - mu) k'), k = d(mu'/V)/deta, k' = dk/deta.
  const auto combine = [&](const T& mup, const T& mupp, const T& V, const T& kk, const T& kp) {
    return k<T>(pw) * ((mup / V) * mupp + k<T>(2.0) * mup * kk - (k<T>(y) - mu) * kp);
  };
  switch (detail::pair_of(fam)) {
    case Pair::Probit: {
      const T phi = mu_eta(fam, eta);
      const T V = mu * (k<T>(1.0) - mu);
      const T h = (k<T>(1.0) - k<T>(2.0) * mu) * phi;
      const T r = -(phi * (eta * V + h));
      const T rp = eta * phi * (eta * V + h) - phi * (V - k<T>(2.0) * phi * phi);
      const T V2 = V * V;
      return combine(phi, -(eta * phi), V, r / V2, rp / V2 - k<T>(2.0) * r * h / (V2 * V));
    }
    case Pair::Cloglog: {
      const T c = detail::clamp(eta, -700.0, 700.0);
      const T mup = mu_eta(fam, eta);
      const T mupp = (k<T>(1.0) - scalar::exp(c)) * mup;
      const T e = scalar::exp(eta) / mu;
      const T u = k<T>(1.0) - mup / mu;
      const T kp = u * (e * u) - e * (mu * mupp - mup * mup) / (mu * mu);
      return combine(mup, mupp, variance(fam.tag, mu, theta), e * u, kp);
    }
    // The log links in their reduced forms. The general expression is a sum of terms of
    // order 1 that cancel to order 1/mu, which keeps no digit as mu grows towards the tail
    // bound e^230; these forms equal the tail slot, so the switch there is continuous.
    case Pair::GammaLog:
      return -(k<T>(pw) * k<T>(y) / mu);
    case Pair::NegativeBinomial: {
      // (h - m) o with h = theta/(theta + mu), m = mu/(theta + mu) and the observed weight
      // o = m (theta + y) h: the derivative of o, without the cancelling terms.
      const T s = k<T>(theta) + mu;
      const T h = k<T>(theta) / s;
      const T m = mu / s;
      return k<T>(pw) * ((h - m) * (m * (k<T>(theta + y) * h)));
    }
    case Pair::InverseGaussianLog:
      return k<T>(pw) * (k<T>(1.0) - k<T>(4.0) * k<T>(y) / mu) / mu;
    default:
      throw Fault(detail::kCurvatureFault);
  }
}

// ---------------------------------------------------------------- tail-stable forms

namespace detail {

// The entries of probit_side a caller reads: a row's deviance needs ln Phi only, its score
// lambda only, and so on. What no entry read needs is not formed: for doubles that skips the
// logarithm beside an entry that needs none and the third-order rational, and reads phi off the
// exponential already taken for Phi's derivative. Every entry formed is the same expression as in
// the full side, so it is the same number, bit for bit; entries not asked for are NaN.
inline constexpr unsigned kLnPhi = 1, kLambda = 2, kLambda1 = 4, kLambda2 = 8;
inline constexpr unsigned kAllProbitParts = kLnPhi | kLambda | kLambda1 | kLambda2;

template <unsigned kParts, scalar::Scalar T>
std::array<T, 4> probit_side_parts(const T& x) {
  static_assert(kParts != 0 && (kParts & ~kAllProbitParts) == 0);
  constexpr bool kPlain = std::same_as<T, double>;
  const T nan = k<T>(std::numeric_limits<double>::quiet_NaN());
  std::array<T, 4> out{nan, nan, nan, nan};
  const double x0 = scalar::value(x);
  if (x0 < kProbitSwitch) {
    // Phi(x) = erfc(t)/2 with t = -x/sqrt 2 > 4, and Cody's third interval gives
    // erfc(t) = e^(-t^2)/t (1/sqrt(pi) - z R(z)), z = 1/t^2 = 2/x^2. So
    // Phi(x) = phi(x) v/(-x) with v = 1 - sqrt(pi) z R(z); everything below is a function of z.
    const T z = k<T>(2.0) / (x * x);
    using simd_transcendental::erfc_region3_r;
    const auto [n0, n1, n2] = erfc_region3_r(z, simd_transcendental::kErfcRegion3Num);
    const auto [d0, d1, d2] = erfc_region3_r(z, simd_transcendental::kErfcRegion3Den);
    const T R = n0 / d0;
    const T sqrt_pi = k<T>(kSqrtPi);
    const T s = z * sqrt_pi;
    const T u = s * R;
    const T v = k<T>(1.0) - u;
    if constexpr ((kParts & kLnPhi) != 0) {
      // ln Phi = ln(v phi(0)/(-x)) - x^2/2: phi and Phi themselves are never formed.
      const T ratio = v * k<T>(kInvSqrt2Pi) / (-x);
      const double r0 = scalar::value(ratio);
      out[0] = scalar::lift(ratio, std::log(r0), 1.0 / r0, -1.0 / (r0 * r0)) +
               x * (x * k<T>(-0.5));
    }
    if constexpr ((kParts & kLambda) != 0) out[1] = (-x) / v;
    if constexpr ((kParts & (kLambda1 | kLambda2)) != 0) {
      const T R1 = (n1 - d1 * R) / d0;
      // lambda' = W/v^2 - 1 and its z-derivative, without forming x + lambda (which cancels to
      // about -1/x while both terms grow).
      const T two_z = k<T>(2.0) * z;
      const T W = u * u + s * (R + two_z * R1);
      const T v2 = v * v;
      if constexpr ((kParts & kLambda1) != 0) out[2] = W / v2 - k<T>(1.0);
      if constexpr ((kParts & kLambda2) != 0) {
        const T R2 = ((n2 - k<T>(2.0) * R1 * d1) - d2 * R) / d0;
        const T u_z = (R + z * R1) * sqrt_pi;
        const T W_z = k<T>(2.0) * u * u_z + (R + k<T>(5.0) * z * R1 + two_z * z * R2) * sqrt_pi;
        out[3] = (two_z / (-x)) * (v2 * W_z + W * (k<T>(2.0) * v) * u_z) / (v2 * v2);
      }
    }
    return out;
  }
  constexpr bool kLambdas = (kParts & (kLambda | kLambda1 | kLambda2)) != 0;
  // phi(x0), Phi's derivative. Doubles carry no derivative, so for them it is taken only where
  // lambda needs phi, and it is phi: x0 (x0 (-1/2)) and -(x0 (x0 / 2)) are one double.
  constexpr bool kPhi0 = !kPlain || kLambdas;
  double phi0 = 0.0;
  // [Phi, ln Phi] lifted from the doubles at x0, so that the logarithm of an erfc value is taken
  // in double precision and only its derivatives follow the number type.
  const auto [Phi, ln_phi] = [&]() -> std::array<T, 2> {
    if (x0 < 0) {
      const double Phi0 = simd_transcendental::erfc_cody(x0 * (-kInvSqrt2)) * 0.5;
      if constexpr (kPhi0) phi0 = std::exp(x0 * (x0 * (-0.5))) * kInvSqrt2Pi;
      const T P = scalar::lift(x, Phi0, phi0, -x0 * phi0);
      if constexpr ((kParts & kLnPhi) == 0) return {P, nan};
      return {P, scalar::lift(P, std::log(Phi0), 1.0 / Phi0, -1.0 / (Phi0 * Phi0))};
    }
    // Upper half (NaN included): the small upper tail q = Phi(-x) keeps ln Phi = log1p(-q)
    // accurate.
    const double q0 = simd_transcendental::erfc_cody(x0 * kInvSqrt2) * 0.5;
    if constexpr (kPhi0) phi0 = std::exp(-(x0 * (x0 * 0.5))) * kInvSqrt2Pi;
    const T Q = scalar::lift(-x, q0, phi0, x0 * phi0);
    if constexpr ((kParts & kLnPhi) == 0) return {k<T>(1.0) - Q, nan};
    const double one_minus_q = 1.0 - q0;
    return {k<T>(1.0) - Q, scalar::lift(-Q, std::log1p(-q0), 1.0 / one_minus_q,
                                        -1.0 / (one_minus_q * one_minus_q))};
  }();
  out[0] = ln_phi;
  if constexpr (kLambdas) {
    T phi;
    if constexpr (kPlain) {
      phi = phi0;
    } else {
      phi = scalar::exp(x * (x * k<T>(-0.5))) * k<T>(kInvSqrt2Pi);
    }
    const T lambda = phi / Phi;
    const T x_lambda = x + lambda;
    const T lambda1 = -(x_lambda * lambda);
    out[1] = lambda;
    if constexpr ((kParts & (kLambda1 | kLambda2)) != 0) out[2] = lambda1;
    if constexpr ((kParts & kLambda2) != 0) {
      out[3] = -(x_lambda * lambda1) - lambda * (lambda1 + k<T>(1.0));
    }
    if constexpr ((kParts & kLambda) == 0) out[1] = nan;
  }
  return out;
}

}  // namespace detail

template <scalar::Scalar T>
std::array<T, 4> probit_side(const T& x) {
  return detail::probit_side_parts<detail::kAllProbitParts>(x);
}

namespace detail {

// The five tail entries of a binomial row from the derivatives of its two sides:
// a = (ln mu)', (ln mu)'', (ln mu)''' and b = -(ln(1 - mu))', -(ln(1 - mu))'',
// -(ln(1 - mu))''', with g = d ln W/deta.
template <scalar::Scalar T>
inline std::array<T, 5> binomial_tail(double y, const T& a1, const T& a2, const T& a3, const T& b1,
                                      const T& b2, const T& b3, const T& g) {
  const T ky = k<T>(y);
  const T ky1 = k<T>(1.0 - y);
  return {ky * a1 - ky1 * b1, a1 * b1, g, ky1 * b2 - ky * a2, ky1 * b3 - ky * a3};
}

// -ln(1 + e^x): the value is scalar::log1pexp's, the derivatives -s and -s (1 - s) with
// s = 1/(1 + e^-x) and 1 - s taken from the mirrored formula. (scalar::log1pexp forms 1 - s by
// subtraction, which leaves no digit of the second derivative once x is above about 20.)
template <scalar::Scalar T>
inline T neg_log1pexp(const T& x) {
  const double v = scalar::value(x);
  const double s = logistic(v);
  const double c = logistic(-v);
  return scalar::lift(x, -scalar::log1pexp(v), -s, -(s * c));
}

// The logistic function lifted through x. Its derivative factors s (1 - s) and
// s (1 - s)(1 - 2s) take 1 - s from the mirrored formula rather than by subtraction, which
// would keep no digits where s is near 1.
template <scalar::Scalar T>
inline T logistic_lifted(const T& x) {
  const double v = scalar::value(x);
  const double s = logistic(v);
  const double c = logistic(-v);
  const double d1 = s * c;
  return scalar::lift(x, s, d1, d1 * (c - s));
}

}  // namespace detail

namespace detail {

// m = 1 - e^-u of a cloglog row, u = e^eta, where the tail forms read it (u at or above the
// series' edge); below the edge they work with series in u, and u stands in for m unread.
template <scalar::Scalar T>
inline T cloglog_m(const T& u) {
  return scalar::value(u) < kCloglogSeries ? u : -scalar::expm1(-u);
}

// The same from r = e^-u - 1 computed already (cloglog_mean's).
template <scalar::Scalar T>
inline T cloglog_m(const T& u, const T& r) {
  return scalar::value(u) < kCloglogSeries ? u : -r;
}

// The cloglog tail's two sides from u = e^eta and m = cloglog_m(u): ln(1 - mu) = -u exactly,
// so the failure side is u in all three slots; the success side works with m, recomputed from
// eta rather than read from the held mean.
// Returns [u, s, s t, a3, r]: the success side's derivatives and r = u/m (d ln W/deta = 2 - r).
template <scalar::Scalar T>
inline std::array<T, 5> cloglog_sides(const T& u, const T& m) {
  if (scalar::value(u) < kCloglogSeries) {
    // s = u / (e^u - 1) and r = u / (1 - e^-u) as series in u: the quotients below divide
    // by m, whose square leaves the doubles once m < 1e-154 (NaN second derivatives).
    const T half = u * k<T>(0.5);
    const T sq = (u * u) * k<T>(1.0 / 12.0);
    const T s = (k<T>(1.0) - half) + sq;
    const T r = (k<T>(1.0) + half) + sq;
    const T t = -(half + sq);
    const T st = s * t;
    const T a3 = t * st - (s * r) * (half - sq);
    return {u, s, st, a3, r};
  }
  const T s = (u * scalar::exp(-u)) / m;
  const T r = u / m;
  const T t = k<T>(1.0) - r;
  const T st = s * t;
  const T a3 = t * st - (s * r) * (k<T>(1.0) - s);
  return {u, s, st, a3, r};
}

// tail_row of a cloglog row from u = e^eta and m = cloglog_m(u).
template <scalar::Scalar T>
inline std::array<T, 5> cloglog_tail_row(double y, const T& u, const T& m) {
  const auto [side_u, s, st, a3, r] = cloglog_sides(u, m);
  return binomial_tail(y, s, st, a3, side_u, side_u, side_u, k<T>(2.0) - r);
}

// ln mu of a cloglog tail row from eta, u = e^eta and m = cloglog_m(u).
template <scalar::Scalar T>
inline T cloglog_ln_mu(const T& eta, const T& u, const T& m) {
  // ln(1 - e^-u) = eta + ln((1 - e^-u) / u) = eta - u/2 + u^2/24 - ...
  if (scalar::value(u) < kCloglogSeries) return eta + u * ((u * k<T>(1.0 / 24.0)) - k<T>(0.5));
  return scalar::ln(m);
}

// A binomial tail row's unit deviance from l1 = ln mu and l0 = ln(1 - mu).
template <scalar::Scalar T>
inline T binomial_tail_deviance(double y, const T& l1, const T& l0) {
  T d = k<T>(0.0);
  if (y > 0) d = d + k<T>(y) * (k<T>(std::log(y)) - l1);
  if (y < 1) d = d + k<T>(1.0 - y) * (k<T>(std::log(1.0 - y)) - l0);
  return k<T>(2.0) * d;
}

// The same of a cloglog tail row from eta, u = e^eta and m = cloglog_m(u): ln(1 - mu) = -u.
template <scalar::Scalar T>
inline T cloglog_tail_deviance(double y, const T& eta, const T& u, const T& m) {
  return binomial_tail_deviance(y, cloglog_ln_mu(eta, u, m), -u);
}

}  // namespace detail

template <scalar::Scalar T>
std::array<T, 5> tail_row(spec::Family fam, double theta, double y, const T& eta, const T& mu) {
  using detail::k;
  using detail::Pair;
  switch (detail::pair_of(fam)) {
    case Pair::Logit: {
      const T p = detail::logistic_lifted(eta);   // mu
      const T q = detail::logistic_lifted(-eta);  // 1 - mu
      const T qp = q * p;
      const T qp_qmp = qp * (q - p);
      return detail::binomial_tail(y, q, -qp, -qp_qmp, p, qp, qp_qmp, q - p);
    }
    case Pair::Probit: {
      constexpr unsigned kParts = detail::kLambda | detail::kLambda1 | detail::kLambda2;
      const std::array<T, 4> sp = detail::probit_side_parts<kParts>(eta);
      const std::array<T, 4> sm = detail::probit_side_parts<kParts>(-eta);
      const T g = (sm[1] - sp[1]) - k<T>(2.0) * eta;
      return detail::binomial_tail(y, sp[1], sp[2], sp[3], sm[1], -sm[2], sm[3], g);
    }
    case Pair::Cloglog: {
      const T u = scalar::exp(eta);
      return detail::cloglog_tail_row(y, u, detail::cloglog_m(u));
    }
    case Pair::GammaLog: {
      const T r = k<T>(y) / mu;
      return {r - k<T>(1.0), k<T>(1.0), k<T>(0.0), r, -r};
    }
    case Pair::NegativeBinomial: {
      const T s = k<T>(theta) + mu;
      const T h = k<T>(theta) / s;
      const T m = mu / s;
      const T o = m * (k<T>(theta + y) * h);
      return {(k<T>(y) - mu) * h, mu * h, h, o, (h - m) * o};
    }
    case Pair::InverseGaussianLog: {
      const T r = k<T>(y) / mu;
      const T v = k<T>(1.0) / mu;
      return {v * (r - k<T>(1.0)), v, k<T>(-1.0), v * (k<T>(2.0) * r - k<T>(1.0)),
              v * (k<T>(1.0) - k<T>(4.0) * r)};
    }
    default:
      throw Fault(detail::kTailFault);
  }
}

template <scalar::Scalar T>
inline T dev_resid_at(spec::Family fam, double theta, double y, const T& eta, const T& mu) {
  using detail::k;
  using detail::Pair;
  const Pair pair = detail::pair_of(fam);
  if ((pair == Pair::Poisson || pair == Pair::NegativeBinomial) &&
      scalar::value(mu) < detail::kTinyCountMean) {
    // ln mu read as the clamped eta it was formed from: y / mu and 1 / (1 + y / mu) carry
    // second derivatives whose squares leave the doubles, and come back as 0 or NaN.
    const T ln_mu = detail::clamp(eta, -700.0, 700.0);
    const double lv = scalar::value(ln_mu);
    if (std::fabs(std::log(scalar::value(mu)) - lv) <= 1e-12 * std::fabs(lv)) {
      const T t1 = y > 0 ? k<T>(y) * (k<T>(std::log(y)) - ln_mu) : k<T>(0.0);
      if (pair == Pair::Poisson) return k<T>(2.0) * (t1 - (k<T>(y) - mu));
      const T t2 = k<T>(y + theta) * (k<T>(std::log1p(y / theta)) -
                                      scalar::log1p(mu / k<T>(theta)));
      return k<T>(2.0) * (t1 - t2);
    }
  }
  if (!in_tail(fam, eta, mu)) return dev_resid(fam.tag, theta, y, mu);
  switch (pair) {
    case Pair::Logit:
    case Pair::Probit:
    case Pair::Cloglog: {
      // l1 = ln mu and l0 = ln(1 - mu), from eta.
      const auto [l1, l0] = [&]() -> std::array<T, 2> {
        switch (detail::pair_of(fam)) {
          case Pair::Logit:
            return {detail::neg_log1pexp(-eta), detail::neg_log1pexp(eta)};
          case Pair::Probit:
            return {detail::probit_side_parts<detail::kLnPhi>(eta)[0],
                    detail::probit_side_parts<detail::kLnPhi>(-eta)[0]};
          default: {
            const T u = scalar::exp(eta);
            return {detail::cloglog_ln_mu(eta, u, detail::cloglog_m(u)), -u};
          }
        }
      }();
      return detail::binomial_tail_deviance(y, l1, l0);
    }
    case Pair::GammaLog:
      return k<T>(2.0) *
             ((scalar::ln(mu) - k<T>(std::log(y))) + (k<T>(y) / mu - k<T>(1.0)));
    case Pair::InverseGaussianLog: {
      const T t = k<T>(y) / mu - k<T>(1.0);
      return t * t / k<T>(y);
    }
    case Pair::NegativeBinomial:
      return dev_resid(fam.tag, theta, y, mu);
    default:
      throw Fault(detail::kTailFault);
  }
}

template <scalar::Scalar T>
inline T cloglog_dev_resid_at(double y, const T& eta) {
  const detail::CloglogMean<T> mean = detail::cloglog_mean(eta);
  const double held = scalar::value(mean.mu);
  if (!(held <= detail::kTailLow || held >= detail::kTailHigh)) {
    return dev_resid(spec::FamilyTag::Binomial, 0.0, y, mean.mu);
  }
  // Past the clamp the mean's u is e^700, where the tail form reads e^eta itself.
  const double v = scalar::value(eta);
  if (v < -700.0 || v > 700.0) {
    return dev_resid_at(spec::Family::binomial(spec::BinomialLink::Cloglog), 0.0, y, eta, mean.mu);
  }
  return detail::cloglog_tail_deviance(y, eta, mean.u, detail::cloglog_m(mean.u, mean.r));
}

template <scalar::Scalar T>
inline CloglogTail<T> cloglog_tail(double y, const T& eta) {
  const T u = scalar::exp(eta);
  const T m = detail::cloglog_m(u);
  return {detail::cloglog_tail_row(y, u, m), detail::cloglog_tail_deviance(y, eta, u, m)};
}

// ---------------------------------------------------------------- instances

// The closed set of number types, instantiated in family.cpp.
#define VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, T)                                                   \
  PREFIX bool in_tail<T>(spec::Family, const T&, const T&);                                      \
  PREFIX T link_inv<T>(spec::Family, const T&);                                                  \
  PREFIX T mu_eta<T>(spec::Family, const T&);                                                    \
  PREFIX T variance<T>(spec::FamilyTag, const T&, double);                                       \
  PREFIX T ln_ratio<T>(double, const T&, const T&);                                              \
  PREFIX T dev_resid<T>(spec::FamilyTag, double, double, const T&);                              \
  PREFIX T row_score<T>(spec::Family, double, double, double, const T&, const T&);               \
  PREFIX T observed_weight<T>(spec::Family, double, double, double, const T&, const T&,          \
                              const T&);                                                         \
  PREFIX IrlsWeightResid<T> irls_weight_and_resid<T>(spec::Family, double, double, const T&);    \
  PREFIX T weight_eta_deriv<T>(spec::Family, double, const T&, const T&, const T&);              \
  PREFIX T observed_weight_eta_deriv<T>(spec::Family, double, double, double, const T&,          \
                                        const T&);                                               \
  PREFIX std::array<T, 4> probit_side<T>(const T&);                                              \
  PREFIX std::array<T, 5> tail_row<T>(spec::Family, double, double, const T&, const T&);         \
  PREFIX T dev_resid_at<T>(spec::Family, double, double, const T&, const T&);

#define VELTRA_FAMILY_FOR_EACH_TYPE(PREFIX)                    \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, double)                  \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<1>)           \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<4>)           \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<5>)           \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<6>)           \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<8>)           \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::Dual<12>)          \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::HyperDual<4>)      \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::HyperDual<5>)      \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::HyperDual<6>)      \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::HyperDual<8>)      \
  VELTRA_FAMILY_ROW_FUNCTIONS(PREFIX, dual::HyperDual<12>)

VELTRA_FAMILY_FOR_EACH_TYPE(extern template)

}  // namespace veltra::family
