// family_pass: the Gaussian loop, the binomial-logit fast path and the general path (clamp
// flag, rows, tail rows, deviance), the last in blocks of 64 rows so that each block's mu and
// eta are still in L1 when its tail rows and deviance are computed.
//
// Row formulas, the deviance's ratio and unit steps and their loops: family_pass_steps.inc,
// compiled once per form below (row, 2-lane and, on x86-64, 4-lane and 8-lane). The clamp flag, the tail rows, the rows left to the
// row-at-a-time deviance step and the sums are one scalar code for both forms; every sum runs
// in row order, except the fast path's (even and odd rows apart, then added).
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
#include "simd_transcendental/eight_lane.h"
#include "simd_transcendental/four_lane.h"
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
// Below this g = e^eta the complementary log-log mean is the series of -expm1(-g) to g^10.
inline constexpr double kCloglogSeriesEdge = 0.125;
inline constexpr int kCloglogSeriesTerms = 10;
inline constexpr double kWeightFloor = 1e-300;
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;
// Binomial means beyond these are tail rows (family::in_tail); the block deviance hands them
// to family::dev_resid_at.
inline constexpr double kTailLow = 1e-12;
inline constexpr double kTailHigh = 0.9999;
// Negative binomial, Gamma log and inverse Gaussian log rows with |eta| beyond this are tail rows.
inline constexpr double kTailEta = 230.0;
// The block step's mark of a negative-binomial tail row whose ratios are not far from 1.
inline constexpr double kTailMark = 4.0;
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

// A row's unit deviance and its mark for the row-at-a-time step (0: none).
template <class V>
struct UnitMark {
  V unit, fix;
};

struct GeneralArrays {
  double* eta;
  const double* y;
  const double* pw;  // null: unit prior weights
  double* mu;
  double* w;
  double* z;  // null: no working response
  double theta;
  double* mup = nullptr;  // probit only: mu' of each row, or null
};

struct FastArrays {
  const double* eta;
  const double* y;
  double* mu;
  double* w;
  double* z;
};

// One block's deviance scratch: eta, mu and y at the block's first row; the two ratios, the
// values whose logarithms are taken (then the logarithms), the unit deviances and the rows left
// to the row-at-a-time step (fix != 0).
struct DevianceBlock {
  const double* eta;
  const double* mu;
  const double* y;
  const double* pw;  // null: unit prior weights
  double* ra;
  double* rb;
  double* la;
  double* lb;
  double* unit;
  double* fix;
  double theta;
};

