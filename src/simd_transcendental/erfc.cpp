// erfc_cody, the branch-free erfc in its row and 2-lane forms, and ln_phi_fill.
#include <cmath>
#include <cstddef>
#include <span>

#include "fault.h"
#include "simd_transcendental/rows.h"
#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

namespace veltra::simd_transcendental {

namespace detail {

namespace {

// Phi(-|x|) = erfc(|x|/sqrt2)/2 = d, the smaller tail, and where it goes: values[i] gets Phi(x)
// (1 - d on the right), scratch[i] gets -d on the right for the ln(1 - d) correction, else 0.
// The caller computes d by the blend's row form of its build.
[[gnu::always_inline]] inline double phi_tail_argument(double x) { return std::fabs(x) * kRsqrt2; }
[[gnu::always_inline]] inline void phi_store(double* values, double* scratch, std::size_t i, double d) {
  const double x = values[i];
  values[i] = x > 0.0 ? 1.0 - d : d;
  scratch[i] = x > 0.0 ? -d : 0.0;
}

#if VELTRA_HAVE_TWO_LANE
// Two registers (4 values) side by side: the three regions and two exponentials already give
// each register several independent chains.
constexpr int kBlendRegisters = 2;

VELTRA_TWO_LANE_TARGET double erfc_blend_fused(double x) { return ErfcBlendSteps{}(x); }

VELTRA_TWO_LANE_TARGET void erfc_blend_two_lane(double* v, std::size_t n) {
  two_lane_loop<kBlendRegisters>(v, n, ErfcBlendSteps{});
}

// phi_store of the blend on every lane of V, at values + i and scratch + i.
template <typename V, typename Load>
VELTRA_TWO_LANE_STEP void phi_lanes(double* values, double* scratch, std::size_t i, Load load_v) {
  const V zero = splat<V>(0.0);
  const V x = load_v(values + i);
  const V d = mul(splat<V>(0.5), erfc_blend_lanes(mul(abs(x), splat<V>(kRsqrt2))));
  const auto right = gt(x, zero);
  store(values + i, select(right, sub(splat<V>(1.0), d), d));
  store(scratch + i, keep(right, neg(d)));
}

struct LoadPack {
  VELTRA_TWO_LANE_STEP Pack<kBlendRegisters> operator()(const double* p) const {
    return load_pack<kBlendRegisters>(p);
  }
};
struct LoadLanes {
  VELTRA_TWO_LANE_STEP Lanes operator()(const double* p) const { return load(p); }
};

VELTRA_TWO_LANE_TARGET void phi_two_lane(double* values, double* scratch, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 * kBlendRegisters <= n; i += 2 * kBlendRegisters) {
    phi_lanes<Pack<kBlendRegisters>>(values, scratch, i, LoadPack{});
  }
  for (; i + 2 <= n; i += 2) phi_lanes<Lanes>(values, scratch, i, LoadLanes{});
  if (i < n) phi_store(values, scratch, i, 0.5 * erfc_blend_row_paired(phi_tail_argument(values[i])));
}
#endif

double erfc_blend_plain(double x) { return erfc_blend_row(x); }

}  // namespace
}  // namespace detail

double erfc_cody(double x) {
  using namespace detail;
  const double a = std::fabs(x);
  double r;
  if (a <= kThresh) {
    const double y = a > kXsmall ? x * x : 0.0;
    double num = kA[4] * y;
    double den = y;
    for (std::size_t i = 0; i < 3; ++i) {
      num = (num + kA[i]) * y;
      den = (den + kB[i]) * y;
    }
    // erfc = 1 - erf; the sign of x is carried by x itself.
    return 1.0 - x * (num + kA[3]) / (den + kB[3]);
  } else if (a <= 4.0) {
    double num = kC[8] * a;
    double den = a;
    for (std::size_t i = 0; i < 7; ++i) {
      num = (num + kC[i]) * a;
      den = (den + kD[i]) * a;
    }
    r = (num + kC[7]) / (den + kD[7]);
  } else if (a < kXbig) {
    const double z = 1.0 / (x * x);
    double num = kP[5] * z;
    double den = z;
    for (std::size_t i = 0; i < 4; ++i) {
      num = (num + kP[i]) * z;
      den = (den + kQ[i]) * z;
    }
    r = z * (num + kP[4]) / (den + kQ[4]);
    r = (kSqrPi - r) / a;
  } else if (a >= kXbig) {
    return x < 0.0 ? 2.0 : 0.0;
  } else {
    return x;  // NaN fails every region test
  }
  // exp(-a^2) as exp(-c^2) exp(-(a + c)(a - c)) with c = a truncated to 1/16: c^2 is exact and
  // the second exponent is below 2a/16, so its rounding is tiny. Rounding a^2 itself would cost
  // up to 6e-14 absolute at a^2 ~ 700, the same relative error in exp(-a^2).
  const double c = std::trunc(16.0 * a) * 0.0625;
  r = (std::exp(-c * c) * std::exp(-((a + c) * (a - c)))) * r;
  return x < 0.0 ? 2.0 - r : r;
}

double scalar_erfc_blend(double x) {
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) return detail::erfc_blend_fused(x);
#endif
  return detail::erfc_blend_plain(x);
}

void erfc_blend_fill(std::span<double> values) {
  double* v = values.data();
  const std::size_t n = values.size();
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) return detail::erfc_blend_two_lane(v, n);
#endif
  for (std::size_t i = 0; i < n; ++i) v[i] = detail::erfc_blend_plain(v[i]);
}

void ln_phi_fill(std::span<double> values, std::size_t n, std::span<double, 128> scratch) {
  if (n > scratch.size()) throw Fault("ln_phi_fill: n must be at most 128");
  if (n > values.size()) throw Fault("ln_phi_fill: n must not exceed the length of values");
  double* v = values.data();
  double* b = scratch.data();
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) {
    detail::phi_two_lane(v, b, n);
  } else
#endif
  {
    for (std::size_t i = 0; i < n; ++i) {
      detail::phi_store(v, b, i, 0.5 * detail::erfc_blend_row(detail::phi_tail_argument(v[i])));
    }
  }
  detail::ln_fill_unchecked(v, n);
  // Right half: ln(1 - d) from the stored 1 + b loses the small d; ln(1 + b) is recovered as
  // ln(fl(1 + b)) b / (fl(1 + b) - 1), and is b itself where 1 + b rounds to 1.
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] < 0.0) {
      const double one_plus = b[i] + 1.0;
      v[i] = one_plus != 1.0 ? b[i] * v[i] / (one_plus - 1.0) : b[i];
    }
  }
}

}  // namespace veltra::simd_transcendental
