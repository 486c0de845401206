// veltra::linalg::transpose: b = a' for column-major matrices, in blocks of four by four with
// 4-lane loads and stores where the processor has AVX2 (the dense kernels' vector routes), else
// element by element. Exact: the values are moved, not computed.
#pragma once

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace veltra::linalg {

// b (cols x rows, leading dimension ldb) <- a' for a (rows x cols, leading dimension lda).
void transpose(const double* a, std::size_t rows, std::size_t cols, std::size_t lda, double* b,
               std::size_t ldb);

#if defined(__x86_64__) || defined(__i386__)
namespace detail {
// The 4 x 4 block whose rows are r0..r3 stored as its columns d, d + ld, d + 2 ld, d + 3 ld, in
// registers (for callers compiled for AVX2; the block transpose and the QR tile's fill).
__attribute__((target("avx2"), always_inline)) inline void store_transposed4(
    const __m256d& r0, const __m256d& r1, const __m256d& r2, const __m256d& r3, double* d,
    std::size_t ld) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);  // r0[0] r1[0] r0[2] r1[2]
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(d + ld, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(d + 2 * ld, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(d + 3 * ld, _mm256_permute2f128_pd(t1, t3, 0x31));
}
}  // namespace detail
#endif

}  // namespace veltra::linalg
