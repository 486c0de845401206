// The 2-lane forms of the exponential, logarithm and branch-free erfc: two doubles in one
// 128-bit register, the same steps in the same order as the row forms (rows.h, exp_kernel,
// log1p_kernel), selections by compare masks instead of branches; and the module's choice of
// path. Internal to the module; its loops include it.
//
// x86-64: SSE2 with FMA3 (VELTRA_TWO_LANE_TARGET marks every function that uses these steps, and
// such a function runs only after the run-time test found FMA3). aarch64: NEON, always present.
// Elsewhere there is no 2-lane form and VELTRA_HAVE_TWO_LANE is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd_transcendental/rows.h"
#include "simd_transcendental/simd_transcendental.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VELTRA_HAVE_TWO_LANE 1
#define VELTRA_TWO_LANE_TARGET __attribute__((target("fma")))
#define VELTRA_TWO_LANE_STEP __attribute__((target("fma"), always_inline)) inline
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VELTRA_HAVE_TWO_LANE 1
#define VELTRA_TWO_LANE_TARGET
#define VELTRA_TWO_LANE_STEP __attribute__((always_inline)) inline
#else
#define VELTRA_HAVE_TWO_LANE 0
#endif

namespace veltra::simd_transcendental::detail {

// The run-time test for the 2-lane unit, asked once per process, and the test-only switch:
// true when the array functions take their 2-lane form now.
bool use_two_lane();

// ln_pos_fill without the length check, on the path use_two_lane() chooses.
void ln_fill_unchecked(double* v, std::size_t n);

#if VELTRA_HAVE_TWO_LANE

#if defined(__x86_64__)

using Lanes = __m128d;
using LaneMask = __m128d;

VELTRA_TWO_LANE_STEP Lanes splat(double v) { return _mm_set1_pd(v); }
VELTRA_TWO_LANE_STEP Lanes load(const double* p) { return _mm_loadu_pd(p); }
VELTRA_TWO_LANE_STEP void store(double* p, Lanes v) { _mm_storeu_pd(p, v); }
VELTRA_TWO_LANE_STEP Lanes add(Lanes a, Lanes b) { return _mm_add_pd(a, b); }
VELTRA_TWO_LANE_STEP Lanes sub(Lanes a, Lanes b) { return _mm_sub_pd(a, b); }
VELTRA_TWO_LANE_STEP Lanes mul(Lanes a, Lanes b) { return _mm_mul_pd(a, b); }
VELTRA_TWO_LANE_STEP Lanes div(Lanes a, Lanes b) { return _mm_div_pd(a, b); }
// a b + c, rounded once.
VELTRA_TWO_LANE_STEP Lanes fmadd(Lanes a, Lanes b, Lanes c) { return _mm_fmadd_pd(a, b, c); }
// max(v, lo); maxpd returns its second operand when either is NaN, so NaN becomes lo, as in
// clamp_below.
VELTRA_TWO_LANE_STEP Lanes clamp_below(Lanes v, Lanes lo) { return _mm_max_pd(v, lo); }
VELTRA_TWO_LANE_STEP Lanes abs(Lanes v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
VELTRA_TWO_LANE_STEP Lanes neg(Lanes v) { return _mm_xor_pd(v, _mm_set1_pd(-0.0)); }
VELTRA_TWO_LANE_STEP LaneMask gt(Lanes a, Lanes b) { return _mm_cmpgt_pd(a, b); }
VELTRA_TWO_LANE_STEP LaneMask lt(Lanes a, Lanes b) { return _mm_cmplt_pd(a, b); }
VELTRA_TWO_LANE_STEP LaneMask ge(Lanes a, Lanes b) { return _mm_cmpge_pd(a, b); }
// mask ? a : b, lane by lane.
VELTRA_TWO_LANE_STEP Lanes select(LaneMask mask, Lanes a, Lanes b) {
  return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}
// The bits of v shifted left by 52 (the low significand bits move into the exponent field).
VELTRA_TWO_LANE_STEP Lanes shift_into_exponent(Lanes v) {
  return _mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(v), 52));
}
// (bits & keep) | set, on the bit patterns.
VELTRA_TWO_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep, std::uint64_t set) {
  const __m128i bits = _mm_castpd_si128(v);
  const __m128i k = _mm_set1_epi64x(static_cast<long long>(keep));
  const __m128i s = _mm_set1_epi64x(static_cast<long long>(set));
  return _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, k), s));
}
// The biased exponent field of a positive v, as a double: the field placed in the significand
// of 2^52, then 2^52 subtracted (exact).
VELTRA_TWO_LANE_STEP Lanes biased_exponent(Lanes v) {
  const __m128i field = _mm_srli_epi64(_mm_castpd_si128(v), 52);
  const __m128d two52 = _mm_set1_pd(0x1p52);
  return _mm_sub_pd(_mm_or_pd(_mm_castsi128_pd(field), two52), two52);
}