// The loops of one form (row or 2-lane), chosen once per pass.
struct Form {
  void (*general_block)(PassPair, const GeneralArrays&, std::size_t, std::size_t);
  double (*fast_rows)(const FastArrays&, std::size_t);
  bool (*any_not_binary)(const double*, std::size_t);
  void (*binomial_ratios)(const DevianceBlock&, std::size_t, bool);
  // The unit steps also add the block's weighted unit deviances to the sum, in row order, and
  // return whether some row is left to the row step (then the sum is the caller's to redo).
  bool (*binomial_units)(const DevianceBlock&, std::size_t, bool, double&);
  void (*negative_binomial_ratios)(const DevianceBlock&, std::size_t);
  bool (*negative_binomial_units)(const DevianceBlock&, std::size_t, double&);
  void (*poisson_ratios)(const DevianceBlock&, std::size_t);
  bool (*poisson_units)(const DevianceBlock&, std::size_t, double&);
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
[[gnu::always_inline]] inline bool gt(double a, double b) { return a > b; }
[[gnu::always_inline]] inline bool lt(double a, double b) { return a < b; }
[[gnu::always_inline]] inline bool ge(double a, double b) { return a >= b; }
[[gnu::always_inline]] inline bool eq(double a, double b) { return a == b; }
[[gnu::always_inline]] inline double select(bool m, double a, double b) { return m ? a : b; }
// m ? a : +0, as the 2-lane keep (a bit mask).
[[gnu::always_inline]] inline double keep(bool m, double a) { return m ? a : 0.0; }
[[gnu::always_inline]] inline double exp_v(double x) { return exp_kernel(x); }
[[gnu::always_inline]] inline double log1p_v(double f) { return log1p_kernel(f); }
[[gnu::always_inline]] inline double erfc_v(double x) { return erfc_blend_row(x); }

// ------------------------------------------------------------------ two rows: register steps

#if VELTRA_HAVE_TWO_LANE

// The register overloads beside the double ones above, which would otherwise hide them (a
// register type has no namespace for argument-dependent lookup to search).
using detail::abs;
using detail::add;
using detail::bits_or;
using detail::div;
using detail::eq;
using detail::ge;
using detail::gt;
using detail::keep;
using detail::lt;
using detail::lower_to;
using detail::mul;
using detail::neg;
using detail::raise_to;
using detail::select;
using detail::sqrt;
using detail::store;
using detail::sub;

#if VELTRA_HAVE_FOUR_LANE
// The 4-lane overloads join the sets above; clamp_below's double and 2-lane overloads, which
// live in detail itself, are named again so that the 4-lane ones do not hide them.
using detail::clamp_below;
using four_lane::abs;
using four_lane::add;
using four_lane::bits_or;
using four_lane::clamp_below;
using four_lane::div;
using four_lane::eq;
using four_lane::ge;
using four_lane::gt;
using four_lane::keep;
using four_lane::lt;
using four_lane::lower_to;
using four_lane::mul;
using four_lane::neg;
using four_lane::raise_to;
using four_lane::select;
using four_lane::sqrt;
using four_lane::store;
using four_lane::sub;
#endif
#if VELTRA_HAVE_EIGHT_LANE
using eight_lane::abs;
using eight_lane::add;
using eight_lane::bits_or;
using eight_lane::clamp_below;
using eight_lane::div;
using eight_lane::eq;
using eight_lane::ge;
using eight_lane::gt;
using eight_lane::keep;
using eight_lane::lt;
using eight_lane::lower_to;
using eight_lane::mul;
using eight_lane::neg;
using eight_lane::raise_to;
using eight_lane::select;
using eight_lane::sqrt;
using eight_lane::store;
using eight_lane::sub;
#endif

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
#define VELTRA_PASS_WIDE 0
#include "simd_transcendental/family_pass_steps.inc"
#undef VELTRA_PASS_STEP
#undef VELTRA_PASS_LOOP
#undef VELTRA_PASS_TWO_LANE
#undef VELTRA_PASS_WIDE
}  // namespace row_form

#if VELTRA_HAVE_TWO_LANE
namespace two_lane_form {
// Registers side by side: enough independent chains to hide the latency of the exponential's
// and logarithm's steps, few enough live values that their constants mostly stay in registers.
// Measured (bench/family_pass_bench): 2 for the general path, 3 for the fast path; 4 spilled
// and ran slower on both.
inline constexpr int kPackRegisters = 2;
inline constexpr int kFastPackRegisters = 3;
#define VELTRA_PASS_STEP VELTRA_TWO_LANE_STEP
#define VELTRA_PASS_LOOP VELTRA_TWO_LANE_TARGET
#define VELTRA_PASS_TWO_LANE 1
#define VELTRA_PASS_WIDE 0
#include "simd_transcendental/family_pass_steps.inc"
#undef VELTRA_PASS_STEP
#undef VELTRA_PASS_LOOP
#undef VELTRA_PASS_TWO_LANE
#undef VELTRA_PASS_WIDE
}  // namespace two_lane_form
#endif

#if VELTRA_HAVE_FOUR_LANE
namespace four_lane_form {
#define VELTRA_WIDE four_lane
#define VELTRA_WIDE_WIDTH 4
#define VELTRA_WIDE_STEP VELTRA_FOUR_LANE_STEP
#define VELTRA_WIDE_TARGET VELTRA_FOUR_LANE_TARGET
#include "simd_transcendental/wide_form.inc"
#undef VELTRA_WIDE
#undef VELTRA_WIDE_WIDTH
#undef VELTRA_WIDE_STEP
#undef VELTRA_WIDE_TARGET
}  // namespace four_lane_form
#endif

#if VELTRA_HAVE_EIGHT_LANE
namespace eight_lane_form {
#define VELTRA_WIDE eight_lane
#define VELTRA_WIDE_WIDTH 8
#define VELTRA_WIDE_STEP VELTRA_EIGHT_LANE_STEP
#define VELTRA_WIDE_TARGET VELTRA_EIGHT_LANE_TARGET
#include "simd_transcendental/wide_form.inc"
#undef VELTRA_WIDE
#undef VELTRA_WIDE_WIDTH
#undef VELTRA_WIDE_STEP
#undef VELTRA_WIDE_TARGET
}  // namespace eight_lane_form
#endif

