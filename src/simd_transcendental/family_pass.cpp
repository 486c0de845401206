// family_pass: the Gaussian loop, the binomial-logit fast path and the general path (clamp
// flag, rows, tail rows, deviance), the last in blocks of 64 rows so that each block's mu and
// eta are still in L1 when its tail rows and deviance are computed.
//
// Row formulas and loops: family_pass_steps.inc, compiled once per form below. Everything after
// the rows (flag, tail rows, deviance) is one scalar code for both forms, summed in row order.
#include "simd_transcendental/family_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>

#include "fault.h"
#include "family/family.h"
#include "simd_transcendental/rows.h"
#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

namespace veltra::simd_transcendental {

namespace detail {

namespace {

// ------------------------------------------------------------------ constants

// Exponential arguments are held to [-700, 700] (exp_kernel's domain); reciprocals and square
// roots to [1e-75, 1e75], where mu^4 of the inverse links still fits a double.
inline constexpr double kEtaLow = -700.0;
inline constexpr double kEtaHigh = 700.0;
inline constexpr double kRecipLow = 1e-75;
inline constexpr double kRecipHigh = 1e75;
inline constexpr double kMeanLow = 1e-12;
inline constexpr double kMeanHigh = 0.999999999999;
inline constexpr double kWeightFloor = 1e-300;
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;
// Binomial means beyond these are tail rows (family::in_tail); the block deviance hands them
// to family::dev_resid_at.
inline constexpr double kTailLow = 1e-12;
inline constexpr double kTailHigh = 0.9999;
// Rows per block of the general path, and the length of the deviance buffers.
inline constexpr std::size_t kBlock = 64;

inline constexpr char kGaussianFault[] =
    "internal error: entered unreachable code: Gaussian is handled before dispatch";

// ------------------------------------------------------------------ pairs

// The family/link pairs of the general path, with the same reading of link codes as family/:
// binomial codes other than logit and probit are cloglog, Gamma codes other than log are
// inverse, inverse Gaussian codes other than log are inverse-squared.
enum class PassPair {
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

PassPair pair_of(spec::Family fam) {
  switch (fam.tag) {
    case spec::FamilyTag::Binomial:
      return fam.link == 0 ? PassPair::Logit : fam.link == 1 ? PassPair::Probit : PassPair::Cloglog;
    case spec::FamilyTag::Poisson:
      return PassPair::Poisson;
    case spec::FamilyTag::Gamma:
      return fam.link == 0 ? PassPair::GammaLog : PassPair::GammaInverse;
    case spec::FamilyTag::NegativeBinomial:
      return PassPair::NegativeBinomial;
    case spec::FamilyTag::InverseGaussian:
      return fam.link == 1 ? PassPair::InverseGaussianLog : PassPair::InverseGaussianInverseSquared;
    case spec::FamilyTag::Gaussian:
      break;
  }
  return PassPair::Gaussian;
}

// Pairs whose eta is clamped and written back (logit and probit leave eta alone).
template <PassPair P>
inline constexpr bool kClampsEta = P != PassPair::Logit && P != PassPair::Probit;

// ------------------------------------------------------------------ arrays of one pass

template <class V>
struct Row {
  V eta_c, mu, mup, W;
};

struct GeneralArrays {
  double* eta;
  const double* y;
  const double* pw;  // null: unit prior weights
  double* mu;
  double* w;
  double* z;  // null: no working response
  double theta;
};

struct FastArrays {
  const double* eta;
  const double* y;
  double* mu;
  double* w;
  double* z;
};

// ------------------------------------------------------------------ one row: double steps

template <class V>
  requires std::is_same_v<V, double>
[[gnu::always_inline]] inline double broadcast(double c) {
  return c;
}
template <class V>
  requires std::is_same_v<V, double>
[[gnu::always_inline]] inline double load_at(const double* p) {
  return *p;
}
[[gnu::always_inline]] inline void store(double* p, double v) { *p = v; }
[[gnu::always_inline]] inline double add(double a, double b) { return a + b; }
[[gnu::always_inline]] inline double sub(double a, double b) { return a - b; }
[[gnu::always_inline]] inline double mul(double a, double b) { return a * b; }
[[gnu::always_inline]] inline double div(double a, double b) { return a / b; }
[[gnu::always_inline]] inline double neg(double a) { return -a; }
[[gnu::always_inline]] inline double abs(double a) { return std::fabs(a); }
[[gnu::always_inline]] inline double sqrt(double a) { return std::sqrt(a); }
// lo > v ? lo : v and hi < v ? hi : v, as the 2-lane raise_to and lower_to: NaN passes.
[[gnu::always_inline]] inline double raise_to(double v, double lo) { return lo > v ? lo : v; }
[[gnu::always_inline]] inline double lower_to(double v, double hi) { return hi < v ? hi : v; }
[[gnu::always_inline]] inline bool ge(double a, double b) { return a >= b; }
[[gnu::always_inline]] inline double select(bool m, double a, double b) { return m ? a : b; }
[[gnu::always_inline]] inline double exp_v(double x) { return exp_kernel(x); }
[[gnu::always_inline]] inline double log1p_v(double f) { return log1p_kernel(f); }
[[gnu::always_inline]] inline double erfc_v(double x) { return erfc_blend_row(x); }

// ------------------------------------------------------------------ two rows: register steps

#if VELTRA_HAVE_TWO_LANE

// The register overloads beside the double ones above, which would otherwise hide them (a
// register type has no namespace for argument-dependent lookup to search).
using detail::abs;
using detail::add;
using detail::div;
using detail::ge;
using detail::lower_to;
using detail::mul;
using detail::neg;
using detail::raise_to;
using detail::select;
using detail::sqrt;
using detail::store;
using detail::sub;

template <class V>
struct PackSize {};
template <int N>
struct PackSize<Pack<N>> {
  static constexpr int value = N;
};

template <class V>
  requires(!std::is_same_v<V, double>)
VELTRA_TWO_LANE_STEP V broadcast(double c) {
  return splat<V>(c);
}
template <class V>
  requires(!std::is_same_v<V, double>)
VELTRA_TWO_LANE_STEP V load_at(const double* p) {
  if constexpr (requires { PackSize<V>::value; }) {
    return load_pack<PackSize<V>::value>(p);
  } else {
    return load(p);
  }
}
template <class V>
VELTRA_TWO_LANE_STEP V exp_v(V x) {
  return exp_lanes(x);
}
template <class V>
VELTRA_TWO_LANE_STEP V log1p_v(V f) {
  return log1p_lanes(f);
}
template <class V>
VELTRA_TWO_LANE_STEP V erfc_v(V x) {
  return erfc_blend_lanes(x);
}

#endif

// ------------------------------------------------------------------ the two forms

namespace row_form {
#define VELTRA_PASS_STEP [[gnu::always_inline]] inline
#define VELTRA_PASS_LOOP
#define VELTRA_PASS_TWO_LANE 0
#include "simd_transcendental/family_pass_steps.inc"
#undef VELTRA_PASS_STEP
#undef VELTRA_PASS_LOOP
#undef VELTRA_PASS_TWO_LANE
}  // namespace row_form

#if VELTRA_HAVE_TWO_LANE
namespace two_lane_form {
// Four registers (8 rows) side by side, as exp_fill: the exponential's chains are long.
inline constexpr int kPackRegisters = 4;
#define VELTRA_PASS_STEP VELTRA_TWO_LANE_STEP
#define VELTRA_PASS_LOOP VELTRA_TWO_LANE_TARGET
#define VELTRA_PASS_TWO_LANE 1
#include "simd_transcendental/family_pass_steps.inc"
#undef VELTRA_PASS_STEP
#undef VELTRA_PASS_LOOP
#undef VELTRA_PASS_TWO_LANE
}  // namespace two_lane_form
#endif

// ------------------------------------------------------------------ after the rows

// Whether a row of [begin, end) has its eta where a clamp changes the model, tested on the
// unclamped eta. NaN compares false everywhere, so it never raises the flag.
bool clamp_flag(PassPair pair, const double* eta, const double* y, std::size_t begin,
                std::size_t end) {
  bool flag = false;
  switch (pair) {
    case PassPair::Cloglog:
      for (std::size_t i = begin; i < end; ++i) {
        flag |= (eta[i] < kEtaLow && y[i] > 0.0) || (eta[i] > kEtaHigh && y[i] < 1.0);
      }
      break;
    case PassPair::Poisson:
    case PassPair::NegativeBinomial:
    case PassPair::GammaLog:
    case PassPair::InverseGaussianLog:
      for (std::size_t i = begin; i < end; ++i) {
        flag |= eta[i] > kEtaHigh || (eta[i] < kEtaLow && y[i] > 0.0);
      }
      break;
    case PassPair::GammaInverse:
    case PassPair::InverseGaussianInverseSquared:
      // Every eta at or below zero (an invalid mean) is also below the clamp.
      for (std::size_t i = begin; i < end; ++i) {
        flag |= eta[i] > kRecipHigh || eta[i] < kRecipLow;
      }
      break;
    default:
      break;
  }
  return flag;
}

// Tail rows of [begin, end): weight and working response from family::tail_row; mu stays.
void tail_rows(spec::Family fam, PassPair pair, const GeneralArrays& a, std::size_t begin,
               std::size_t end) {
  switch (pair) {
    case PassPair::Poisson:
    case PassPair::GammaInverse:
    case PassPair::InverseGaussianInverseSquared:
      return;  // no tail form
    default:
      break;
  }
  for (std::size_t i = begin; i < end; ++i) {
    const double eta = a.eta[i];
    const double mu = a.mu[i];
    if (!family::in_tail(fam, eta, mu)) continue;
    const std::array<double, 5> t = family::tail_row(fam, a.theta, a.y[i], eta, mu);
    const double Wt = a.pw != nullptr ? a.pw[i] * t[1] : t[1];
    a.w[i] = clamp_below(Wt, kWeightFloor);
    if (a.z != nullptr) a.z[i] = t[0] / clamp_below(t[1], kWeightFloor) + eta;
  }
}

// a ln(1 + a) / a from the block's logarithm of fl(1 + a): a ln(1 + a) / (fl(1 + a) - 1) carries
// the rounding of 1 + a into both factors, so the ratio keeps full precision near a = 0.
inline double l_of(double a, double one_plus_a, double ln_one_plus_a) {
  return one_plus_a == 1.0 ? a : a * ln_one_plus_a / (one_plus_a - 1.0);
}

// Binomial deviance of [begin, end): y ln(y/mu) + (1 - y) ln((1 - y)/(1 - mu)), twice, with
// both logarithms of ratios near 1 taken from one ln_pos_fill of the block.
void binomial_deviance(spec::Family fam, const GeneralArrays& a, std::size_t begin,
                       std::size_t end, double& deviance, bool& nan_mean) {
  std::array<double, kBlock> ra, rb, la, lb;
  const std::size_t m = end - begin;
  for (std::size_t k = 0; k < m; ++k) {
    const double mu = a.mu[begin + k];
    const double y = a.y[begin + k];
    ra[k] = (y - mu) / mu;
    rb[k] = (mu - y) / (1.0 - mu);
    la[k] = 1.0 + ra[k];
    lb[k] = 1.0 + rb[k];
    nan_mean |= std::isnan(mu);
  }
  ln_fill_unchecked(la.data(), m);
  ln_fill_unchecked(lb.data(), m);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = begin + k;
    const double mu = a.mu[i];
    const double y = a.y[i];
    double unit;
    if (mu <= kTailLow || mu >= kTailHigh) {
      unit = family::dev_resid_at(fam, kNaN, y, a.eta[i], mu);
    } else {
      // Each ratio by its logarithm near 1 unless the ratio is far below 1, where the two
      // system logarithms are accurate and the block value would not be.
      double t1 = 0.0;
      if (y > 0.0) {
        t1 = y < mu / 2.0 ? y * (std::log(y) - std::log(mu))
                          : y * l_of(ra[k], 1.0 + ra[k], la[k]);
      }
      double t2 = 0.0;
      if (y < 1.0) {
        t2 = (1.0 - y) < (1.0 - mu) / 2.0
                 ? (1.0 - y) * (std::log(1.0 - y) - std::log(1.0 - mu))
                 : (1.0 - y) * l_of(rb[k], 1.0 + rb[k], lb[k]);
      }
      unit = 2.0 * (t1 + t2);
    }
    deviance += a.pw != nullptr ? a.pw[i] * unit : unit;
  }
}

// Negative-binomial deviance of [begin, end), theta = T:
// 2 [y ln(y/mu) - (y + T) ln((y + T)/(mu + T))] = 2 (t1 - T t2), with
// t1 = y ln((y/(T + y)) / (mu/(T + mu))) and t2 = ln((T + y)/(T + mu)).
void negative_binomial_deviance(const GeneralArrays& a, std::size_t begin, std::size_t end,
                                double& deviance, bool& nan_mean) {
  std::array<double, kBlock> ra, rb, la, lb;
  const double T = a.theta;
  const std::size_t m = end - begin;
  for (std::size_t k = 0; k < m; ++k) {
    const double mu = a.mu[begin + k];
    const double y = a.y[begin + k];
    const double tm = T + mu;
    // T (y - mu) / (mu (T + y)), as T (y - mu) / ((T + mu)(T + y)) over mu / (T + mu).
    ra[k] = (T * (y - mu) / (tm * (T + y))) / (mu / tm);
    rb[k] = (y - mu) / tm;
    la[k] = 1.0 + ra[k];
    lb[k] = 1.0 + rb[k];
    nan_mean |= std::isnan(mu);
  }
  ln_fill_unchecked(la.data(), m);
  ln_fill_unchecked(lb.data(), m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = begin + k;
    const double mu = a.mu[i];
    const double y = a.y[i];
    const double ty = T + y;
    const double tm = T + mu;
    double t1 = 0.0;
    if (y > 0.0) {
      const double q = y / ty;
      const double r = mu / tm;
      t1 = q < r / 2.0 ? y * (std::log(q) - std::log(r)) : y * l_of(ra[k], 1.0 + ra[k], la[k]);
    }
    const double t2 =
        ty < tm / 2.0 ? std::log(ty) - std::log(tm) : l_of(rb[k], 1.0 + rb[k], lb[k]);
    const double unit = 2.0 * (t1 - T * t2);
    deviance += a.pw != nullptr ? a.pw[i] * unit : unit;
  }
}

// The other families' deviance of [begin, end), row by row.
void row_deviance(spec::Family fam, const GeneralArrays& a, std::size_t begin, std::size_t end,
                  double& deviance) {
  for (std::size_t i = begin; i < end; ++i) {
    const double unit = family::dev_resid_at(fam, a.theta, a.y[i], a.eta[i], a.mu[i]);
    deviance += a.pw != nullptr ? a.pw[i] * unit : unit;
  }
}

// ------------------------------------------------------------------ the three paths

FamilyPassResult gaussian_pass(std::span<const double> eta, const double* y, const double* pw,
                               double* mu, double* w, double* z) {
  double deviance = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double e = eta[i];
    const double p = pw != nullptr ? pw[i] : 1.0;
    const double r = y[i] - e;
    mu[i] = e;
    w[i] = clamp_below(p, kWeightFloor);
    if (z != nullptr) z[i] = e + r;
    deviance += pw != nullptr ? p * (r * r) : r * r;
  }
  return {false, deviance};
}

FamilyPassResult fast_pass(const FastArrays& a, std::size_t n, double s, bool two_lane) {
#if VELTRA_HAVE_TWO_LANE
  const double softplus = two_lane ? two_lane_form::fast_rows(a, n) : row_form::fast_rows(a, n);
#else
  (void)two_lane;
  const double softplus = row_form::fast_rows(a, n);
#endif
  return {false, 2.0 * (softplus - s)};
}

FamilyPassResult general_pass(spec::Family fam, PassPair pair, const GeneralArrays& a,
                              std::size_t n, bool two_lane) {
  FamilyPassResult out;
  bool nan_mean = false;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = std::min(n, begin + kBlock);
    if (!out.flag) out.flag = clamp_flag(pair, a.eta, a.y, begin, end);
#if VELTRA_HAVE_TWO_LANE
    if (two_lane) {
      two_lane_form::general_block(pair, a, begin, end);
    } else
#endif
    {
      row_form::general_block(pair, a, begin, end);
    }
    tail_rows(fam, pair, a, begin, end);
    switch (fam.tag) {
      case spec::FamilyTag::Binomial:
        binomial_deviance(fam, a, begin, end, out.deviance, nan_mean);
        break;
      case spec::FamilyTag::NegativeBinomial:
        negative_binomial_deviance(a, begin, end, out.deviance, nan_mean);
        break;
      default:
        row_deviance(fam, a, begin, end, out.deviance);
        break;
    }
  }
  (void)two_lane;
  if (nan_mean) out.deviance = std::numeric_limits<double>::quiet_NaN();
  return out;
}

void check_length(std::size_t length, std::size_t n, const char* fault) {
  if (length < n) throw Fault(fault);
}

}  // namespace
}  // namespace detail