#else  // aarch64

using Lanes = float64x2_t;
using LaneMask = uint64x2_t;

VELTRA_TWO_LANE_STEP Lanes splat(double v) { return vdupq_n_f64(v); }
VELTRA_TWO_LANE_STEP Lanes load(const double* p) { return vld1q_f64(p); }
VELTRA_TWO_LANE_STEP void store(double* p, Lanes v) { vst1q_f64(p, v); }
VELTRA_TWO_LANE_STEP Lanes add(Lanes a, Lanes b) { return vaddq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes sub(Lanes a, Lanes b) { return vsubq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes mul(Lanes a, Lanes b) { return vmulq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes div(Lanes a, Lanes b) { return vdivq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes fmadd(Lanes a, Lanes b, Lanes c) { return vfmaq_f64(c, a, b); }
// maxNum: a NaN operand yields the other one, so NaN becomes lo, as in clamp_below.
VELTRA_TWO_LANE_STEP Lanes clamp_below(Lanes v, Lanes lo) { return vmaxnmq_f64(v, lo); }
VELTRA_TWO_LANE_STEP Lanes abs(Lanes v) { return vabsq_f64(v); }
VELTRA_TWO_LANE_STEP Lanes neg(Lanes v) { return vnegq_f64(v); }
VELTRA_TWO_LANE_STEP LaneMask gt(Lanes a, Lanes b) { return vcgtq_f64(a, b); }
VELTRA_TWO_LANE_STEP LaneMask lt(Lanes a, Lanes b) { return vcltq_f64(a, b); }
VELTRA_TWO_LANE_STEP LaneMask ge(Lanes a, Lanes b) { return vcgeq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes select(LaneMask mask, Lanes a, Lanes b) { return vbslq_f64(mask, a, b); }
VELTRA_TWO_LANE_STEP Lanes shift_into_exponent(Lanes v) {
  return vreinterpretq_f64_u64(vshlq_n_u64(vreinterpretq_u64_f64(v), 52));
}
VELTRA_TWO_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep, std::uint64_t set) {
  const uint64x2_t bits = vreinterpretq_u64_f64(v);
  return vreinterpretq_f64_u64(vorrq_u64(vandq_u64(bits, vdupq_n_u64(keep)), vdupq_n_u64(set)));
}
VELTRA_TWO_LANE_STEP Lanes biased_exponent(Lanes v) {
  return vcvtq_f64_u64(vshrq_n_u64(vreinterpretq_u64_f64(v), 52));
}

#endif

// exp_kernel on both lanes.
VELTRA_TWO_LANE_STEP Lanes exp_lanes(Lanes x) {
  const Lanes shifter = splat(kShifter);
  const Lanes k = sub(fmadd(x, splat(kLog2e), shifter), shifter);
  Lanes r = fmadd(k, splat(-kLn2Hi), x);
  r = fmadd(k, splat(-kLn2Lo), r);
  Lanes p = splat(kExpPoly[9]);
  for (int i = 8; i >= 0; --i) p = fmadd(p, r, splat(kExpPoly[static_cast<std::size_t>(i)]));
  const Lanes one = splat(1.0);
  p = fmadd(p, r, one);
  p = fmadd(p, r, one);
  return mul(p, shift_into_exponent(add(k, splat(kBiasShifter))));
}

// ln_row on both lanes.
VELTRA_TWO_LANE_STEP Lanes ln_lanes(Lanes x) {
  x = clamp_below(x, splat(kMinNormal));
  Lanes m = mask_bits(x, kMantissaBits, kOneBits);
  Lanes k = sub(biased_exponent(x), splat(1023.0));
  const LaneMask high = ge(m, splat(kSqrt2));
  m = select(high, mul(m, splat(0.5)), m);
  k = select(high, add(k, splat(1.0)), k);
  const Lanes f = sub(m, splat(1.0));
  const Lanes s = div(f, add(splat(2.0), f));
  const Lanes z = mul(s, s);
  Lanes q = fmadd(z, splat(kLogPoly[9]), splat(kLogPoly[8]));
  for (int i = 7; i >= 0; --i) q = fmadd(q, z, splat(kLogPoly[static_cast<std::size_t>(i)]));
  const Lanes big_r = mul(z, q);
  const Lanes hfsq = mul(mul(splat(0.5), f), f);
  const Lanes w = add(f, sub(mul(s, add(hfsq, big_r)), hfsq));
  return fmadd(k, splat(kLn2Hi), fmadd(k, splat(kLn2Lo), w));
}

// erfc_blend_row on both lanes.
VELTRA_TWO_LANE_STEP Lanes erfc_blend_lanes(Lanes x) {
  const Lanes zero = splat(0.0);
  const Lanes a = abs(x);
  const Lanes y = select(gt(a, splat(kXsmall)), mul(x, x), zero);

  Lanes num = mul(splat(kA[4]), y);
  num = mul(add(num, splat(kA[0])), y);
  num = mul(add(num, splat(kA[1])), y);
  num = mul(add(num, splat(kA[2])), y);
  Lanes den = y;
  den = mul(add(den, splat(kB[0])), y);
  den = mul(add(den, splat(kB[1])), y);
  den = mul(add(den, splat(kB[2])), y);
  const Lanes r1 = sub(splat(1.0), div(mul(x, add(num, splat(kA[3]))), add(den, splat(kB[3]))));

  Lanes num2 = mul(splat(kC[8]), a);
  Lanes den2 = a;
  for (std::size_t i = 0; i < 7; ++i) {
    num2 = mul(add(num2, splat(kC[i])), a);
    den2 = mul(add(den2, splat(kD[i])), a);
  }
  const Lanes r2 = div(add(num2, splat(kC[7])), add(den2, splat(kD[7])));

  const Lanes four = splat(4.0);
  const Lanes t = clamp_below(a, four);
  const Lanes z = div(splat(1.0), mul(t, t));
  Lanes num3 = mul(splat(kP[5]), z);
  Lanes den3 = z;
  for (std::size_t i = 0; i < 4; ++i) {
    num3 = mul(add(num3, splat(kP[i])), z);
    den3 = mul(add(den3, splat(kQ[i])), z);
  }
  const Lanes r3 =
      div(sub(splat(kSqrPi), div(mul(z, add(num3, splat(kP[4]))), add(den3, splat(kQ[4])))), t);

  const Lanes u = mul(splat(16.0), a);
  const Lanes shifter = splat(kShifter);
  Lanes v = sub(add(u, shifter), shifter);
  v = select(lt(u, v), sub(v, splat(1.0)), v);
  const Lanes c = mul(v, splat(0.0625));
  const Lanes floor_exp = splat(kExpFloor);
  const Lanes e1 = exp_lanes(clamp_below(mul(neg(c), c), floor_exp));
  const Lanes e2 = exp_lanes(clamp_below(neg(mul(sub(a, c), add(a, c))), floor_exp));
  const Lanes e = mul(e1, e2);

  Lanes big = mul(select(gt(a, four), r3, r2), e);
  big = select(lt(a, splat(kXbig)), big, zero);
  const Lanes s = select(lt(x, zero), sub(splat(2.0), big), big);
  return select(gt(a, splat(kThresh)), s, r1);
}

#endif  // VELTRA_HAVE_TWO_LANE

}  // namespace veltra::simd_transcendental::detail
