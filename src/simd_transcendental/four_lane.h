// The 4-lane forms of the exponential, logarithm and branch-free erfc: four doubles in one
// 256-bit register (AVX2 with FMA3), the same steps in the same order as the 2-lane and row
// forms (lane_steps.inc), selections by compare masks. Internal to the module; its loops
// include it.
//
// x86-64 only: VELTRA_FOUR_LANE_TARGET marks every function that uses these steps, and such a
// function runs only after the run-time test found AVX2 and FMA3; nothing else in the module is
// built for AVX2, so the module still runs where the processor lacks it. aarch64 (NEON is two
// lanes) and other processors have no 4-lane form: VELTRA_HAVE_FOUR_LANE is 0 there.
//
// A 4-lane loop leaves the rows past its last whole register to the 2-lane form (and an odd
// last row to the row form), as the 2-lane loops leave their odd element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd_transcendental/rows.h"
#include "simd_transcendental/two_lane.h"

#if defined(__x86_64__)
#define VELTRA_HAVE_FOUR_LANE 1
#define VELTRA_FOUR_LANE_TARGET __attribute__((target("avx2,fma")))
#define VELTRA_FOUR_LANE_STEP __attribute__((target("avx2,fma"), always_inline)) inline
#else
#define VELTRA_HAVE_FOUR_LANE 0
#endif

