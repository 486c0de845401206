// simd_transcendental: the engine's own exponential, logarithm, complementary error function
// and log normal CDF for its per-row loops, two rows per instruction where the processor allows.
//
// What it computes:
//   exp_kernel, log1p_kernel   e^x on [-700, 700] and ln(1 + f) on [-0.2929, 1]: inline steps,
//                              evaluated per element at their call sites;
//   ln_pos_fill, exp_fill      ln x and e^x of an array, in place;
//   log1p_fill                 ln(1 + t) of an array, in place, accurate near t = 0;
//   erfc_cody                  erfc with branches per region and the system exponential;
//   scalar_erfc_blend          erfc with every region computed and the answer selected, on the
//                              own exponential; erfc_blend_fill is its 2-lane array form;
//   ln_phi_fill                ln Phi(x) of up to 128 values, accurate in both tails;
//   ln_phi_poly_fill           ln Phi(x) by table polynomials, no division or exponential;
//   erfc_region3_r             the large-argument erfc polynomials with two derivatives, over
//                              any number type.
// References: the exponential reduces on ln 2 with a two-part constant (Cody & Waite) and a
// degree-11 polynomial; the logarithm is the s = f/(2 + f) series of fdlibm's log1p with
// refitted coefficients; log1p_fill is table-driven (P. T. P. Tang, "Table-driven
// implementation of the logarithm function in IEEE floating-point arithmetic", ACM TOMS 16
// (1990) 378-400), with 256 entries and no division; erfc is W. J. Cody, "Rational Chebyshev
// approximations for the error function", Math. Comp. 23 (1969) 631-637, in the form of his
// CALERF routine (exp(-x^2) split as exp(-c^2) exp(-(x - c)(x + c)), c = x rounded down to 1/16).
//
// Paths: every array function runs either its 2-lane form (SSE2 with FMA3 on x86-64, NEON on
// aarch64; chosen once per process by a run-time test) or the row-at-a-time form, which uses
// std::fma; on x86-64 with AVX2 the family pass, exp_fill, ln_pos_fill and log1p_fill take a
// 4-lane form (AVX2 with FMA3) instead of the 2-lane one, and with AVX-512F an 8-lane form. Every step is an addition,
// multiplication, division, fused multiply-add, bit operation, selection or table read, so all
// forms give the same bits for every non-NaN input. This holds only where the compiler fuses nothing by itself: the module's sources are
// compiled with -ffp-contract=off, and so must be any other file that needs the inline steps
// below to match the array functions bit for bit.
//
// Inputs: exp_kernel assumes |x| <= 700 (each caller clamps first); log1p_kernel assumes
// f in [-0.2929, 1]; ln_pos_fill raises zero, negative and subnormal inputs to 2^-1022.
// Memory: everything works in place on caller-owned arrays; ln_phi_fill takes its scratch from
// the caller. Nothing allocates.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra::simd_transcendental {

namespace detail {

// k = round(x / ln 2) by the shifter 1.5 * 2^52 (ties to even); x - k ln 2 with ln 2 in two parts,
// ln2_hi with 21 trailing zero bits so that k * ln2_hi is exact for every |k| <= 1010.
inline constexpr double kLog2e = 1.4426950408889634;
inline constexpr double kShifter = 6755399441055744.0;
inline constexpr double kLn2Hi = 0.6931471803691238;
inline constexpr double kLn2Lo = 1.9082149292705877e-10;
// 2^52 + 1023: k + this has k + 1023 in its low significand bits, the biased exponent of 2^k.
inline constexpr double kBiasShifter = 4503599627371519.0;

// e^r on |r| <= ln 2 / 2: 1 + r (1 + r (c2 + r (c3 + ... + r c11))), a minimax fit (the
// coefficients are close to, not equal to, 1/k!). Index k - 2.
inline constexpr std::array<double, 10> kExpPoly = {
    0.5000000000000018,     0.1666666666666617,     0.04166666666649277,
    0.008333333333559272,   0.0013888888951224037,  0.0001984126943267626,
    2.4801486521375963e-05, 2.755762253355922e-06,  2.763229329749704e-07,
    2.4994304016107913e-08};

// ln(1 + f) = 2 atanh(s) = 2s + s R with s = f/(2 + f), z = s^2, R = z P(z) and
// P(z) = L1 + z (L2 + ... + z L10), fitted (the first close to 2/(2i + 1)). Evaluated as
// f - (hfsq - s (hfsq + R)), hfsq = f^2/2, so the leading term f enters exactly. Index i - 1.
inline constexpr std::array<double, 10> kLogPoly = {
    0.6666666666666666,  0.4000000000001525,  0.28571428566947965, 0.22222222732312338,
    0.18181788746130353, 0.15385588028572833, 0.13313869546419252, 0.12003520014888147,
    0.08788981780362864, 0.16187576940653942};

}  // namespace detail