// ------------------------------------------------------------------ after the rows

// Whether a row of [begin, end) has its eta where a clamp changes the model, tested on the
// unclamped eta. NaN compares false everywhere, so it never raises the flag.
//
// A Poisson or negative-binomial row with a count and eta below the clamp does not: its mean
// e^eta < 1e-304 is nothing next to the count (or the shape), its weight sits on the floor and
// its score is y at eta and at -700 alike. Only its unit deviance, 2 y (ln y - eta) plus terms
// that do not move with eta to the last bit, depends on eta; the clamped row gives it at -700,
// and the rest, pw 2 y (-700 - eta), goes into `below`.
bool clamp_flag(PassPair pair, const double* eta, const double* y, const double* pw,
                std::size_t begin, std::size_t end, double& below) {
  bool flag = false;
  switch (pair) {
    case PassPair::Poisson:
    case PassPair::NegativeBinomial:
      for (std::size_t i = begin; i < end; ++i) {
        flag |= eta[i] > kEtaHigh;
        if (eta[i] < kEtaLow && y[i] > 0.0) {
          const double u = 2.0 * y[i] * (kEtaLow - eta[i]);
          below += pw != nullptr ? pw[i] * u : u;
        }
      }
      break;
    case PassPair::Cloglog:
      // A success share below the clamp is the Poisson count's case: ln mu = eta - e^eta/2 and
      // ln(1 - mu) = -e^eta are eta and 0 to the last bit, the score is y and the weight sits on
      // the floor, so only 2 y (-700 - eta) is left of the move past -700.
      for (std::size_t i = begin; i < end; ++i) {
        flag |= (eta[i] > kEtaHigh) & (y[i] < 1.0);
        if (eta[i] < kEtaLow && y[i] > 0.0) {
          const double u = 2.0 * y[i] * (kEtaLow - eta[i]);
          below += pw != nullptr ? pw[i] * u : u;
        }
      }
      break;
    case PassPair::GammaLog:
    case PassPair::InverseGaussianLog:
      for (std::size_t i = begin; i < end; ++i) {
        flag |= (eta[i] > kEtaHigh) | ((eta[i] < kEtaLow) & (y[i] > 0.0));
      }
      break;
    case PassPair::GammaInverse:
    case PassPair::InverseGaussianInverseSquared:
      // Every eta at or below zero (an invalid mean) is also below the clamp.
      for (std::size_t i = begin; i < end; ++i) {
        flag |= (eta[i] > kRecipHigh) | (eta[i] < kRecipLow);
      }
      break;
    default:
      break;
  }
  return flag;
}

// A tail row's weight and working response from its tail_row t; mu stays. The weights are
// floored at w_floor (family::tail_weight_floor).
void set_tail_row(const GeneralArrays& a, std::size_t i, double w_floor,
                  const std::array<double, 5>& t) {
  const double eta = a.eta[i];
  const double Wt = a.pw != nullptr ? a.pw[i] * t[1] : t[1];
  a.w[i] = clamp_below(Wt, w_floor);
  if (a.z != nullptr) a.z[i] = t[0] / clamp_below(t[1], w_floor) + eta;
}

// The same from family::tail_row.
void tail_row_at(spec::Family fam, const GeneralArrays& a, std::size_t i) {
  set_tail_row(a, i, family::tail_weight_floor(fam),
               family::tail_row(fam, a.theta, a.y[i], a.eta[i], a.mu[i]));
}

// Tail rows of [begin, end) for the pairs whose deviance goes row by row: Gamma log and
// inverse Gaussian log (|eta| > 230; family::in_tail, inlined). The binomial and negative
// binomial find theirs in the block deviance's scan.
void tail_rows(spec::Family fam, PassPair pair, const GeneralArrays& a, std::size_t begin,
               std::size_t end) {
  if (pair != PassPair::GammaLog && pair != PassPair::InverseGaussianLog) return;
  for (std::size_t i = begin; i < end; ++i) {
    if (std::fabs(a.eta[i]) > kTailEta) tail_row_at(fam, a, i);
  }
}

