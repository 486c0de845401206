// The 8-lane forms of the exponential, logarithm and branch-free erfc: eight doubles in one
// 512-bit register (AVX-512F with FMA3), the same steps in the same order as the 4-lane, 2-lane
// and row forms (lane_steps.inc). Compares give a mask register (__mmask8), so selections are
// blends and keep is a zero-masked move; mask_pattern widens a mask to all-ones lanes. The
// floating-point logic is done on the integer patterns (AVX-512F alone has no vandpd).
// Internal to the module; its loops include it.
//
// x86-64 only: VELTRA_EIGHT_LANE_TARGET marks every function that uses these steps, and such a
// function runs only after the run-time test found AVX-512F (and AVX2 and FMA3). The rows past
// the last whole register go to the 2-lane form and the odd last row to the row form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd_transcendental/four_lane.h"
#include "simd_transcendental/rows.h"
#include "simd_transcendental/two_lane.h"

#if defined(__x86_64__)
#define VELTRA_HAVE_EIGHT_LANE 1
#define VELTRA_EIGHT_LANE_TARGET __attribute__((target("avx512f,avx2,fma")))
#define VELTRA_EIGHT_LANE_STEP __attribute__((target("avx512f,avx2,fma"), always_inline)) inline
#else
#define VELTRA_HAVE_EIGHT_LANE 0
#endif

namespace veltra::simd_transcendental::detail {

// The run-time test for AVX-512F, AVX2 and FMA3, asked once per process, and the test-only
// switches: true when the loops that have an 8-lane form take it now.
bool use_eight_lane();

#if VELTRA_HAVE_EIGHT_LANE

namespace eight_lane {

using Lanes = __m512d;
using LaneMask = __mmask8;
inline constexpr int kLaneWidth = 8;

// The lanes' bit patterns as eight unsigned 64-bit integers, for the integer and logic steps
// (written as vector operations: GCC 12's AVX-512 intrinsics for these warn of an undefined
// source operand).
using Bits = std::uint64_t __attribute__((vector_size(64)));
inline constexpr LaneMask kAll = 0xFF;
VELTRA_EIGHT_LANE_STEP Bits as_bits(Lanes v) { return reinterpret_cast<Bits>(v); }
VELTRA_EIGHT_LANE_STEP Lanes as_lanes(Bits v) { return reinterpret_cast<Lanes>(v); }
VELTRA_EIGHT_LANE_STEP Lanes splat_lanes(double v) { return _mm512_set1_pd(v); }
VELTRA_EIGHT_LANE_STEP Lanes load(const double* p) { return _mm512_loadu_pd(p); }
VELTRA_EIGHT_LANE_STEP void store(double* p, Lanes v) { _mm512_storeu_pd(p, v); }
VELTRA_EIGHT_LANE_STEP Lanes add(Lanes a, Lanes b) { return _mm512_add_pd(a, b); }
VELTRA_EIGHT_LANE_STEP Lanes sub(Lanes a, Lanes b) { return _mm512_sub_pd(a, b); }
VELTRA_EIGHT_LANE_STEP Lanes mul(Lanes a, Lanes b) { return _mm512_mul_pd(a, b); }
VELTRA_EIGHT_LANE_STEP Lanes div(Lanes a, Lanes b) { return _mm512_div_pd(a, b); }
VELTRA_EIGHT_LANE_STEP Lanes fmadd(Lanes a, Lanes b, Lanes c) { return _mm512_fmadd_pd(a, b, c); }
// The operand orders of the narrower forms (vmaxpd and vminpd return the second operand when
// either is NaN), every lane kept by the mask.
VELTRA_EIGHT_LANE_STEP Lanes clamp_below(Lanes v, Lanes lo) {
  return _mm512_maskz_max_pd(kAll, v, lo);
}
VELTRA_EIGHT_LANE_STEP Lanes raise_to(Lanes v, Lanes lo) {
  return _mm512_maskz_max_pd(kAll, lo, v);
}
VELTRA_EIGHT_LANE_STEP Lanes lower_to(Lanes v, Lanes hi) {
  return _mm512_maskz_min_pd(kAll, hi, v);
}
VELTRA_EIGHT_LANE_STEP Lanes sqrt(Lanes v) { return _mm512_maskz_sqrt_pd(kAll, v); }
VELTRA_EIGHT_LANE_STEP Lanes abs(Lanes v) {
  return as_lanes(~as_bits(_mm512_set1_pd(-0.0)) & as_bits(v));
}
VELTRA_EIGHT_LANE_STEP Lanes neg(Lanes v) {
  return as_lanes(as_bits(v) ^ as_bits(_mm512_set1_pd(-0.0)));
}
VELTRA_EIGHT_LANE_STEP LaneMask gt(Lanes a, Lanes b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_GT_OS);
}
VELTRA_EIGHT_LANE_STEP LaneMask lt(Lanes a, Lanes b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_LT_OS);
}
VELTRA_EIGHT_LANE_STEP LaneMask ge(Lanes a, Lanes b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_GE_OS);
}
VELTRA_EIGHT_LANE_STEP LaneMask eq(Lanes a, Lanes b) {
  return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
}
VELTRA_EIGHT_LANE_STEP Lanes select(LaneMask m, Lanes a, Lanes b) {
  return _mm512_mask_blend_pd(m, b, a);
}
VELTRA_EIGHT_LANE_STEP Lanes keep(LaneMask m, Lanes a) { return _mm512_maskz_mov_pd(m, a); }
VELTRA_EIGHT_LANE_STEP Lanes shift_into_exponent(Lanes v) { return as_lanes(as_bits(v) << 52); }
VELTRA_EIGHT_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep_bits, std::uint64_t set_bits) {
  return as_lanes((as_bits(v) & keep_bits) | set_bits);
}
VELTRA_EIGHT_LANE_STEP Lanes bits_add(Lanes a, Lanes b) {
  return as_lanes(as_bits(a) + as_bits(b));
}
VELTRA_EIGHT_LANE_STEP Lanes bits_sub(Lanes a, Lanes b) {
  return as_lanes(as_bits(a) - as_bits(b));
}
VELTRA_EIGHT_LANE_STEP Lanes bits_or(Lanes a, Lanes b) { return as_lanes(as_bits(a) | as_bits(b)); }
VELTRA_EIGHT_LANE_STEP Lanes shift_right_52(Lanes v) { return as_lanes(as_bits(v) >> 52); }
VELTRA_EIGHT_LANE_STEP Lanes mask_pattern(LaneMask m) {
  return _mm512_castsi512_pd(_mm512_maskz_mov_epi64(m, _mm512_set1_epi64(-1)));
}
struct Log1pEntries { Lanes invc, logc_hi, logc_lo; };
VELTRA_EIGHT_LANE_STEP Log1pEntries log1p_entries(Lanes s) {
  const Bits b = ((as_bits(s) >> kLog1pIndexShift) & kLog1pIndexMask) << 2;
  const __m512i i = reinterpret_cast<__m512i>(b);
  const double* table = kLog1pTable.data();
  const Lanes zero = _mm512_setzero_pd();
  return {_mm512_mask_i64gather_pd(zero, kAll, i, table, 8),
          _mm512_mask_i64gather_pd(zero, kAll, i, table + 1, 8),
          _mm512_mask_i64gather_pd(zero, kAll, i, table + 2, 8)};
}