// e^x for -700 <= x <= 700 (not checked; callers clamp). Within 1 ulp; exp_kernel(0) == 1.
// With |x| <= 700 the scale 2^k is a normal power of two, so no overflow or subnormal case.
[[gnu::always_inline]] inline double exp_kernel(double x) {
  using namespace detail;
  const double k = std::fma(x, kLog2e, kShifter) - kShifter;
  double r = std::fma(k, -kLn2Hi, x);
  r = std::fma(k, -kLn2Lo, r);
  double p = kExpPoly[9];
#pragma GCC unroll 10
  for (int i = 8; i >= 0; --i) p = std::fma(p, r, kExpPoly[static_cast<std::size_t>(i)]);
  p = std::fma(p, r, 1.0);
  p = std::fma(p, r, 1.0);
  // 2^k: the low significand bits of k + 2^52 + 1023 are the biased exponent of 2^k.
  const std::uint64_t scale_bits = std::bit_cast<std::uint64_t>(k + kBiasShifter) << 52;
  return p * std::bit_cast<double>(scale_bits);
}

// ln(1 + f) for f in [-0.2929, 1] (not checked).
[[gnu::always_inline]] inline double log1p_kernel(double f) {
  using namespace detail;
  const double s = f / (2.0 + f);
  const double z = s * s;
  double q = std::fma(z, kLogPoly[9], kLogPoly[8]);
#pragma GCC unroll 10
  for (int i = 7; i >= 0; --i) q = std::fma(q, z, kLogPoly[static_cast<std::size_t>(i)]);
  const double big_r = z * q;
  const double hfsq = 0.5 * f * f;
  const double t = hfsq + big_r;
  const double u = s * t;
  const double v = hfsq - u;
  return f - v;
}

// values[0 .. n) <- ln values[i], in place. Zero, negative and subnormal values (and, on the
// row form, NaN) become ln 2^-1022 = -708.3964185322641. Callers pass blocks of at most 128.
// n beyond values.size() is a Fault.
void ln_pos_fill(std::span<double> values, std::size_t n);

// values[0 .. n) <- ln(1 + values[i]), in place, for t > -1: within 0.7 ulp over (-1, 1.8e308)
// (measured), t itself where 1 + t rounds to 1. fl(1 + t) and its rounding error are reduced
// together against a table (rows.h, log1p_row), so there is no division. t <= -1 gives
// ln 2^-1022 = -708.3964185322641, like ln_pos_fill's floor. n beyond values.size() is a Fault.
void log1p_fill(std::span<double> values, std::size_t n);

// values[i] <- exp_kernel(values[i]) for every element, on the path the processor takes (the
// 2-lane exponential over an array, for checks and benchmarks; the engine's loops evaluate
// exp_kernel inline). The values must already lie in [-700, 700].
void exp_fill(std::span<double> values);

// erfc(x) by Cody's three regions with branches and the system exponential: 1 at 0, 2 at and
// below -26.543, 0 at and above 26.543, NaN for NaN. Relative error below 1.5e-15 on [-6, 26].
double erfc_cody(double x);

// erfc(x) with all three regions computed and selected without branches, on exp_kernel (each
// of the two exponents of exp(-x^2) clamped at -700, which matters only above |x| ~ 26.45, where
// the result is 0 or 2 anyway). Equals erfc_cody to a few ulp. The odd last element of the
// 2-lane loops.
double scalar_erfc_blend(double x);

// values[i] <- scalar_erfc_blend(values[i]) for every element: the blend's 2-lane form where
// the processor has it.
void erfc_blend_fill(std::span<double> values);

