// The 2-lane forms of the exponential, logarithm and branch-free erfc: two doubles in one
// 128-bit register, the same steps in the same order as the row forms (rows.h, exp_kernel,
// log1p_kernel), selections by compare masks instead of branches; and the module's choice of
// path. Internal to the module; its loops include it.
//
// x86-64: SSE2 with FMA3 (VELTRA_TWO_LANE_TARGET marks every function that uses these steps, and
// such a function runs only after the run-time test found FMA3). aarch64: NEON, always present.
// Elsewhere there is no 2-lane form and VELTRA_HAVE_TWO_LANE is 0.
//
// The steps (lane_steps.inc, included below for this register; four_lane.h includes them again
// for the 4-lane one) are templates over the register type: `Lanes` (one register, two values)
// or `Pack<N>` (N registers, each operation issued for all N before the next). The steps are long
// dependency chains, so a loop that keeps several registers' chains side by side in program
// order runs several times faster than one register at a time; each value still takes exactly
// the same operations.
#pragma once

#include <bit>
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

// ------------------------------------------------------------------ one register

#if defined(__x86_64__)

using Lanes = __m128d;
using LaneMask = __m128d;

VELTRA_TWO_LANE_STEP Lanes splat_lanes(double v) { return _mm_set1_pd(v); }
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
// lo > v ? lo : v and hi < v ? hi : v: the operand order of maxpd and minpd, so a NaN v
// passes unchanged (the family pass's clamps of eta and of the means).
VELTRA_TWO_LANE_STEP Lanes raise_to(Lanes v, Lanes lo) { return _mm_max_pd(lo, v); }
VELTRA_TWO_LANE_STEP Lanes lower_to(Lanes v, Lanes hi) { return _mm_min_pd(hi, v); }
VELTRA_TWO_LANE_STEP Lanes sqrt(Lanes v) { return _mm_sqrt_pd(v); }
VELTRA_TWO_LANE_STEP Lanes abs(Lanes v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
VELTRA_TWO_LANE_STEP Lanes neg(Lanes v) { return _mm_xor_pd(v, _mm_set1_pd(-0.0)); }
VELTRA_TWO_LANE_STEP LaneMask gt(Lanes a, Lanes b) { return _mm_cmpgt_pd(a, b); }
VELTRA_TWO_LANE_STEP LaneMask lt(Lanes a, Lanes b) { return _mm_cmplt_pd(a, b); }
VELTRA_TWO_LANE_STEP LaneMask ge(Lanes a, Lanes b) { return _mm_cmpge_pd(a, b); }
VELTRA_TWO_LANE_STEP LaneMask eq(Lanes a, Lanes b) { return _mm_cmpeq_pd(a, b); }
// mask ? a : b, lane by lane.
VELTRA_TWO_LANE_STEP Lanes select(LaneMask mask, Lanes a, Lanes b) {
  return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}
// mask ? a : +0.
VELTRA_TWO_LANE_STEP Lanes keep(LaneMask mask, Lanes a) { return _mm_and_pd(mask, a); }
// The bits of v shifted left by 52 (the low significand bits move into the exponent field).
VELTRA_TWO_LANE_STEP Lanes shift_into_exponent(Lanes v) {
  return _mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(v), 52));
}
// (bits & keep) | set, on the bit patterns.
VELTRA_TWO_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep_bits, std::uint64_t set_bits) {
  const __m128i bits = _mm_castpd_si128(v);
  const __m128i k = _mm_set1_epi64x(static_cast<long long>(keep_bits));
  const __m128i s = _mm_set1_epi64x(static_cast<long long>(set_bits));
  return _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, k), s));
}
// (lo, hi) in one register; the product of its two lanes.
VELTRA_TWO_LANE_STEP Lanes make_lanes(double lo, double hi) { return _mm_set_pd(hi, lo); }
VELTRA_TWO_LANE_STEP double lane_product(Lanes v) {
  return _mm_cvtsd_f64(_mm_mul_sd(v, _mm_unpackhi_pd(v, v)));
}
// Integer arithmetic and logic on the 64-bit patterns.
VELTRA_TWO_LANE_STEP Lanes bits_add(Lanes a, Lanes b) {
  return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(a), _mm_castpd_si128(b)));
}
VELTRA_TWO_LANE_STEP Lanes bits_sub(Lanes a, Lanes b) {
  return _mm_castsi128_pd(_mm_sub_epi64(_mm_castpd_si128(a), _mm_castpd_si128(b)));
}
VELTRA_TWO_LANE_STEP Lanes bits_or(Lanes a, Lanes b) { return _mm_or_pd(a, b); }
VELTRA_TWO_LANE_STEP Lanes shift_right_52(Lanes v) {
  return _mm_castsi128_pd(_mm_srli_epi64(_mm_castpd_si128(v), 52));
}
// A mask as a pattern: all ones (the integer -1) where true, zero elsewhere.
VELTRA_TWO_LANE_STEP Lanes mask_pattern(LaneMask m) { return m; }
// The log1p table entries of both lanes, the index in bits 44 .. 51 of each lane's pattern:
// (invc, high) and (low, 0) loaded as pairs and transposed.
struct Log1pEntries {
  Lanes invc, logc_hi, logc_lo;
};
VELTRA_TWO_LANE_STEP Log1pEntries log1p_entries(Lanes s) {
  const __m128i b = _mm_castpd_si128(s);
  const auto index = [](long long v) {
    return 4 * ((static_cast<std::uint64_t>(v) >> kLog1pIndexShift) & kLog1pIndexMask);
  };
  const double* e0 = kLog1pTable.data() + index(_mm_cvtsi128_si64(b));
  const double* e1 = kLog1pTable.data() + index(_mm_extract_epi64(b, 1));
  const __m128d a0 = _mm_load_pd(e0), a1 = _mm_load_pd(e1);
  const __m128d b0 = _mm_load_pd(e0 + 2), b1 = _mm_load_pd(e1 + 2);
  return {_mm_unpacklo_pd(a0, a1), _mm_unpackhi_pd(a0, a1), _mm_unpacklo_pd(b0, b1)};
}

