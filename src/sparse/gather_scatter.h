// The two scattered-update kernels of the sparse tail, and which route they take.
//
// - `scatter_products`: col[order[e]] += v * w[e] for e in [from, end), one family's products of
//   a single-effect downdate with its later effects (the Schur column downdate).
// - `add_and_clear`: dst[idx[i]] += src[i], src[i] = 0 for i < n (a supernode's update added
//   where each entry belongs).
// The indices of one call are distinct, so the entries are independent: with AVX-512 eight at a
// time go through a gather and a scatter; otherwise the scalar loop. Every route takes the same
// single multiply and add per entry, so the results are bit for bit the same on each. (On a Zen 4
// core the scalar loop takes less time per entry than the 8-lane one; grouping its loads ahead of
// its stores, prefetching the next runs and a 4-lane AVX2 gather with scalar stores were measured
// no faster than the plain loop there; see bench/sparse_lmm_bench.cpp.)
//
// Bounds: each call names the index range [lo, hi) of its destination, and the lengths of the
// index and value arrays. In the sanitizer build (VELTRA_CHECK_LANES) every index, and every
// masked load's lanes, are checked against them before the instruction runs (the sanitizers do
// not see masked, gathered or scattered accesses); elsewhere the checks compile away.
//
// Memory: the callers own every buffer; nothing is allocated.
//
// sparse::gather_scatter_available: whether this processor runs the 8-lane routes (AVX-512F
// with its VL forms). sparse::gather_scatter_active: whether a call takes them now; a test-only
// switch (`force_scalar_gather_scatter`) sends every call to the scalar loops, so that they run
// under test on machines that have the wide route.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "linalg/lane_check.h"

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

namespace detail {
// The 8-lane routes (x86-64 only; gather_scatter.cpp).
void scatter_products_wide(double* col, std::size_t lo, std::size_t hi,
                           std::span<const std::uint32_t> order, std::span<const double> w,
                           double v, std::uint32_t from, std::uint32_t end);
void add_and_clear_wide(double* dst, std::size_t lo, std::size_t hi, const std::int32_t* idx,
                        double* src, std::size_t n);
}  // namespace detail

// col[order[e]] += v * w[e], e in [from, end); every order[e] in [lo, hi) and distinct. The
// scalar loop is inline: a run is short (tens of entries), and a call per run costs about a
// tenth of the loop's time.
inline void scatter_products(double* col, [[maybe_unused]] std::size_t lo, [[maybe_unused]] std::size_t hi,
                             std::span<const std::uint32_t> order, std::span<const double> w,
                             double v, std::uint32_t from, std::uint32_t end, bool wide) {
#if defined(__x86_64__)
  if (wide) {
    detail::scatter_products_wide(col, lo, hi, order, w, v, from, end);
    return;
  }
#else
  (void)wide;
#endif
  VELTRA_LANE_CHECK(end <= order.size() && end <= w.size());
  const std::uint32_t* o = order.data();
  const double* wv = w.data();
  for (std::uint32_t e = from; e < end; ++e) {
    VELTRA_LANE_CHECK(o[e] >= lo && o[e] < hi);
    col[o[e]] += v * wv[e];
  }
}

// dst[idx[i]] += src[i], src[i] = 0, i < n; every idx[i] in [lo, hi) and distinct.
inline void add_and_clear(double* dst, [[maybe_unused]] std::size_t lo, [[maybe_unused]] std::size_t hi,
                          const std::int32_t* idx, double* src, std::size_t n, bool wide) {
#if defined(__x86_64__)
  if (wide) {
    detail::add_and_clear_wide(dst, lo, hi, idx, src, n);
    return;
  }
#else
  (void)wide;
#endif
  for (std::size_t i = 0; i < n; ++i) {
    VELTRA_LANE_CHECK(idx[i] >= 0 && static_cast<std::size_t>(idx[i]) >= lo &&
                      static_cast<std::size_t>(idx[i]) < hi);
    dst[idx[i]] += src[i];
    src[i] = 0.0;
  }
}

}  // namespace veltra::sparse