// The sum of the register's four 2-lane quarters added to sums one after another, first quarter
// first (the 2-lane form's order of the fast path's even and odd sums), and their union.
VELTRA_EIGHT_LANE_STEP detail::Lanes add_parts(detail::Lanes sums, Lanes v) {
  const __m256d lo = __builtin_shufflevector(v, v, 0, 1, 2, 3);
  const __m256d hi = __builtin_shufflevector(v, v, 4, 5, 6, 7);
  sums = _mm_add_pd(sums, _mm256_castpd256_pd128(lo));
  sums = _mm_add_pd(sums, _mm256_extractf128_pd(lo, 1));
  sums = _mm_add_pd(sums, _mm256_castpd256_pd128(hi));
  return _mm_add_pd(sums, _mm256_extractf128_pd(hi, 1));
}
VELTRA_EIGHT_LANE_STEP detail::Lanes or_parts(Lanes v) {
  const __m256d lo = __builtin_shufflevector(v, v, 0, 1, 2, 3);
  const __m256d hi = __builtin_shufflevector(v, v, 4, 5, 6, 7);
  const __m256d both = _mm256_or_pd(lo, hi);
  return _mm_or_pd(_mm256_castpd256_pd128(both), _mm256_extractf128_pd(both, 1));
}

#define VELTRA_LANE_STEP VELTRA_EIGHT_LANE_STEP
#include "simd_transcendental/lane_steps.inc"
#include "simd_transcendental/wide_steps.inc"
#undef VELTRA_LANE_STEP

}  // namespace eight_lane

#endif  // VELTRA_HAVE_EIGHT_LANE

}  // namespace veltra::simd_transcendental::detail
