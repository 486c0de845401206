// The 2-lane forms of the exponential, logarithm and branch-free erfc: two doubles in one
// 128-bit register, the same steps in the same order as the row forms (rows.h, exp_kernel,
// log1p_kernel), selections by compare masks instead of branches; and the module's choice of
// path. Internal to the module; its loops include it.
//
// x86-64: SSE2 with FMA3 (VELTRA_TWO_LANE_TARGET marks every function that uses these steps, and
// such a function runs only after the run-time test found FMA3). aarch64: NEON, always present.
// Elsewhere there is no 2-lane form and VELTRA_HAVE_TWO_LANE is 0.
//
// The steps are templates over the register type: `Lanes` (one register, two values) or
// `Pack<N>` (N registers, each operation issued for all N before the next). The steps are long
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

// ------------------------------------------------------------------ N registers side by side

template <int N>
struct Pack {
  Lanes r[N];
};
template <int N>
struct PackMask {
  LaneMask r[N];
};

// Applies op register by register; the loop is unrolled, so each operation is issued for all
// N registers before the next operation.
#define VELTRA_PACK_MAP(type, expr)      \
  type<N> out;                           \
  _Pragma("GCC unroll 8") for (int i = 0; i < N; ++i) out.r[i] = expr; \
  return out

template <int N>
VELTRA_TWO_LANE_STEP Pack<N> load_pack(const double* p) {
  VELTRA_PACK_MAP(Pack, load(p + 2 * i));
}
template <int N>
VELTRA_TWO_LANE_STEP void store(double* p, Pack<N> v) {
  _Pragma("GCC unroll 8") for (int i = 0; i < N; ++i) store(p + 2 * i, v.r[i]);
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> add(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, add(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> sub(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, sub(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> mul(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, mul(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> div(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, div(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> fmadd(Pack<N> a, Pack<N> b, Pack<N> c) {
  VELTRA_PACK_MAP(Pack, fmadd(a.r[i], b.r[i], c.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> clamp_below(Pack<N> v, Pack<N> lo) {
  VELTRA_PACK_MAP(Pack, clamp_below(v.r[i], lo.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> raise_to(Pack<N> v, Pack<N> lo) {
  VELTRA_PACK_MAP(Pack, raise_to(v.r[i], lo.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> lower_to(Pack<N> v, Pack<N> hi) {
  VELTRA_PACK_MAP(Pack, lower_to(v.r[i], hi.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> sqrt(Pack<N> v) {
  VELTRA_PACK_MAP(Pack, sqrt(v.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> abs(Pack<N> v) {
  VELTRA_PACK_MAP(Pack, abs(v.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> neg(Pack<N> v) {
  VELTRA_PACK_MAP(Pack, neg(v.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP PackMask<N> gt(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(PackMask, gt(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP PackMask<N> lt(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(PackMask, lt(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP PackMask<N> ge(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(PackMask, ge(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP PackMask<N> eq(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(PackMask, eq(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> select(PackMask<N> m, Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, select(m.r[i], a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> keep(PackMask<N> m, Pack<N> a) {
  VELTRA_PACK_MAP(Pack, keep(m.r[i], a.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> shift_into_exponent(Pack<N> v) {
  VELTRA_PACK_MAP(Pack, shift_into_exponent(v.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> mask_bits(Pack<N> v, std::uint64_t keep_bits, std::uint64_t set_bits) {
  VELTRA_PACK_MAP(Pack, mask_bits(v.r[i], keep_bits, set_bits));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> bits_add(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, bits_add(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> bits_sub(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, bits_sub(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> bits_or(Pack<N> a, Pack<N> b) {
  VELTRA_PACK_MAP(Pack, bits_or(a.r[i], b.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> shift_right_52(Pack<N> v) {
  VELTRA_PACK_MAP(Pack, shift_right_52(v.r[i]));
}
template <int N>
VELTRA_TWO_LANE_STEP Pack<N> mask_pattern(PackMask<N> m) {
  VELTRA_PACK_MAP(Pack, mask_pattern(m.r[i]));
}

template <int N>
struct Log1pEntriesPack {
  Pack<N> invc, logc_hi, logc_lo;
};
template <int N>
VELTRA_TWO_LANE_STEP Log1pEntriesPack<N> log1p_entries(Pack<N> s) {
  Log1pEntriesPack<N> out;
  _Pragma("GCC unroll 8") for (int i = 0; i < N; ++i) {
    const Log1pEntries e = log1p_entries(s.r[i]);
    out.invc.r[i] = e.invc;
    out.logc_hi.r[i] = e.logc_hi;
    out.logc_lo.r[i] = e.logc_lo;
  }
  return out;
}

#undef VELTRA_PACK_MAP

// A constant in every lane of V.
template <typename V>
VELTRA_TWO_LANE_STEP V splat(double c) {
  if constexpr (requires(V v) { v.r; }) {
    V out;
    const Lanes one = splat_lanes(c);
    for (auto& r : out.r) r = one;
    return out;
  } else {
    return splat_lanes(c);
  }
}

// ------------------------------------------------------------------ the steps

// A 64-bit pattern in every lane of V.
template <typename V>
VELTRA_TWO_LANE_STEP V splat_bits(std::uint64_t b) {
  return splat<V>(std::bit_cast<double>(b));
}

// exp_kernel on every lane. The scale 2^k comes from the bits of k + shifter (whose low bits
// hold k; the shifter's own low 12 bits are zero) plus 1023 as an integer, shifted by 52: the
// same pattern as the row form's k + 2^52 + 1023, without a floating addition.
template <typename V>
VELTRA_TWO_LANE_STEP V exp_lanes(V x) {
  const V shifter = splat<V>(kShifter);
  const V k_shifted = fmadd(x, splat<V>(kLog2e), shifter);
  const V k = sub(k_shifted, shifter);
  V r = fmadd(k, splat<V>(-kLn2Hi), x);
  r = fmadd(k, splat<V>(-kLn2Lo), r);
  V p = splat<V>(kExpPoly[9]);
#pragma GCC unroll 10
  for (int i = 8; i >= 0; --i) p = fmadd(p, r, splat<V>(kExpPoly[static_cast<std::size_t>(i)]));
  const V one = splat<V>(1.0);
  p = fmadd(p, r, one);
  p = fmadd(p, r, one);
  return mul(p, shift_into_exponent(bits_add(k_shifted, splat_bits<V>(1023))));
}

// log1p_kernel on every lane: the same steps in the same order.
template <typename V>
VELTRA_TWO_LANE_STEP V log1p_lanes(V f) {
  const V s = div(f, add(splat<V>(2.0), f));
  const V z = mul(s, s);
  V q = fmadd(z, splat<V>(kLogPoly[9]), splat<V>(kLogPoly[8]));
#pragma GCC unroll 10
  for (int i = 7; i >= 0; --i) q = fmadd(q, z, splat<V>(kLogPoly[static_cast<std::size_t>(i)]));
  const V big_r = mul(z, q);
  const V hfsq = mul(mul(splat<V>(0.5), f), f);
  const V t = add(hfsq, big_r);
  const V u = mul(s, t);
  const V v = sub(hfsq, u);
  return sub(f, v);
}

// ln_row on every lane. Halving m and raising k are done on the bit patterns: m in
// [sqrt2, 2) loses one in its exponent field (exactly m * 0.5), and the exponent field of x
// gains one (the mask is the integer -1) before it becomes k = (2^52 + field) - (2^52 + 1023),
// exact, +0 for field 1023 as in the row form.
template <typename V>
VELTRA_TWO_LANE_STEP V ln_lanes(V x) {
  x = clamp_below(x, splat<V>(kMinNormal));
  V m = mask_bits(x, kMantissaBits, kOneBits);
  const auto high = ge(m, splat<V>(kSqrt2));
  m = bits_sub(m, keep(high, splat_bits<V>(std::uint64_t{1} << 52)));
  const V field = bits_sub(shift_right_52(x), mask_pattern(high));
  const V k = sub(bits_or(field, splat<V>(0x1p52)), splat<V>(kBiasShifter));
  const V f = sub(m, splat<V>(1.0));
  const V s = div(f, add(splat<V>(2.0), f));
  const V z = mul(s, s);
  V q = fmadd(z, splat<V>(kLogPoly[9]), splat<V>(kLogPoly[8]));
#pragma GCC unroll 10
  for (int i = 7; i >= 0; --i) q = fmadd(q, z, splat<V>(kLogPoly[static_cast<std::size_t>(i)]));
  const V big_r = mul(z, q);
  const V hfsq = mul(mul(splat<V>(0.5), f), f);
  const V w = add(f, sub(mul(s, add(hfsq, big_r)), hfsq));
  return fmadd(k, splat<V>(kLn2Hi), fmadd(k, splat<V>(kLn2Lo), w));
}

// log1p_row on every lane: the same steps in the same order (k and 2^-k from the bit patterns
// as in ln_lanes and exp_lanes; the integer steps are exact, so only their values must agree).
template <typename V>
VELTRA_TWO_LANE_STEP V log1p_lanes_accurate(V t) {
  const V one = splat<V>(1.0);
  t = raise_to(t, splat<V>(-1.0));
  const V u = add(one, t);
  const V bp = sub(u, one);
  const V err = add(sub(one, sub(u, bp)), sub(t, bp));
  const V ix = clamp_below(u, splat<V>(kMinNormal));
  const V s = bits_add(ix, splat_bits<V>(kLog1pOffset));
  const auto e = log1p_entries(s);
  const V k = sub(bits_or(shift_right_52(s), splat<V>(0x1p52)), splat<V>(kBiasShifter));
  const V z = bits_sub(ix, bits_sub(mask_bits(s, kExponentBits, 0), splat_bits<V>(kOneBits)));
  const V kc = lower_to(k, splat<V>(1023.0));
  const V scale = shift_into_exponent(sub(splat<V>(kBiasShifter), kc));
  const V r = fmadd(mul(err, scale), e.invc, fmadd(z, e.invc, splat<V>(-1.0)));
  const V r2 = mul(r, r);
  V q = splat<V>(kLog1pPoly[5]);
#pragma GCC unroll 5
  for (int i = 4; i >= 0; --i) q = fmadd(q, r, splat<V>(kLog1pPoly[static_cast<std::size_t>(i)]));
  const V w = fmadd(k, splat<V>(kLn2Hi), e.logc_hi);
  const V hi = add(w, r);
  V lo = add(sub(w, hi), r);
  lo = add(fmadd(k, splat<V>(kLn2Lo), lo), e.logc_lo);
  return add(hi, fmadd(r2, q, lo));
}

// The three regions of erfc_blend_row and its exponential, each on every lane; the blend below
// composes them, and a caller that has sorted its values by region may call one region alone
// and get the bits the blend selects for those values.
// Region 1 (|x| <= kThresh): 1 - erf(x).
template <typename V>
VELTRA_TWO_LANE_STEP V erfc_region1_lanes(V x, V a) {
  const V y = keep(gt(a, splat<V>(kXsmall)), mul(x, x));
  V num = mul(splat<V>(kA[4]), y);
  V den = y;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 3; ++i) {
    num = mul(add(num, splat<V>(kA[i])), y);
    den = mul(add(den, splat<V>(kB[i])), y);
  }
  return sub(splat<V>(1.0), div(mul(x, add(num, splat<V>(kA[3]))), add(den, splat<V>(kB[3]))));
}

// Region 2 (kThresh < a <= 4): erfc(a) e^(a^2).
template <typename V>
VELTRA_TWO_LANE_STEP V erfc_region2_lanes(V a) {
  V num2 = mul(splat<V>(kC[8]), a);
  V den2 = a;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 7; ++i) {
    num2 = mul(add(num2, splat<V>(kC[i])), a);
    den2 = mul(add(den2, splat<V>(kD[i])), a);
  }
  return div(add(num2, splat<V>(kC[7])), add(den2, splat<V>(kD[7])));
}

// Region 3 (a > 4): erfc(a) e^(a^2), evaluated at max(a, 4).
template <typename V>
VELTRA_TWO_LANE_STEP V erfc_region3_lanes(V a) {
  const V t = clamp_below(a, splat<V>(4.0));
  const V z = div(splat<V>(1.0), mul(t, t));
  V num3 = mul(splat<V>(kP[5]), z);
  V den3 = z;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    num3 = mul(add(num3, splat<V>(kP[i])), z);
    den3 = mul(add(den3, splat<V>(kQ[i])), z);
  }
  return div(sub(splat<V>(kSqrPi), div(mul(z, add(num3, splat<V>(kP[4]))), add(den3, splat<V>(kQ[4])))), t);
}

// e^(-a^2) as e^(-c^2) e^(-(a - c)(a + c)), c = a rounded down to 1/16 (see blend_row_start).
template <typename V>
VELTRA_TWO_LANE_STEP V erfc_gauss_lanes(V a) {
  const V u = mul(splat<V>(16.0), a);
  const V shifter = splat<V>(kShifter);
  V v = sub(add(u, shifter), shifter);
  v = sub(v, keep(lt(u, v), splat<V>(1.0)));  // v - 0 is v, the row form's unchanged v
  const V c = mul(v, splat<V>(0.0625));
  const V floor_exp = splat<V>(kExpFloor);
  const V e1 = exp_lanes(clamp_below(mul(neg(c), c), floor_exp));
  const V e2 = exp_lanes(clamp_below(neg(mul(sub(a, c), add(a, c))), floor_exp));
  return mul(e1, e2);
}

// erfc_blend_row on every lane.
template <typename V>
VELTRA_TWO_LANE_STEP V erfc_blend_lanes(V x) {
  const V zero = splat<V>(0.0);
  const V a = abs(x);
  const V r1 = erfc_region1_lanes(x, a);
  const V r2 = erfc_region2_lanes(a);
  const V four = splat<V>(4.0);
  const V r3 = erfc_region3_lanes(a);
  const V e = erfc_gauss_lanes(a);

  V big = mul(select(gt(a, four), r3, r2), e);
  big = keep(lt(a, splat<V>(kXbig)), big);
  const V s = select(lt(x, zero), sub(splat<V>(2.0), big), big);
  return select(gt(a, splat<V>(kThresh)), s, r1);
}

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
