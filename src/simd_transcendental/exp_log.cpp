// ln_pos_fill, log1p_fill and exp_fill: the array loops of the logarithm and the exponential.
//
// A 2-lane loop takes elements 2k and 2k + 1 together, then an odd last element alone by the row
// form built into the same FMA3 function, so it costs one instruction per fused step rather
// than a library call. With AVX2 a 4-lane loop takes four elements per register (with AVX-512F an
// 8-lane loop eight) and leaves the last ones to the 2-lane loop. The plain row loops serve processors without the 2-lane
// unit and the forced row form.
#include <cstddef>
#include <span>

#include "fault.h"
#include "simd_transcendental/eight_lane.h"
#include "simd_transcendental/four_lane.h"
#include "simd_transcendental/rows.h"
#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

namespace veltra::simd_transcendental {

namespace detail {

namespace {

#if VELTRA_HAVE_TWO_LANE
// Four registers (8 values) side by side: enough independent chains to hide the latency of
// the polynomial's fused multiply-adds.
VELTRA_TWO_LANE_TARGET void ln_two_lane(double* v, std::size_t n) { two_lane_loop<4>(v, n, LnSteps{}); }

VELTRA_TWO_LANE_TARGET void exp_two_lane(double* v, std::size_t n) { two_lane_loop<4>(v, n, ExpSteps{}); }

// Two registers: the table-driven log1p keeps more values live per chain (the table entries, k,
// the rounding error), and with four the compiler spilled them.
VELTRA_TWO_LANE_TARGET void log1p_two_lane(double* v, std::size_t n) {
  two_lane_loop<2>(v, n, Log1pSteps{});
}
#endif

#if VELTRA_HAVE_FOUR_LANE
// The register counts of the 2-lane loops, each register now four values.
VELTRA_FOUR_LANE_TARGET void ln_four_lane(double* v, std::size_t n) {
  four_lane::wide_loop<4>(v, n, four_lane::LnSteps{}, LnSteps{});
}

VELTRA_FOUR_LANE_TARGET void exp_four_lane(double* v, std::size_t n) {
  four_lane::wide_loop<4>(v, n, four_lane::ExpSteps{}, ExpSteps{});
}

VELTRA_FOUR_LANE_TARGET void log1p_four_lane(double* v, std::size_t n) {
  four_lane::wide_loop<2>(v, n, four_lane::Log1pSteps{}, Log1pSteps{});
}
#endif

#if VELTRA_HAVE_EIGHT_LANE
VELTRA_EIGHT_LANE_TARGET void ln_eight_lane(double* v, std::size_t n) {
  eight_lane::wide_loop<2>(v, n, eight_lane::LnSteps{}, LnSteps{});
}

VELTRA_EIGHT_LANE_TARGET void exp_eight_lane(double* v, std::size_t n) {
  eight_lane::wide_loop<2>(v, n, eight_lane::ExpSteps{}, ExpSteps{});
}

VELTRA_EIGHT_LANE_TARGET void log1p_eight_lane(double* v, std::size_t n) {
  eight_lane::wide_loop<1>(v, n, eight_lane::Log1pSteps{}, Log1pSteps{});
}
#endif

void ln_rows(double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = ln_row(v[i]);
}

}  // namespace

void ln_fill_unchecked(double* v, std::size_t n) {
#if VELTRA_HAVE_EIGHT_LANE
  if (use_eight_lane()) return ln_eight_lane(v, n);
#endif
#if VELTRA_HAVE_FOUR_LANE
  if (use_four_lane()) return ln_four_lane(v, n);
#endif
#if VELTRA_HAVE_TWO_LANE
  if (use_two_lane()) return ln_two_lane(v, n);
#endif
  ln_rows(v, n);
}

}  // namespace detail

void ln_pos_fill(std::span<double> values, std::size_t n) {
  if (n > values.size()) throw Fault("ln_pos_fill: n must not exceed the length of values");
  detail::ln_fill_unchecked(values.data(), n);
}

void log1p_fill(std::span<double> values, std::size_t n) {
  if (n > values.size()) throw Fault("log1p_fill: n must not exceed the length of values");
  double* v = values.data();
#if VELTRA_HAVE_EIGHT_LANE
  if (detail::use_eight_lane()) return detail::log1p_eight_lane(v, n);
#endif
#if VELTRA_HAVE_FOUR_LANE
  if (detail::use_four_lane()) return detail::log1p_four_lane(v, n);
#endif
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) return detail::log1p_two_lane(v, n);
#endif
  for (std::size_t i = 0; i < n; ++i) v[i] = detail::log1p_row(v[i]);
}

void exp_fill(std::span<double> values) {
  double* v = values.data();
  const std::size_t n = values.size();
#if VELTRA_HAVE_EIGHT_LANE
  if (detail::use_eight_lane()) return detail::exp_eight_lane(v, n);
#endif
#if VELTRA_HAVE_FOUR_LANE
  if (detail::use_four_lane()) return detail::exp_four_lane(v, n);
#endif
#if VELTRA_HAVE_TWO_LANE
  if (detail::use_two_lane()) return detail::exp_two_lane(v, n);
#endif
  for (std::size_t i = 0; i < n; ++i) v[i] = exp_kernel(v[i]);
}

}  // namespace veltra::simd_transcendental
