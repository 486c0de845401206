#include "linalg/transpose.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELTRA_TRANSPOSE_AVX2 1
#endif

#include "linalg/dense_llt.h"

namespace veltra::linalg {

namespace {

void transpose_plain(const double* a, std::size_t rows, std::size_t cols, std::size_t lda,
                     double* b, std::size_t ldb, std::size_t from_row, std::size_t from_col) {
  for (std::size_t j = 0; j < cols; ++j) {
    const std::size_t i0 = j < from_col ? from_row : 0;
    for (std::size_t i = i0; i < rows; ++i) b[i * ldb + j] = a[j * lda + i];
  }
}

#ifdef VELTRA_TRANSPOSE_AVX2
// Four columns of a at a time: each 4 x 4 block loaded as four columns and stored as four rows.
__attribute__((target("avx2"))) void transpose_avx2(const double* a, std::size_t rows,
                                                    std::size_t cols, std::size_t lda, double* b,
                                                    std::size_t ldb) {
  const std::size_t rows4 = rows - rows % 4;
  const std::size_t cols4 = cols - cols % 4;
  for (std::size_t j = 0; j < cols4; j += 4) {
    const double* a0 = a + j * lda;
    const double* a1 = a0 + lda;
    const double* a2 = a1 + lda;
    const double* a3 = a2 + lda;
    for (std::size_t i = 0; i < rows4; i += 4) {
      const __m256d c0 = _mm256_loadu_pd(a0 + i);
      const __m256d c1 = _mm256_loadu_pd(a1 + i);
      const __m256d c2 = _mm256_loadu_pd(a2 + i);
      const __m256d c3 = _mm256_loadu_pd(a3 + i);
      detail::store_transposed4(c0, c1, c2, c3, b + i * ldb + j, ldb);
    }
  }
  // The rows past the last four of the first columns, then the columns past the last four.
  transpose_plain(a, rows, cols, lda, b, ldb, rows4, cols4);
}
#endif

}  // namespace

void transpose(const double* a, std::size_t rows, std::size_t cols, std::size_t lda, double* b,
               std::size_t ldb) {
#ifdef VELTRA_TRANSPOSE_AVX2
  if (DenseLlt::route() != DenseLlt::Route::Plain) {
    transpose_avx2(a, rows, cols, lda, b, ldb);
    return;
  }
#endif
  transpose_plain(a, rows, cols, lda, b, ldb, 0, 0);
}

}  // namespace veltra::linalg