namespace veltra::simd_transcendental::detail {

// The run-time test for AVX2 and FMA3, asked once per process, and the test-only switches:
// true when the loops that have a 4-lane form take it now.
bool use_four_lane();

#if VELTRA_HAVE_FOUR_LANE

namespace four_lane {

using Lanes = __m256d;
using LaneMask = __m256d;
inline constexpr int kLaneWidth = 4;

VELTRA_FOUR_LANE_STEP Lanes splat_lanes(double v) { return _mm256_set1_pd(v); }
VELTRA_FOUR_LANE_STEP Lanes load(const double* p) { return _mm256_loadu_pd(p); }
VELTRA_FOUR_LANE_STEP void store(double* p, Lanes v) { _mm256_storeu_pd(p, v); }
VELTRA_FOUR_LANE_STEP Lanes add(Lanes a, Lanes b) { return _mm256_add_pd(a, b); }
VELTRA_FOUR_LANE_STEP Lanes sub(Lanes a, Lanes b) { return _mm256_sub_pd(a, b); }
VELTRA_FOUR_LANE_STEP Lanes mul(Lanes a, Lanes b) { return _mm256_mul_pd(a, b); }
VELTRA_FOUR_LANE_STEP Lanes div(Lanes a, Lanes b) { return _mm256_div_pd(a, b); }
VELTRA_FOUR_LANE_STEP Lanes fmadd(Lanes a, Lanes b, Lanes c) { return _mm256_fmadd_pd(a, b, c); }
// The operand orders of the 2-lane forms: clamp_below turns NaN into lo, raise_to and
// lower_to let it pass (vmaxpd and vminpd return the second operand when either is NaN).
VELTRA_FOUR_LANE_STEP Lanes clamp_below(Lanes v, Lanes lo) { return _mm256_max_pd(v, lo); }
VELTRA_FOUR_LANE_STEP Lanes raise_to(Lanes v, Lanes lo) { return _mm256_max_pd(lo, v); }
VELTRA_FOUR_LANE_STEP Lanes lower_to(Lanes v, Lanes hi) { return _mm256_min_pd(hi, v); }
VELTRA_FOUR_LANE_STEP Lanes sqrt(Lanes v) { return _mm256_sqrt_pd(v); }
VELTRA_FOUR_LANE_STEP Lanes abs(Lanes v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
VELTRA_FOUR_LANE_STEP Lanes neg(Lanes v) { return _mm256_xor_pd(v, _mm256_set1_pd(-0.0)); }
// The ordered, non-signalling predicates: false wherever a NaN takes part, as SSE2's
// cmpltpd, cmpgtpd, cmplepd and cmpeqpd.
VELTRA_FOUR_LANE_STEP LaneMask gt(Lanes a, Lanes b) { return _mm256_cmp_pd(a, b, _CMP_GT_OS); }
VELTRA_FOUR_LANE_STEP LaneMask lt(Lanes a, Lanes b) { return _mm256_cmp_pd(a, b, _CMP_LT_OS); }
VELTRA_FOUR_LANE_STEP LaneMask ge(Lanes a, Lanes b) { return _mm256_cmp_pd(a, b, _CMP_GE_OS); }
VELTRA_FOUR_LANE_STEP LaneMask eq(Lanes a, Lanes b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
VELTRA_FOUR_LANE_STEP Lanes select(LaneMask mask, Lanes a, Lanes b) {
  return _mm256_or_pd(_mm256_and_pd(mask, a), _mm256_andnot_pd(mask, b));
}
VELTRA_FOUR_LANE_STEP Lanes keep(LaneMask mask, Lanes a) { return _mm256_and_pd(mask, a); }
VELTRA_FOUR_LANE_STEP Lanes shift_into_exponent(Lanes v) {
  return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(v), 52));
}
VELTRA_FOUR_LANE_STEP Lanes mask_bits(Lanes v, std::uint64_t keep_bits, std::uint64_t set_bits) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(keep_bits));
  const __m256i s = _mm256_set1_epi64x(static_cast<long long>(set_bits));
  return _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, k), s));
}
VELTRA_FOUR_LANE_STEP Lanes bits_add(Lanes a, Lanes b) {
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
}
VELTRA_FOUR_LANE_STEP Lanes bits_sub(Lanes a, Lanes b) {
  return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
}
VELTRA_FOUR_LANE_STEP Lanes bits_or(Lanes a, Lanes b) { return _mm256_or_pd(a, b); }
VELTRA_FOUR_LANE_STEP Lanes shift_right_52(Lanes v) {
  return _mm256_castsi256_pd(_mm256_srli_epi64(_mm256_castpd_si256(v), 52));
}
VELTRA_FOUR_LANE_STEP Lanes mask_pattern(LaneMask m) { return m; }
// The log1p table entries of the four lanes, gathered by the index in bits 44 .. 51 of each
// lane's pattern (the same entries the 2-lane form loads as pairs).
struct Log1pEntries {
  Lanes invc, logc_hi, logc_lo;
};
VELTRA_FOUR_LANE_STEP Log1pEntries log1p_entries(Lanes s) {
  const __m256i b = _mm256_castpd_si256(s);
  const __m256i index = _mm256_slli_epi64(
      _mm256_and_si256(_mm256_srli_epi64(b, kLog1pIndexShift),
                       _mm256_set1_epi64x(static_cast<long long>(kLog1pIndexMask))),
      2);
  const double* table = kLog1pTable.data();
  return {_mm256_i64gather_pd(table, index, 8), _mm256_i64gather_pd(table + 1, index, 8),
          _mm256_i64gather_pd(table + 2, index, 8)};
}

// The register's two 2-lane halves (rows 0-1, then rows 2-3) added to sums one after the other
// (the 2-lane form's order of the fast path's even and odd sums), and their union.
VELTRA_FOUR_LANE_STEP detail::Lanes add_parts(detail::Lanes sums, Lanes v) {
  sums = _mm_add_pd(sums, _mm256_castpd256_pd128(v));
  return _mm_add_pd(sums, _mm256_extractf128_pd(v, 1));
}
VELTRA_FOUR_LANE_STEP detail::Lanes or_parts(Lanes v) {
  return _mm_or_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
}

#define VELTRA_LANE_STEP VELTRA_FOUR_LANE_STEP
#include "simd_transcendental/lane_steps.inc"
#include "simd_transcendental/wide_steps.inc"
#undef VELTRA_LANE_STEP

}  // namespace four_lane

#endif  // VELTRA_HAVE_FOUR_LANE

}  // namespace veltra::simd_transcendental::detail
