// erfc_cody, the branch-free erfc in its row and 2-lane forms, and ln_phi_fill.
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Phi of up to 128 values by region: the tail arguments a = |x|/sqrt2 are sorted (stably,
// without branches) into erfc's three regions and each list runs only its own region's steps,
// two lanes at a time (a list of odd length is padded with a copy of its last argument). The
// branch-free blend computes all three regions and both exponentials for every value, where a
// value in region 1 needs neither exponential; each region here takes the blend's own steps, so
// every value gets the bits the blend would select for it.
template <typename Steps>
VELTRA_TWO_LANE_STEP void region_loop(double* v, std::size_t n, Steps steps) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store(v + i, steps(load_pack<2>(v + i)));
  for (; i < n; i += 2) store(v + i, steps(load(v + i)));
}

struct Region1Steps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V a) const { return erfc_region1_lanes(a, a); }
};
struct Region2Steps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V a) const { return mul(erfc_region2_lanes(a), erfc_gauss_lanes(a)); }
};
struct Region3Steps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V a) const {
    return keep(lt(a, splat<V>(kXbig)), mul(erfc_region3_lanes(a), erfc_gauss_lanes(a)));
  }
};

VELTRA_TWO_LANE_TARGET void phi_two_lane(double* values, double* scratch, std::size_t n) {
  // Arguments by region, padded to even length; the positions they came from. Every value is
  // written to all three lists and counted in one (counters in registers, no branch).
  double arg[3][130];
  std::uint8_t from[3][130];
  std::size_t c0 = 0, c1 = 0, c2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = phi_tail_argument(values[i]);
    // Region 1 also takes NaN (it fails a > kThresh), as in the blend's last selection.
    const std::size_t past1 = static_cast<std::size_t>(a > kThresh);
    const std::size_t past2 = static_cast<std::size_t>(a > 4.0);
    const auto at = static_cast<std::uint8_t>(i);
    arg[0][c0] = a;
    from[0][c0] = at;
    arg[1][c1] = a;
    from[1][c1] = at;
    arg[2][c2] = a;
    from[2][c2] = at;
    c0 += 1 - past1;
    c1 += past1 - past2;
    c2 += past2;
  }
  const std::size_t count[3] = {c0, c1, c2};
  for (std::size_t r = 0; r < 3; ++r)
    if (count[r] % 2 == 1) arg[r][count[r]] = arg[r][count[r] - 1];
  region_loop(arg[0], count[0], Region1Steps{});
  region_loop(arg[1], count[1], Region2Steps{});
  region_loop(arg[2], count[2], Region3Steps{});
  // Back to the values' order, then Phi and the right-tail corrections two lanes at a time
  // (the sign of x follows no pattern, so a branch per value would mispredict).
  double tail[128];
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t m = 0; m < count[r]; ++m) tail[from[r][m]] = arg[r][m];
  std::size_t i = 0;
  const Lanes zero = splat<Lanes>(0.0);
  for (; i + 2 <= n; i += 2) {
    const Lanes x = load(values + i);
    const Lanes d = mul(splat<Lanes>(0.5), load(tail + i));
    const auto right = gt(x, zero);
    store(values + i, select(right, sub(splat<Lanes>(1.0), d), d));
    store(scratch + i, keep(right, neg(d)));
  }
  if (i < n) phi_store(values, scratch, i, 0.5 * tail[i]);
}

// The right-tail correction of ln_phi_fill (see there) two lanes at a time, the same steps.
VELTRA_TWO_LANE_TARGET void phi_correct_two_lane(double* v, const double* b, std::size_t n) {
  const Lanes zero = splat<Lanes>(0.0);
  const Lanes one = splat<Lanes>(1.0);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Lanes bi = load(b + i);
    const Lanes vi = load(v + i);
    const Lanes one_plus = add(bi, one);
    const Lanes ratio = div(mul(bi, vi), sub(one_plus, one));
    const Lanes corrected = select(eq(one_plus, one), bi, ratio);
    store(v + i, select(lt(bi, zero), corrected, vi));
  }
  if (i < n && b[i] < 0.0) {
    const double one_plus = b[i] + 1.0;
    v[i] = one_plus != 1.0 ? b[i] * v[i] / (one_plus - 1.0) : b[i];
  }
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
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) return detail::phi_correct_two_lane(v, b, n);
#endif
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
