// The row-at-a-time forms of the logarithm and the branch-free erfc, and the constants they
// share with the 2-lane forms (two_lane.h) and erfc_cody. Internal to the module.
//
// The steps are written once here, with std::fma, and compiled twice: plainly (std::fma is then
// the library's fma, for processors without FMA3) and inside functions built for FMA3, where it
// becomes one instruction. Both copies and the 2-lane forms take the same steps in the same
// order, so they agree bit for bit; the files that include this header are compiled with
// -ffp-contract=off so the compiler fuses nothing on its own.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "simd_transcendental/log1p_table.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::simd_transcendental::detail {

// ln of anything below the smallest normal double: zero, negative and subnormal inputs are
// raised to it first.
inline constexpr double kMinNormal = 2.2250738585072014e-308;
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr std::uint64_t kMantissaBits = 0x000FFFFFFFFFFFFFull;
inline constexpr std::uint64_t kOneBits = 0x3FF0000000000000ull;

// erfc regions (Cody 1969): |x| <= kThresh, |x| <= 4, |x| < kXbig; below kXsmall x^2 counts as 0.
inline constexpr double kXsmall = 1.11e-16;
inline constexpr double kThresh = 0.46875;
inline constexpr double kXbig = 26.543;
inline constexpr double kSqrPi = 0.5641895835477563;  // 1/sqrt(pi)
inline constexpr double kRsqrt2 = 0.7071067811865476;
// Lower clamp of each exponent in the branch-free forms: exp_kernel's domain.
inline constexpr double kExpFloor = -700.0;

// Region 1: erf(x) = x N1(y)/D1(y), y = x^2.
inline constexpr std::array<double, 5> kA = {3.1611237438705655, 113.86415415105016,
                                             377.485237685302, 3209.3775891384694,
                                             0.18577770618460315};
inline constexpr std::array<double, 4> kB = {23.601290952344122, 244.02463793444417,
                                             1282.6165260773723, 2844.236833439171};
// Region 2: erfc(a) = exp(-a^2) N2(a)/D2(a).
inline constexpr std::array<double, 9> kC = {
    0.5641884969886701, 8.883149794388377,  66.11919063714163,
    298.6351381974001,  881.952221241769,   1712.0476126340707,
    2051.0783778260716, 1230.3393547979972, 2.1531153547440383e-08};
inline constexpr std::array<double, 8> kD = {15.744926110709835, 117.6939508913125,
                                             537.1811018620099,  1621.3895745666903,
                                             3290.7992357334597, 4362.619090143247,
                                             3439.3676741437216, 1230.3393548037495};
// Region 3: erfc(a) = exp(-a^2)/a (1/sqrt(pi) - z N3(z)/D3(z)), z = 1/a^2.
inline constexpr std::array<double, 6> kP = {0.30532663496123236, 0.36034489994980445,
                                             0.12578172611122926, 0.016083785148742275,
                                             0.0006587491615298378, 0.016315387137302097};
inline constexpr std::array<double, 5> kQ = {2.568520192289822, 1.8729528499234604,
                                             0.5279051029514285, 0.06051834131244132,
                                             0.0023352049762686918};

// max(v, lo) with NaN taken to lo, as x86's maxpd(v, lo) does.
inline double clamp_below(double v, double lo) { return v > lo ? v : lo; }

// ln x, one value: x = m 2^k with m in [sqrt2/2, sqrt2), then k ln 2 + ln(1 + (m - 1)).
[[gnu::always_inline]] inline double ln_row(double x) {
  x = clamp_below(x, kMinNormal);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  double m = std::bit_cast<double>((bits & kMantissaBits) | kOneBits);
  double k = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
  if (m >= kSqrt2) {
    m = m * 0.5;
    k = k + 1.0;
  }
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  double q = std::fma(z, kLogPoly[9], kLogPoly[8]);
#pragma GCC unroll 10
  for (int i = 7; i >= 0; --i) q = std::fma(q, z, kLogPoly[static_cast<std::size_t>(i)]);
  const double big_r = z * q;
  const double hfsq = 0.5 * f * f;
  const double w = f + (s * (hfsq + big_r) - hfsq);
  // The low part of k ln 2 first, then the exact high part.
  return std::fma(k, kLn2Hi, std::fma(k, kLn2Lo, w));
}

// ln(1 + t), one value, by the table of log1p_table.h and no division:
//   u = fl(1 + t) and its rounding error err (TwoSum), u = 2^k z with z in [0.6875, 1.375);
//   the top 8 significand bits of z (relative to 0.6875) pick c with invc = 1/c and ln c;
//   ln(1 + t) = k ln 2 + ln c + ln(1 + r),  r = (u + err) 2^-k invc - 1 = (1 + t) / (2^k c) - 1,
//   formed as (z invc - 1) + err 2^-k invc in two fused steps (|r| <= 2^-8), and ln(1 + r) by
//   its degree-7 Taylor polynomial.
// k ln2_hi + high(ln c) is exact, and so is its sum with r (the error is kept in lo). The two
// entries next to 1 hold c = 1, so there r = (u - 1) + err = t exactly, and a t with 1 + t
// rounding to 1 comes back as itself. t at or below -1 gives ln 2^-1022 (t is raised to -1 and
// u to the smallest normal); 2^-k is capped at k = 1023 (only u >= 2^1023 differ, where err is
// far below the result's ulp).
inline constexpr std::uint64_t kLog1pOffset = 0x000A000000000000ull;  // bits of 1 less 0.6875's
inline constexpr std::uint64_t kExponentBits = 0xFFF0000000000000ull;
inline constexpr int kLog1pIndexShift = 44;
inline constexpr std::uint64_t kLog1pIndexMask = 255;
// The coefficients of r^2 .. r^7: (-1)^(j+1) / j.
inline constexpr std::array<double, 6> kLog1pPoly = {-0.5, 1.0 / 3.0,  -0.25,
                                                     0.2,  -1.0 / 6.0, 1.0 / 7.0};

