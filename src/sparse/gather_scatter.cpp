/*
 * Reads eight destination entries at once, adds the new terms and writes the sums back, for calls
 * that scatter_products and add_and_clear pass on when their wide flag is set. Each group gathers
 * all its old values before it scatters, so an index repeated within a group would lose an update.
 * One kernel ends a run with a masked group, the other with a scalar loop.
 */
#include "sparse/gather_scatter.h"

#include "linalg/lane_check.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::sparse::detail {

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512vl"))) void scatter_products_wide(
    double* col, [[maybe_unused]] std::size_t lo, [[maybe_unused]] std::size_t hi,
    std::span<const std::uint32_t> order, std::span<const double> w, double v, std::uint32_t from,
    std::uint32_t end) {
  const std::uint32_t* o = order.data();
  const double* wv = w.data();
  const __m512d vv = _mm512_set1_pd(v);
  for (std::uint32_t e = from; e < end; e += 8) {
    const std::uint32_t left = end - e;
    const std::uint32_t lanes = left >= 8 ? 8u : left;
    // With 3 entries left the mask is (1 << 3) - 1 = 7, lanes 0 to 2. Full groups bypass the
    // shift, which is undefined from 32 up.
    const auto mask = static_cast<__mmask8>(left >= 8 ? 0xffu : (1u << left) - 1u);
    VELTRA_LANE_CHECK(std::size_t{e} + lanes <= order.size() && std::size_t{e} + lanes <= w.size());
    // Lanes outside the mask are not read, so the last group cannot run past the arrays.
    const __m256i idx = _mm256_maskz_loadu_epi32(mask, o + e);
    const __m512d prod = _mm512_mul_pd(vv, _mm512_maskz_loadu_pd(mask, wv + e));
    for (std::uint32_t k = 0; k < lanes; ++k) VELTRA_LANE_CHECK(o[e + k] >= lo && o[e + k] < hi);
    const __m512d cur = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), mask, idx, col, 8);
    _mm512_mask_i32scatter_pd(col, mask, idx, _mm512_add_pd(cur, prod), 8);
  }
}

__attribute__((target("avx512f,avx512vl"))) void add_and_clear_wide(
    double* dst, [[maybe_unused]] std::size_t lo, [[maybe_unused]] std::size_t hi,
    const std::int32_t* idx, double* src, std::size_t n) {
  const __m512d zero = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
    for (std::size_t k = 0; k < 8; ++k) {
      VELTRA_LANE_CHECK(idx[i + k] >= 0 && static_cast<std::size_t>(idx[i + k]) >= lo &&
                        static_cast<std::size_t>(idx[i + k]) < hi);
    }
    const __m512d cur = _mm512_mask_i32gather_pd(zero, static_cast<__mmask8>(0xff), at, dst, 8);
    _mm512_i32scatter_pd(dst, at, _mm512_add_pd(cur, _mm512_loadu_pd(src + i)), 8);
    _mm512_storeu_pd(src + i, zero);
  }
  // For n = 19 the groups cover 0 to 15 and this loop 16 to 18.
  for (; i < n; ++i) {
    VELTRA_LANE_CHECK(idx[i] >= 0 && static_cast<std::size_t>(idx[i]) >= lo &&
                      static_cast<std::size_t>(idx[i]) < hi);
    dst[idx[i]] += src[i];
    src[i] = 0.0;
  }
}
#endif

}  // namespace veltra::sparse::detail
