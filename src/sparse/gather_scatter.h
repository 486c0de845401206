// sparse::gather_scatter_available: whether this processor runs the 8-lane gather/scatter
// routes of the Schur downdate and the supernode scatter (AVX-512F with its VL forms); the
// scalar loops, which take the same multiply and add per entry, serve otherwise.
// sparse::gather_scatter_active: whether a call takes them now; a test-only switch
// (`force_scalar_gather_scatter`) sends every call to the scalar loops, so that they run under
// test on machines that have the wide route.
#pragma once

#include <atomic>

namespace veltra::sparse {

inline bool gather_scatter_available() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return has;
#else
  return false;
#endif
}

namespace detail {
inline std::atomic<bool> scalar_gather_scatter_forced{false};
}  // namespace detail

// Test-only switch: while on, the scalar loops serve every call.
inline void force_scalar_gather_scatter(bool on) {
  detail::scalar_gather_scatter_forced.store(on, std::memory_order_relaxed);
}

inline bool gather_scatter_active() {
  return gather_scatter_available() &&
         !detail::scalar_gather_scatter_forced.load(std::memory_order_relaxed);
}

}  // namespace veltra::sparse
