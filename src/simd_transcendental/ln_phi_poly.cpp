// ln_phi_poly_fill: ln Phi from a table of polynomials, for loops that need many values of it
// and nothing else (the probit quadrature node sums). No division, exponential or logarithm:
// per value an interval index, twelve coefficients and eleven fused multiply-adds.
//
// The table (ln_phi_table.inc, written by tests/reference/ln_phi_table.py) cuts [-38, 9.5] into
// 190 intervals of width 1/4; on each, ln Phi(centre + t) is a degree-11 polynomial in t, the
// Chebyshev interpolant of the interval rounded to doubles. 12 x 190 doubles, 18 KB.
//
// Forms: the 2-lane form (x86-64 with FMA3) fetches each lane's coefficients by two 16-byte
// loads per coefficient pair and interleaves them; the row form takes the same steps one value
// at a time with std::fma. Both clamp, index and run Horner's rule in the same order, so they
// give the same bits. On aarch64 the row form is the only form (its std::fma is one instruction
// there).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

namespace veltra::simd_transcendental {

namespace detail {
namespace {

constexpr double kPolyLow = -38.0;
constexpr double kPolyHigh = 9.5;
constexpr double kPerUnit = 4.0;  // intervals per unit of x
constexpr int kIntervals = 190;
constexpr int kCoefs = 12;
constexpr double kLastInterval = kIntervals - 1;
static_assert((kPolyHigh - kPolyLow) * kPerUnit == kIntervals);

// Per interval the coefficients of t^0 .. t^11, ascending.
alignas(64) constexpr double kLnPhiTable[kIntervals * kCoefs] = {
#include "simd_transcendental/ln_phi_table.inc"
};
static_assert(sizeof(kLnPhiTable) == sizeof(double) * kIntervals * kCoefs);

// The clamped argument and its interval. x is clamped to [kPolyLow, kPolyHigh] with NaN passed
// through (it makes t, and so the result, NaN); the interval index comes from (x - low) * 4,
// raised to 0 (NaN too) and lowered to the last interval (x = 9.5 exactly), then truncated.
// The centre (k + 1/2) / 4 + low and t = x - centre: every step but the last is exact.
[[gnu::always_inline]] inline double row_clamp(double x) {
  x = kPolyLow > x ? kPolyLow : x;
  return kPolyHigh < x ? kPolyHigh : x;
}

[[gnu::always_inline]] inline double ln_phi_poly_row(double x) {
  const double xc = row_clamp(x);
  double u = (xc - kPolyLow) * kPerUnit;
  u = u > 0.0 ? u : 0.0;
  u = u < kLastInterval ? u : kLastInterval;
  const int k = static_cast<int>(u);
  const double centre = (static_cast<double>(k) + 0.5) * 0.25 + kPolyLow;
  const double t = xc - centre;
  const double* c = kLnPhiTable + static_cast<std::ptrdiff_t>(k) * kCoefs;
  double p = c[11];
#pragma GCC unroll 11
  for (int j = 10; j >= 0; --j) p = std::fma(p, t, c[j]);
  return p;
}

#if VELTRA_HAVE_TWO_LANE && defined(__x86_64__)

// Registers side by side in the main loop: each value's chain is eleven dependent FMAs, and the
// loads and interleaves of the coefficients of one register overlap the others' FMAs (six ran
// about 5% faster than four; eight spill).
constexpr int kPolyRegisters = 6;

template <int N>
VELTRA_TWO_LANE_STEP void ln_phi_poly_lanes(double* v) {
  Lanes t[N];
  const double* a[N];
  const double* b[N];
  Lanes p[N];
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) {
    const Lanes xc = lower_to(raise_to(load(v + 2 * r), splat_lanes(kPolyLow)), splat_lanes(kPolyHigh));
    Lanes u = mul(sub(xc, splat_lanes(kPolyLow)), splat_lanes(kPerUnit));
    u = clamp_below(u, splat_lanes(0.0));
    u = _mm_min_pd(u, splat_lanes(kLastInterval));
    const __m128i k = _mm_cvttpd_epi32(u);
    const Lanes centre = add(mul(add(_mm_cvtepi32_pd(k), splat_lanes(0.5)), splat_lanes(0.25)),
                             splat_lanes(kPolyLow));
    t[r] = sub(xc, centre);
    a[r] = kLnPhiTable + static_cast<std::ptrdiff_t>(_mm_cvtsi128_si32(k)) * kCoefs;
    b[r] = kLnPhiTable + static_cast<std::ptrdiff_t>(_mm_cvtsi128_si32(_mm_srli_si128(k, 4))) * kCoefs;
  }
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) {
    const Lanes lo = load(a[r] + 10);
    const Lanes hi = load(b[r] + 10);
    p[r] = fmadd(_mm_unpackhi_pd(lo, hi), t[r], _mm_unpacklo_pd(lo, hi));
  }
#pragma GCC unroll 5
  for (int j = 8; j >= 0; j -= 2) {
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r) {
      const Lanes lo = load(a[r] + j);
      const Lanes hi = load(b[r] + j);
      p[r] = fmadd(p[r], t[r], _mm_unpackhi_pd(lo, hi));
      p[r] = fmadd(p[r], t[r], _mm_unpacklo_pd(lo, hi));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) store(v + 2 * r, p[r]);
}

VELTRA_TWO_LANE_TARGET void ln_phi_poly_two_lane(double* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 * kPolyRegisters <= n; i += 2 * kPolyRegisters) ln_phi_poly_lanes<kPolyRegisters>(v + i);
  for (; i + 2 <= n; i += 2) ln_phi_poly_lanes<1>(v + i);
  if (i < n) v[i] = ln_phi_poly_row(v[i]);
}

#endif

}  // namespace
}  // namespace detail

void ln_phi_poly_fill(std::span<double> values) {
  double* v = values.data();
  const std::size_t n = values.size();
#if VELTRA_HAVE_TWO_LANE && defined(__x86_64__)
  if (detail::use_two_lane()) return detail::ln_phi_poly_two_lane(v, n);
#endif
  for (std::size_t i = 0; i < n; ++i) v[i] = detail::ln_phi_poly_row(v[i]);
}

}  // namespace veltra::simd_transcendental