// The binomial unit deviance of a row the block step left (fix != 0): a tail row by
// family::dev_resid_at, else with the system logarithm for a ratio far below 1.
double binomial_row(spec::Family fam, double eta, double mu, double y, double a, double ln_a,
                    double b, double ln_b) {
  if (mu <= kTailLow || mu >= kTailHigh) {
    return family::dev_resid_at(fam, std::numeric_limits<double>::quiet_NaN(), y, eta, mu);
  }
  double t1 = 0.0;
  if (y > 0.0) {
    t1 = y < mu / 2.0 ? y * (std::log(y) - std::log(mu)) : y * row_form::ratio_log(a, ln_a);
  }
  double t2 = 0.0;
  if (y < 1.0) {
    t2 = (1.0 - y) < (1.0 - mu) / 2.0 ? (1.0 - y) * (std::log(1.0 - y) - std::log(1.0 - mu))
                                      : (1.0 - y) * row_form::ratio_log(b, ln_b);
  }
  return 2.0 * (t1 + t2);
}

// The same for the negative binomial (T = theta).
double negative_binomial_row(double T, double mu, double y, double a, double ln_a, double b,
                             double ln_b) {
  const double ty = T + y;
  const double tm = T + mu;
  double t1 = 0.0;
  if (y > 0.0) {
    const double q = y / ty;
    const double r = mu / tm;
    t1 = q < r / 2.0 ? y * (std::log(q) - std::log(r)) : y * row_form::ratio_log(a, ln_a);
  }
  const double t2 = ty < tm / 2.0 ? std::log(ty) - std::log(tm) : row_form::ratio_log(b, ln_b);
  return 2.0 * (t1 - T * t2);
}

