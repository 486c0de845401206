// Which form the array functions take: the run-time tests for the 2-lane, 4-lane and 8-lane
// units, each asked once per process, and the test-only switches to the row, 2-lane and 4-lane
// forms.
#include <atomic>

#include "simd_transcendental/eight_lane.h"
#include "simd_transcendental/four_lane.h"
#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace veltra::simd_transcendental {

namespace {

std::atomic<bool> row_form_forced{false};
std::atomic<bool> two_lane_forced{false};
std::atomic<bool> four_lane_forced{false};

bool test_two_lane_unit() {
#if defined(__x86_64__)
  // SSE2 is part of x86-64; FMA3 supplies the fused steps. The FMA-built functions are
  // VEX-encoded, which also needs the operating system to save AVX state: libgcc's "avx" says so.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("avx") &&
         __builtin_cpu_supports("fma");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
  return false;
#endif
}

bool two_lane_unit() {
  static const bool present = test_two_lane_unit();
  return present;
}

// AVX2 and FMA3 (which also means the operating system saves the 256-bit state).
bool test_four_lane_unit() {
#if VELTRA_HAVE_FOUR_LANE
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && two_lane_unit();
#else
  return false;
#endif
}

bool four_lane_unit() {
  static const bool present = test_four_lane_unit();
  return present;
}

// AVX-512F besides the 4-lane unit's AVX2 and FMA3 (the operating system saves the 512-bit
// state where libgcc reports it).
bool test_eight_lane_unit() {
#if VELTRA_HAVE_EIGHT_LANE
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && four_lane_unit();
#else
  return false;
#endif
}

bool eight_lane_unit() {
  static const bool present = test_eight_lane_unit();
  return present;
}

}  // namespace

namespace detail {

bool use_two_lane() {
  return !row_form_forced.load(std::memory_order_relaxed) && two_lane_unit();
}

bool use_four_lane() {
  return !row_form_forced.load(std::memory_order_relaxed) &&
         !two_lane_forced.load(std::memory_order_relaxed) && four_lane_unit();
}

bool use_eight_lane() {
  return use_four_lane() && !four_lane_forced.load(std::memory_order_relaxed) && eight_lane_unit();
}

}  // namespace detail

Path active_path() {
  if (detail::use_eight_lane()) return Path::EightLane;
  if (detail::use_four_lane()) return Path::FourLane;
  return detail::use_two_lane() ? Path::TwoLane : Path::Row;
}

const char* path_description() {
  if (detail::use_eight_lane()) {
    return "8-lane (AVX-512F + FMA3) for the family pass and the array exp and log, last rows "
           "by the 2-lane form; 2-lane (SSE2 + FMA3) elsewhere";
  }
  if (detail::use_four_lane()) {
    return "4-lane (AVX2 + FMA3) for the family pass and the array exp and log, last rows by "
           "the 2-lane form; 2-lane (SSE2 + FMA3) elsewhere";
  }
  if (detail::use_two_lane()) {
#if defined(__x86_64__)
    return "2-lane (SSE2 + FMA3), odd last element by the FMA3-built row form";
#else
    return "2-lane (NEON), odd last element by the row form";
#endif
  }
  if (row_form_forced.load(std::memory_order_relaxed)) return "row form with std::fma (forced)";
  return "row form with std::fma (no 2-lane unit found)";
}

void force_row_form(bool on) { row_form_forced.store(on, std::memory_order_relaxed); }

void force_two_lane_form(bool on) { two_lane_forced.store(on, std::memory_order_relaxed); }

void force_four_lane_form(bool on) { four_lane_forced.store(on, std::memory_order_relaxed); }

}  // namespace veltra::simd_transcendental