// values[0 .. n) <- ln Phi(values[i]), in place, Phi the standard normal CDF; scratch holds
// the right-tail corrections. ln Phi(0) = ln 0.5; far in the right tail the result is -Phi(-x);
// at and below about -37.5, where Phi(x) is no longer a normal double, -708.3964185322641.
// n > 128 or n beyond values.size() is a Fault.
void ln_phi_fill(std::span<double> values, std::size_t n, std::span<double, 128> scratch);

// values[i] <- ln Phi(values[i]) for every element, in place, from a table of degree-11
// polynomials on intervals of width 1/4 over [-38, 9.5] (no division, exponential or logarithm;
// for loops that need ln Phi and nothing else). Accuracy: within 2 ulp of ln Phi for x <= 5
// (where |ln Phi| >= 2.9e-7); beyond, where ln Phi ~ -Phi(-x) is tiny, within 1e-22 absolute.
// Outside the range the argument is clamped: below -38 the result is ln Phi(-38) =
// -726.557..., above 9.5 it is ln Phi(9.5) = -1.05e-21 (within 1.1e-21 of the true value).
// ln Phi(0) is ln 0.5 to the last bit; NaN gives NaN. Unlike ln_phi_fill, any length.
void ln_phi_poly_fill(std::span<double> values);

// The region-3 polynomials of erfc in z = 1/x^2 as ascending powers: N3 (p4, p3, p2, p1, p0, p5)
// and D3 (q4, q3, q2, q1, q0, 1), so N3(z) = p4 + p3 z + ... + p5 z^5.
inline constexpr std::array<double, 6> kErfcRegion3Num = {
    0.0006587491615298378, 0.016083785148742275, 0.12578172611122926,
    0.36034489994980445,   0.30532663496123236,  0.016315387137302097};
inline constexpr std::array<double, 6> kErfcRegion3Den = {
    0.0023352049762686918, 0.06051834131244132, 0.5279051029514285,
    1.8729528499234604,    2.568520192289822,    1.0};

// (P(z), P'(z), P''(z)) for P(z) = c0 + c1 z + ... + c5 z^5 by Horner's scheme carried with its
// first two derivatives (derivatives in z). T is any number type with T(double), + and *; the
// derivative parts of a dual T follow from its arithmetic.
template <typename T>
  requires requires(T a, double c) {
    T(c);
    { a * a } -> std::convertible_to<T>;
    { a + a } -> std::convertible_to<T>;
  }
std::array<T, 3> erfc_region3_r(const T& z, const std::array<double, 6>& c) {
  T s0 = T(c[5]);
  T s1 = T(0.0);
  T s2 = T(0.0);
  for (int k = 4; k >= 0; --k) {
    // P'' gains 2 P', P' gains P, P gains c_k (old values on the right).
    s2 = s2 * z + T(2.0) * s1;
    s1 = s1 * z + s0;
    s0 = s0 * z + T(c[static_cast<std::size_t>(k)]);
  }
  return {s0, s1, s2};
}

// The array functions' path: the 8-lane or 4-lane form (for the loops that have one: the family
// pass and the array exponential and logarithms; the others take their 2-lane form), the 2-lane
// form, or every element by the row form.
enum class Path { EightLane, FourLane, TwoLane, Row };

// The path the array functions take now: EightLane where the run-time test (cached for the
// process) finds AVX-512F, AVX2 and FMA3 and no narrower form is forced; else FourLane where it
// finds AVX2 and FMA3 and neither the 2-lane nor the row form is forced; else TwoLane where it
// finds the 2-lane unit and the row form is not forced.
Path active_path();

// A short description of the active path and its instruction set, for logs.
const char* path_description();

// Test-only switch: forces every array function, and scalar_erfc_blend, onto the portable row
// form (std::fma) until switched back.
void force_row_form(bool on);

// Test-only switch: keeps the loops that have a 4-lane form on their 2-lane form until switched
// back (the row form, if forced too, wins).
void force_two_lane_form(bool on);

// Test-only switch: keeps the loops with an 8-lane form on their 4-lane form until switched
// back (a narrower form, if forced too, wins).
void force_four_lane_form(bool on);

}  // namespace veltra::simd_transcendental