// Binomial, Poisson and negative-binomial deviance of [begin, end): the ratios of every row, their
// logarithms by ln_pos_fill, the unit deviances, then the rows left to the row step, summed in
// row order. A NaN mean makes its unit deviance NaN, and so the sum. The rows left to the row
// step include the tail rows, whose weight and working response are replaced on the way.
void block_deviance(const Form& form, spec::Family fam, PassPair pair, const GeneralArrays& a,
                    std::size_t begin, std::size_t end, double& deviance) {
  std::array<double, kBlock> ra, rb, la, lb, unit, fix;
  const std::size_t m = end - begin;
  const double* y = a.y + begin;
  const double* pw = a.pw != nullptr ? a.pw + begin : nullptr;
  const DevianceBlock d{a.eta + begin, a.mu + begin, y,           pw,         ra.data(),
                        rb.data(),     la.data(),    lb.data(),   unit.data(), fix.data(),
                        a.theta};
  // The unit steps' sum, which stands unless a row is left to the row step.
  double sum = deviance;
  if (fam.tag == spec::FamilyTag::Binomial) {
    // 0/1 responses need one logarithm per row and no ratio; another response in the block
    // needs both ratios and their logarithms.
    const bool both = form.any_not_binary(y, m);
    const bool cloglog = pair == PassPair::Cloglog;
    form.binomial_ratios(d, m, both);
    ln_fill_unchecked(la.data(), m);
    if (both) ln_fill_unchecked(lb.data(), m);
    if (!form.binomial_units(d, m, both, sum)) {
      deviance = sum;
      return;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double u = unit[k];
      if (fix[k] != 0.0) {
        const std::size_t i = begin + k;
        const bool tail = a.mu[i] <= kTailLow || a.mu[i] >= kTailHigh;
        if (tail && cloglog) {
          // One e^eta and one expm1 for the row's weight and its deviance.
          const family::CloglogTail<double> t = family::cloglog_tail(y[k], a.eta[i]);
          set_tail_row(a, i, family::tail_weight_floor(fam), t.row);
          deviance += pw != nullptr ? pw[k] * t.deviance : t.deviance;
          continue;
        }
        if (tail) tail_row_at(fam, a, i);
        // b and ln(1 + b): in rb and lb for a success, else in ra and la. Without both, the
        // rows left are tail rows, which binomial_row takes to dev_resid_at before any ratio.
        const bool b_apart = both && y[k] > 0.0;
        u = binomial_row(fam, a.eta[i], a.mu[i], y[k], ra[k], la[k], b_apart ? rb[k] : ra[k],
                         b_apart ? lb[k] : la[k]);
      }
      deviance += pw != nullptr ? pw[k] * u : u;
    }
  } else if (fam.tag == spec::FamilyTag::Poisson) {
    form.poisson_ratios(d, m);
    ln_fill_unchecked(la.data(), m);
    if (!form.poisson_units(d, m, sum)) {
      deviance = sum;
      return;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double u = unit[k];
      if (fix[k] != 0.0) {
        const std::size_t i = begin + k;
        u = 2.0 * (y[k] * (std::log(y[k]) - std::log(a.mu[i])) - (y[k] - a.mu[i]));
      }
      deviance += pw != nullptr ? pw[k] * u : u;
    }
  } else {
    form.negative_binomial_ratios(d, m);
    ln_fill_unchecked(la.data(), m);
    ln_fill_unchecked(lb.data(), m);
    if (!form.negative_binomial_units(d, m, sum)) {
      deviance = sum;
      return;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double u = unit[k];
      if (fix[k] != 0.0) {
        const std::size_t i = begin + k;
        if (std::fabs(a.eta[i]) > kTailEta) tail_row_at(fam, a, i);
        // A tail row keeps the block form of its deviance; only a far ratio needs redoing.
        if (fix[k] != kTailMark) {
          u = negative_binomial_row(a.theta, a.mu[i], y[k], ra[k], la[k], rb[k], lb[k]);
        }
      }
      deviance += pw != nullptr ? pw[k] * u : u;
    }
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

FamilyPassResult fast_pass(const Form& form, const FastArrays& a, std::size_t n, double s) {
  return {false, 2.0 * (form.fast_rows(a, n) - s)};
}

FamilyPassResult general_pass(const Form& form, spec::Family fam, PassPair pair,
                              const GeneralArrays& a, std::size_t n) {
  FamilyPassResult out;
  const bool blocks = fam.tag == spec::FamilyTag::Binomial ||
                      fam.tag == spec::FamilyTag::NegativeBinomial ||
                      fam.tag == spec::FamilyTag::Poisson;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = std::min(n, begin + kBlock);
    // Every block adds its counts below the clamp, flagged or not, as the dual pass does.
    double below = 0.0;
    if (clamp_flag(pair, a.eta, a.y, a.pw, begin, end, below)) out.flag = true;
    form.general_block(pair, a, begin, end);
    tail_rows(fam, pair, a, begin, end);
    if (blocks) {
      block_deviance(form, fam, pair, a, begin, end, out.deviance);
    } else {
      row_deviance(fam, a, begin, end, out.deviance);
    }
    if (below != 0.0) out.deviance += below;
  }
  return out;
}

const Form& active_form() {
#if VELTRA_HAVE_EIGHT_LANE
  if (use_eight_lane()) return eight_lane_form::kForm;
#endif
#if VELTRA_HAVE_FOUR_LANE
  if (use_four_lane()) return four_lane_form::kForm;
#endif
#if VELTRA_HAVE_TWO_LANE
  if (use_two_lane()) return two_lane_form::kForm;
#endif
  return row_form::kForm;
}

void check_length(std::size_t length, std::size_t n, const char* fault) {
  if (length < n) throw Fault(fault);
}

}  // namespace
}  // namespace detail

FamilyPassResult family_pass(spec::Family family, std::span<double> eta,
                             std::span<const double> y, std::span<const double> prior_weights,
                             double theta, double s, bool general, std::span<double> mu,
                             std::span<double> w, std::span<double> z,
                             std::span<double> mu_prime) {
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
  if (!mu_prime.empty()) {
    check_length(mu_prime.size(), n, "family_pass: mu_prime is shorter than eta");
    if (pair != PassPair::Probit) throw Fault("family_pass: mu_prime is written for the probit only");
  }

  const double* pw = prior_weights.empty() ? nullptr : prior_weights.data();
  double* zp = z.empty() ? nullptr : z.data();
  if (pair == PassPair::Gaussian) return gaussian_pass(eta, y.data(), pw, mu.data(), w.data(), zp);
  const Form& form = active_form();
  if (fast) return fast_pass(form, {eta.data(), y.data(), mu.data(), w.data(), zp}, n, s);
  const GeneralArrays arrays{eta.data(), y.data(), pw, mu.data(), w.data(), zp, theta,
                            mu_prime.empty() ? nullptr : mu_prime.data()};
  return general_pass(form, family, pair, arrays, n);
}

}  // namespace veltra::simd_transcendental