#else  // aarch64

using Lanes = float64x2_t;
using LaneMask = uint64x2_t;

VELTRA_TWO_LANE_STEP Lanes splat_lanes(double v) { return vdupq_n_f64(v); }
VELTRA_TWO_LANE_STEP Lanes load(const double* p) { return vld1q_f64(p); }
VELTRA_TWO_LANE_STEP void store(double* p, Lanes v) { vst1q_f64(p, v); }
VELTRA_TWO_LANE_STEP Lanes add(Lanes a, Lanes b) { return vaddq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes sub(Lanes a, Lanes b) { return vsubq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes mul(Lanes a, Lanes b) { return vmulq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes div(Lanes a, Lanes b) { return vdivq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes fmadd(Lanes a, Lanes b, Lanes c) { return vfmaq_f64(c, a, b); }
// maxNum: a NaN operand yields the other one, so NaN becomes lo, as in clamp_below.
VELTRA_TWO_LANE_STEP Lanes clamp_below(Lanes v, Lanes lo) { return vmaxnmq_f64(v, lo); }
VELTRA_TWO_LANE_STEP Lanes raise_to(Lanes v, Lanes lo) { return vbslq_f64(vcgtq_f64(lo, v), lo, v); }
VELTRA_TWO_LANE_STEP Lanes lower_to(Lanes v, Lanes hi) { return vbslq_f64(vcltq_f64(hi, v), hi, v); }
VELTRA_TWO_LANE_STEP Lanes sqrt(Lanes v) { return vsqrtq_f64(v); }
VELTRA_TWO_LANE_STEP Lanes abs(Lanes v) { return vabsq_f64(v); }
VELTRA_TWO_LANE_STEP Lanes neg(Lanes v) { return vnegq_f64(v); }
VELTRA_TWO_LANE_STEP LaneMask gt(Lanes a, Lanes b) { return vcgtq_f64(a, b); }
VELTRA_TWO_LANE_STEP LaneMask lt(Lanes a, Lanes b) { return vcltq_f64(a, b); }
VELTRA_TWO_LANE_STEP LaneMask ge(Lanes a, Lanes b) { return vcgeq_f64(a, b); }
VELTRA_TWO_LANE_STEP LaneMask eq(Lanes a, Lanes b) { return vceqq_f64(a, b); }
VELTRA_TWO_LANE_STEP Lanes select(LaneMask mask, Lanes a, Lanes b) { return vbslq_f64(mask, a, b); }
VELTRA_TWO_LANE_STEP Lanes keep(LaneMask mask, Lanes a) {
  return vreinterpretq_f64_u64(vandq_u64(mask, vreinterpretq_u64_f64(a)));
}
VELTRA_TWO_LANE_STEP Lanes shift_into_exponent(Lanes v) {
  return vreinterpretq_f64_u64(vshlq_n_u64(vreinterpretq_u64_f64(v), 52));
}
VELTRA_TWO_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep_bits, std::uint64_t set_bits) {
  const uint64x2_t bits = vreinterpretq_u64_f64(v);
  return vreinterpretq_f64_u64(
      vorrq_u64(vandq_u64(bits, vdupq_n_u64(keep_bits)), vdupq_n_u64(set_bits)));
}
VELTRA_TWO_LANE_STEP Lanes make_lanes(double lo, double hi) {
  return vsetq_lane_f64(hi, vdupq_n_f64(lo), 1);
}
VELTRA_TWO_LANE_STEP double lane_product(Lanes v) { return vgetq_lane_f64(v, 0) * vgetq_lane_f64(v, 1); }
VELTRA_TWO_LANE_STEP Lanes bits_add(Lanes a, Lanes b) {
  return vreinterpretq_f64_u64(vaddq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
}
VELTRA_TWO_LANE_STEP Lanes bits_sub(Lanes a, Lanes b) {
  return vreinterpretq_f64_u64(vsubq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
}
VELTRA_TWO_LANE_STEP Lanes bits_or(Lanes a, Lanes b) {
  return vreinterpretq_f64_u64(vorrq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
}
VELTRA_TWO_LANE_STEP Lanes shift_right_52(Lanes v) {
  return vreinterpretq_f64_u64(vshrq_n_u64(vreinterpretq_u64_f64(v), 52));
}
VELTRA_TWO_LANE_STEP Lanes mask_pattern(LaneMask m) { return vreinterpretq_f64_u64(m); }
struct Log1pEntries {
  Lanes invc, logc_hi, logc_lo;
};
VELTRA_TWO_LANE_STEP Log1pEntries log1p_entries(Lanes s) {
  const uint64x2_t b = vreinterpretq_u64_f64(s);
  const auto index = [](std::uint64_t v) { return 4 * ((v >> kLog1pIndexShift) & kLog1pIndexMask); };
  const double* e0 = kLog1pTable.data() + index(vgetq_lane_u64(b, 0));
  const double* e1 = kLog1pTable.data() + index(vgetq_lane_u64(b, 1));
  const float64x2_t a0 = vld1q_f64(e0), a1 = vld1q_f64(e1);
  const float64x2_t b0 = vld1q_f64(e0 + 2), b1 = vld1q_f64(e1 + 2);
  return {vzip1q_f64(a0, a1), vzip2q_f64(a0, a1), vzip1q_f64(b0, b1)};
}

#endif

// ------------------------------------------------------------------ the steps on this register

inline constexpr int kLaneWidth = 2;
#define VELTRA_LANE_STEP VELTRA_TWO_LANE_STEP
#include "simd_transcendental/lane_steps.inc"
#undef VELTRA_LANE_STEP

// Each function in its three forms for two_lane_loop: Pack<N>, one register, and the row form,
// which inlined here is built for FMA3 as well.
struct ExpSteps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V x) const { return exp_lanes(x); }
  VELTRA_TWO_LANE_STEP double operator()(double x) const { return exp_kernel(x); }
};
struct LnSteps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V x) const { return ln_lanes(x); }
  VELTRA_TWO_LANE_STEP double operator()(double x) const { return ln_row(x); }
};
struct Log1pSteps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V t) const { return log1p_lanes_accurate(t); }
  VELTRA_TWO_LANE_STEP double operator()(double t) const { return log1p_row(t); }
};
// erfc_blend_row with its two exponentials as one 2-lane exp: the same bits, half the work.
VELTRA_TWO_LANE_STEP double erfc_blend_row_paired(double x) {
  const BlendRow b = blend_row_start(x);
  return blend_row_finish(b, lane_product(exp_lanes(make_lanes(b.exp_arg1, b.exp_arg2))));
}
struct ErfcBlendSteps {
  template <typename V>
  VELTRA_TWO_LANE_STEP V operator()(V x) const { return erfc_blend_lanes(x); }
  VELTRA_TWO_LANE_STEP double operator()(double x) const { return erfc_blend_row_paired(x); }
};

// The loop shape of the 2-lane array functions: P registers (2P values) side by side while
// they last, then one register at a time, then the odd last element by the row form; call it
// from an FMA3-built function.
template <int P, typename Steps>
VELTRA_TWO_LANE_STEP void two_lane_loop(double* v, std::size_t n, Steps steps) {
  std::size_t i = 0;
  for (; i + 2 * P <= n; i += 2 * P) store(v + i, steps(load_pack<P>(v + i)));
  for (; i + 2 <= n; i += 2) store(v + i, steps(load(v + i)));
  if (i < n) v[i] = steps(v[i]);
}

#endif  // VELTRA_HAVE_TWO_LANE

}  // namespace veltra::simd_transcendental::detail