[[gnu::always_inline]] inline double log1p_row(double t) {
  t = -1.0 > t ? -1.0 : t;  // a NaN passes
  const double u = 1.0 + t;
  const double bp = u - 1.0;
  const double err = (1.0 - (u - bp)) + (t - bp);
  const std::uint64_t ix = std::bit_cast<std::uint64_t>(clamp_below(u, kMinNormal));
  const std::uint64_t s = ix + kLog1pOffset;
  const double* e = kLog1pTable.data() + 4 * ((s >> kLog1pIndexShift) & kLog1pIndexMask);
  const double k = static_cast<double>(static_cast<std::int64_t>(s >> 52) - 1023);
  const double z = std::bit_cast<double>(ix - ((s & kExponentBits) - kOneBits));
  const double kc = k < 1023.0 ? k : 1023.0;
  const double scale = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kBiasShifter - kc) << 52);
  const double r = std::fma(err * scale, e[0], std::fma(z, e[0], -1.0));
  const double r2 = r * r;
  double q = kLog1pPoly[5];
#pragma GCC unroll 5
  for (int i = 4; i >= 0; --i) q = std::fma(q, r, kLog1pPoly[static_cast<std::size_t>(i)]);
  const double w = std::fma(k, kLn2Hi, e[1]);
  const double hi = w + r;
  double lo = (w - hi) + r;
  lo = std::fma(k, kLn2Lo, lo) + e[2];
  return hi + std::fma(r2, q, lo);
}

// erfc(x), one value, every region computed and the answer selected, in two halves around the
// exponentials, so the FMA3 build can evaluate the two exponentials as one 2-lane exp:
//   BlendRow b = blend_row_start(x);
//   erfc = blend_row_finish(b, exp_kernel(b.exp_arg1) * exp_kernel(b.exp_arg2)).
struct BlendRow {
  double x, a, r1, r2, r3, exp_arg1, exp_arg2;
};

[[gnu::always_inline]] inline BlendRow blend_row_start(double x) {
  const double a = std::fabs(x);
  const double y = a > kXsmall ? x * x : 0.0;

  double num = kA[4] * y;
  num = (num + kA[0]) * y;
  num = (num + kA[1]) * y;
  num = (num + kA[2]) * y;
  double den = y;
  den = (den + kB[0]) * y;
  den = (den + kB[1]) * y;
  den = (den + kB[2]) * y;
  const double r1 = 1.0 - x * (num + kA[3]) / (den + kB[3]);

  double num2 = kC[8] * a;
  double den2 = a;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 7; ++i) {
    num2 = (num2 + kC[i]) * a;
    den2 = (den2 + kD[i]) * a;
  }
  const double r2 = (num2 + kC[7]) / (den2 + kD[7]);

  // Region 3 at t >= 4, so z stays bounded for the rows that will not use it.
  const double t = clamp_below(a, 4.0);
  const double z = 1.0 / (t * t);
  double num3 = kP[5] * z;
  double den3 = z;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < 4; ++i) {
    num3 = (num3 + kP[i]) * z;
    den3 = (den3 + kQ[i]) * z;
  }
  const double r3 = (kSqrPi - z * (num3 + kP[4]) / (den3 + kQ[4])) / t;

  // c = floor(16 a)/16 without a rounding instruction: nearest integer by the shifter, then one
  // down where that rounded up. exp(-a^2) = exp(-c^2) exp(-(a - c)(a + c)), the first exponent
  // exact in double, so the rounding of a^2 does not reach the result.
  const double u = 16.0 * a;
  double v = (u + kShifter) - kShifter;
  if (u < v) v = v - 1.0;
  const double c = v * 0.0625;
  return {x, a, r1, r2, r3, clamp_below(-c * c, kExpFloor), clamp_below(-((a - c) * (a + c)), kExpFloor)};
}

// e = exp_kernel(b.exp_arg1) * exp_kernel(b.exp_arg2).
[[gnu::always_inline]] inline double blend_row_finish(const BlendRow& b, double e) {
  double big = (b.a > 4.0 ? b.r3 : b.r2) * e;
  if (!(b.a < kXbig)) big = 0.0;
  const double s = b.x < 0.0 ? 2.0 - big : big;
  return b.a > kThresh ? s : b.r1;
}

[[gnu::always_inline]] inline double erfc_blend_row(double x) {
  const BlendRow b = blend_row_start(x);
  return blend_row_finish(b, exp_kernel(b.exp_arg1) * exp_kernel(b.exp_arg2));
}

}  // namespace veltra::simd_transcendental::detail
