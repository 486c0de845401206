// Which form the array functions take: the run-time test for the 2-lane unit, asked once per
// process, and the test-only switch to the row form.
#include <atomic>

#include "simd_transcendental/simd_transcendental.h"
#include "simd_transcendental/two_lane.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace veltra::simd_transcendental {

namespace {

std::atomic<bool> row_form_forced{false};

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

}  // namespace

namespace detail {

bool use_two_lane() {
  return !row_form_forced.load(std::memory_order_relaxed) && two_lane_unit();
}

}  // namespace detail

Path active_path() { return detail::use_two_lane() ? Path::TwoLane : Path::Row; }

const char* path_description() {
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

}  // namespace veltra::simd_transcendental