FamilyPassResult family_pass(spec::Family family, std::span<double> eta,
                             std::span<const double> y, std::span<const double> prior_weights,
                             double theta, double s, bool general, std::span<double> mu,
                             std::span<double> w, std::span<double> z) {
  using namespace detail;
  const std::size_t n = eta.size();
  const PassPair pair = pair_of(family);
  const bool fast = pair == PassPair::Logit && !general;
  if (!fast) {
    check_length(y.size(), n, "family_pass: y is shorter than eta");
    if (!prior_weights.empty()) {
      check_length(prior_weights.size(), n, "family_pass: prior weights are shorter than eta");
    }
  } else if (!z.empty()) {
    check_length(y.size(), n, "family_pass: y is shorter than eta");
  }
  check_length(mu.size(), n, "family_pass: mu is shorter than eta");
  check_length(w.size(), n, "family_pass: w is shorter than eta");
  if (!z.empty()) check_length(z.size(), n, "family_pass: z is shorter than eta");

  const double* pw = prior_weights.empty() ? nullptr : prior_weights.data();
  double* zp = z.empty() ? nullptr : z.data();
  if (pair == PassPair::Gaussian) return gaussian_pass(eta, y.data(), pw, mu.data(), w.data(), zp);
  const bool two_lane = use_two_lane();
  if (fast) return fast_pass({eta.data(), y.data(), mu.data(), w.data(), zp}, n, s, two_lane);
  const GeneralArrays arrays{eta.data(), y.data(), pw, mu.data(), w.data(), zp, theta};
  return general_pass(family, pair, arrays, n, two_lane);
}

}  // namespace veltra::simd_transcendental
