#include "linalg/fold/fold.h"

#include <cmath>
#include <limits>

#include "linalg/transpose.h"

namespace veltra::linalg::fold {

namespace {

#ifdef VELTRA_QR_FUSED

// dst(i, j) = f_i x[i * stride + j] for the first `rows` rows and k columns (dst column-major,
// leading dimension ld; f_i = rf[i] with kWeighted, else 1 and no product): blocks of four rows
// by four columns loaded as rows and stored as columns (element by element, every store of a row
// met another column's cache line). Each entry is the one product f_i x_ij, rounded as a
// weighted copy of the rows rounds it. top[j] takes the largest magnitude of column j, and
// `finite` turns false at a NaN or an infinity.
template <bool kWeighted>
__attribute__((target("avx2"))) void transpose_rows(const double* x, const double* rf,
                                                    std::size_t stride, std::size_t rows,
                                                    std::size_t k, double* dst, std::size_t ld,
                                                    double* top, bool& finite) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d nan = _mm256_setzero_pd();
  bool ok = true;
  // The last k % 4 columns four rows at a time as well, one column a vector of the four rows'
  // entries (a contiguous stretch of the tile's column); their largest magnitudes lane by lane
  // until the end (one entry at a time, each step waited for the last one's top[j]).
  const std::size_t body = k - k % 4;
  __m256d tail_top[3] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t i0 = 0;
  for (; i0 + 4 <= rows; i0 += 4) {
    const double* x0 = x + i0 * stride;
    const double* x1 = x0 + stride;
    const double* x2 = x1 + stride;
    const double* x3 = x2 + stride;
    __m256d f0 = _mm256_setzero_pd(), f1 = f0, f2 = f0, f3 = f0;
    if constexpr (kWeighted) {
      f0 = _mm256_set1_pd(rf[i0]);
      f1 = _mm256_set1_pd(rf[i0 + 1]);
      f2 = _mm256_set1_pd(rf[i0 + 2]);
      f3 = _mm256_set1_pd(rf[i0 + 3]);
    }
    std::size_t j0 = 0;
    for (; j0 + 4 <= k; j0 += 4) {
      __m256d r0 = _mm256_loadu_pd(x0 + j0);
      __m256d r1 = _mm256_loadu_pd(x1 + j0);
      __m256d r2 = _mm256_loadu_pd(x2 + j0);
      __m256d r3 = _mm256_loadu_pd(x3 + j0);
      if constexpr (kWeighted) {
        r0 = _mm256_mul_pd(f0, r0);
        r1 = _mm256_mul_pd(f1, r1);
        r2 = _mm256_mul_pd(f2, r2);
        r3 = _mm256_mul_pd(f3, r3);
      }
      detail::store_transposed4(r0, r1, r2, r3, dst + j0 * ld + i0, ld);
      // The lanes of a row are the four columns: their largest magnitudes, lane by lane (the
      // maximum passes over a NaN, which the unordered comparison catches).
      const __m256d a0 = _mm256_andnot_pd(sign, r0), a1 = _mm256_andnot_pd(sign, r1);
      const __m256d a2 = _mm256_andnot_pd(sign, r2), a3 = _mm256_andnot_pd(sign, r3);
      __m256d m = _mm256_loadu_pd(top + j0);
      m = _mm256_max_pd(_mm256_max_pd(a0, a1), m);
      m = _mm256_max_pd(_mm256_max_pd(a2, a3), m);
      _mm256_storeu_pd(top + j0, m);
      nan = _mm256_or_pd(nan, _mm256_or_pd(_mm256_cmp_pd(r0, r1, _CMP_UNORD_Q),
                                           _mm256_cmp_pd(r2, r3, _CMP_UNORD_Q)));
    }
    for (; j0 < k; ++j0) {
      __m256d v = _mm256_setr_pd(x0[j0], x1[j0], x2[j0], x3[j0]);
      if constexpr (kWeighted) v = _mm256_mul_pd(_mm256_loadu_pd(rf + i0), v);
      _mm256_storeu_pd(dst + j0 * ld + i0, v);
      __m256d& m = tail_top[j0 - body];
      m = _mm256_max_pd(_mm256_andnot_pd(sign, v), m);
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    }
  }
  for (std::size_t j = body; j < k; ++j) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, tail_top[j - body]);
    for (const double a : lanes) top[j] = a > top[j] ? a : top[j];
  }
  for (; i0 < rows; ++i0) {
    for (std::size_t j = 0; j < k; ++j) {
      const double v = kWeighted ? rf[i0] * x[i0 * stride + j] : x[i0 * stride + j];
      dst[j * ld + i0] = v;
      const double a = std::abs(v);
      top[j] = a > top[j] ? a : top[j];
      ok = ok && !std::isnan(v);
    }
  }
  finite = finite && ok && _mm256_movemask_pd(nan) == 0;
}

#else

template <bool kWeighted>
void transpose_rows(const double*, const double*, std::size_t, std::size_t, std::size_t, double*,
                    std::size_t, double*, bool&) {}

#endif

// The largest of `start` and the magnitudes of col[0 .. rows-1]; `finite` turns false at a NaN
// or an infinity.
double column_top(const double* col, Eigen::Index rows, double start, bool& finite) {
  Eigen::Index i = 0;
  double largest = start;
  bool ok = std::abs(start) <= std::numeric_limits<double>::max();
#ifdef __SSE2__
  // Two lanes of SSE2 (every x86-64 has it): the maximum ignores a NaN, which the unordered
  // comparison catches.
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d m0 = _mm_set1_pd(start), m1 = m0;
  __m128d nan = _mm_setzero_pd();
  for (; i + 4 <= rows; i += 4) {
    const __m128d a = _mm_andnot_pd(sign, _mm_loadu_pd(col + i));
    const __m128d b = _mm_andnot_pd(sign, _mm_loadu_pd(col + i + 2));
    m0 = _mm_max_pd(a, m0);
    m1 = _mm_max_pd(b, m1);
    nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
  }
  alignas(16) double lanes[2];
  _mm_store_pd(lanes, _mm_max_pd(m0, m1));
  largest = std::max(lanes[0], lanes[1]);
  ok = ok && _mm_movemask_pd(nan) == 0;
#endif
  for (; i < rows; ++i) {
    const double a = std::abs(col[i]);
    largest = a > largest ? a : largest;
    ok = ok && !std::isnan(a);
  }
  finite = finite && ok && largest <= std::numeric_limits<double>::max();
  return largest;
}

}  // namespace

// Rows f .. f + rows - 1 of the picked columns into the tile (column-major from the buffer's row
// `pad`), each row multiplied by its `row_factor` (rows f ..; null: none) and then each column by
// its `factor` unless `factor` is null; `top` takes each column's largest magnitude and `finite`
// turns false at a value that is not finite.
void gather_tile(std::span<const double> x, std::size_t f, Eigen::Index rows, std::size_t stride,
                 std::span<const std::size_t> columns, const double* row_factor,
                 const double* factor, FoldScratch& s, DenseLlt::Route route, double* top,
                 bool& finite) {
  const std::size_t k = columns.size();
  auto t = s.buffer.block(s.pad, 0, rows, static_cast<Eigen::Index>(k));
  // Contiguous columns without a column factor (the first pass) go through the vector
  // transposition where the processor has the vector routes, weighted rows as well: each entry
  // is rf_i x_ij there as below (times a column factor of 1, exact).
  bool contiguous = factor == nullptr && top != nullptr && route != DenseLlt::Route::Plain;
  for (std::size_t j = 1; j < k && contiguous; ++j) contiguous = columns[j] == columns[0] + j;
  if (contiguous) {
    const double* first = x.data() + f * stride + columns[0];
    const auto ld = static_cast<std::size_t>(s.buffer.rows());
    const auto count = static_cast<std::size_t>(rows);
    if (row_factor != nullptr) {
      transpose_rows<true>(first, row_factor + f, stride, count, k, t.data(), ld, top, finite);
    } else {
      transpose_rows<false>(first, nullptr, stride, count, k, t.data(), ld, top, finite);
    }
    return;
  }
  // Eight rows at a time: each column of the tile is written a cache line at once while the
  // eight rows of x stay in cache (row by row, every write met another line).
  for (Eigen::Index i0 = 0; i0 < rows; i0 += 8) {
    const Eigen::Index i1 = std::min<Eigen::Index>(rows, i0 + 8);
    const double* first = x.data() + (f + static_cast<std::size_t>(i0)) * stride;
    for (std::size_t j = 0; j < k; ++j) {
      const double* at = first + columns[j];
      double* dst = &t(i0, static_cast<Eigen::Index>(j));
      if (row_factor != nullptr) {
        // As a weighted copy of the rows would hold them, then scaled.
        const double* rf = row_factor + f + static_cast<std::size_t>(i0);
        const double sj = factor != nullptr ? factor[j] : 1.0;
        for (Eigen::Index i = 0; i < i1 - i0; ++i) {
          dst[i] = rf[i] * at[static_cast<std::size_t>(i) * stride] * sj;
        }
      } else if (factor != nullptr) {
        const double sj = factor[j];
        for (Eigen::Index i = 0; i < i1 - i0; ++i) {
          dst[i] = at[static_cast<std::size_t>(i) * stride] * sj;
        }
      } else {
        for (Eigen::Index i = 0; i < i1 - i0; ++i) dst[i] = at[static_cast<std::size_t>(i) * stride];
      }
    }
  }
  if (top == nullptr) return;
  for (std::size_t j = 0; j < k; ++j) {
    const double* col = &t(0, static_cast<Eigen::Index>(j));
    top[j] = column_top(col, rows, top[j], finite);
  }
}

}  // namespace veltra::linalg::fold
