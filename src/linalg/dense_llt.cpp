#include "linalg/dense_llt.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::linalg {

namespace {

// Panel width: 64 columns keep a packed 8-row strip (4 KB) and its 4-column partner in L1.
constexpr std::size_t kPanel = 64;
// Register block of the trailing update: 8 rows (two 4-lane vectors) by 4 columns.
constexpr std::size_t kMr = 8;
constexpr std::size_t kNr = 4;

bool positive_finite(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

// Rows s .. n-1 of columns k .. k+b-1 in strips of mr rows: strip p, column l, row r at
// p*b*mr + l*mr + r (zeros past the last row).
void pack_panel(const double* a, std::size_t n, std::size_t lda, std::size_t k, std::size_t b,
                std::size_t s, std::size_t mr, double* pack) {
  const std::size_t m = n - s;
  for (std::size_t p = 0; p * mr < m; ++p) {
    double* dst = pack + p * b * mr;
    const std::size_t rows = std::min(mr, m - p * mr);
    for (std::size_t l = 0; l < b; ++l) {
      const double* src = a + (k + l) * lda + s + p * mr;
      std::size_t r = 0;
      for (; r < rows; ++r) dst[l * mr + r] = src[r];
      for (; r < mr; ++r) dst[l * mr + r] = 0.0;
    }
  }
}

#if defined(__x86_64__)

// Columns k .. k+b-1 of the factor, rows k .. n-1, left-looking within the panel (the trailing
// updates of earlier panels are already applied), four earlier columns per pass.
__attribute__((target("avx2,fma"))) bool factor_columns(double* a, std::size_t n,
                                                        std::size_t lda, std::size_t k,
                                                        std::size_t b) {
  for (std::size_t j = k; j < k + b; ++j) {
    double* cj = a + j * lda;
    std::size_t l = k;
    for (; l + 4 <= j; l += 4) {
      const double* c0 = a + l * lda;
      const double* c1 = c0 + lda;
      const double* c2 = c1 + lda;
      const double* c3 = c2 + lda;
      const __m256d f0 = _mm256_set1_pd(c0[j]), f1 = _mm256_set1_pd(c1[j]);
      const __m256d f2 = _mm256_set1_pd(c2[j]), f3 = _mm256_set1_pd(c3[j]);
      std::size_t i = j;
      for (; i + 4 <= n; i += 4) {
        __m256d v = _mm256_loadu_pd(cj + i);
        v = _mm256_fnmadd_pd(f0, _mm256_loadu_pd(c0 + i), v);
        v = _mm256_fnmadd_pd(f1, _mm256_loadu_pd(c1 + i), v);
        v = _mm256_fnmadd_pd(f2, _mm256_loadu_pd(c2 + i), v);
        v = _mm256_fnmadd_pd(f3, _mm256_loadu_pd(c3 + i), v);
        _mm256_storeu_pd(cj + i, v);
      }
      const double g0 = c0[j], g1 = c1[j], g2 = c2[j], g3 = c3[j];
      for (; i < n; ++i) {
        double v = cj[i];
        v = std::fma(-g0, c0[i], v);
        v = std::fma(-g1, c1[i], v);
        v = std::fma(-g2, c2[i], v);
        v = std::fma(-g3, c3[i], v);
        cj[i] = v;
      }
    }
    for (; l < j; ++l) {
      const double* cl = a + l * lda;
      const double f = cl[j];
      for (std::size_t i = j; i < n; ++i) cj[i] = std::fma(-f, cl[i], cj[i]);
    }
    const double d = cj[j];
    if (!positive_finite(d)) return false;
    const double r = std::sqrt(d);
    cj[j] = r;
    for (std::size_t i = j + 1; i < n; ++i) cj[i] /= r;
  }
  return true;
}

// Lower part of rows s .. n-1 and columns s .. s+w-1 -= P P', P (rows s .. n-1, b columns)
// packed.
__attribute__((target("avx2,fma"))) void update_fused(double* a, std::size_t n, std::size_t lda,
                                                      std::size_t s, std::size_t w, std::size_t b,
                                                      const double* pack) {
  const std::size_t m = n - s;
  alignas(32) double tmp[kMr * kNr];
  for (std::size_t jt = 0; jt < w; jt += kNr) {
    const double* pb = pack + (jt / kMr) * b * kMr + (jt % kMr);
    const std::size_t ncols = std::min(kNr, w - jt);
    for (std::size_t it = (jt / kMr) * kMr; it < m; it += kMr) {
      const double* pa = pack + (it / kMr) * b * kMr;
      __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd();
      __m256d c02 = _mm256_setzero_pd(), c03 = _mm256_setzero_pd();
      __m256d c10 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
      __m256d c12 = _mm256_setzero_pd(), c13 = _mm256_setzero_pd();
      for (std::size_t l = 0; l < b; ++l) {
        const __m256d a0 = _mm256_loadu_pd(pa + l * kMr);
        const __m256d a1 = _mm256_loadu_pd(pa + l * kMr + 4);
        const double* bl = pb + l * kMr;
        __m256d bc = _mm256_broadcast_sd(bl);
        c00 = _mm256_fmadd_pd(a0, bc, c00);
        c10 = _mm256_fmadd_pd(a1, bc, c10);
        bc = _mm256_broadcast_sd(bl + 1);
        c01 = _mm256_fmadd_pd(a0, bc, c01);
        c11 = _mm256_fmadd_pd(a1, bc, c11);
        bc = _mm256_broadcast_sd(bl + 2);
        c02 = _mm256_fmadd_pd(a0, bc, c02);
        c12 = _mm256_fmadd_pd(a1, bc, c12);
        bc = _mm256_broadcast_sd(bl + 3);
        c03 = _mm256_fmadd_pd(a0, bc, c03);
        c13 = _mm256_fmadd_pd(a1, bc, c13);
      }
      const bool full = it >= jt + kNr && it + kMr <= m && ncols == kNr;
      if (full) {
        double* col = a + (s + jt) * lda + s + it;
        const __m256d lo[kNr] = {c00, c01, c02, c03};
        const __m256d hi[kNr] = {c10, c11, c12, c13};
        for (std::size_t c = 0; c < kNr; ++c) {
          double* dst = col + c * lda;
          _mm256_storeu_pd(dst, _mm256_sub_pd(_mm256_loadu_pd(dst), lo[c]));
          _mm256_storeu_pd(dst + 4, _mm256_sub_pd(_mm256_loadu_pd(dst + 4), hi[c]));
        }
        continue;
      }
      _mm256_store_pd(tmp + 0, c00);
      _mm256_store_pd(tmp + 4, c10);
      _mm256_store_pd(tmp + 8, c01);
      _mm256_store_pd(tmp + 12, c11);
      _mm256_store_pd(tmp + 16, c02);
      _mm256_store_pd(tmp + 20, c12);
      _mm256_store_pd(tmp + 24, c03);
      _mm256_store_pd(tmp + 28, c13);
      for (std::size_t c = 0; c < ncols; ++c) {
        const std::size_t j = jt + c;
        for (std::size_t r = 0; r < kMr; ++r) {
          const std::size_t i = it + r;
          if (i < m && i >= j) a[(s + j) * lda + s + i] -= tmp[c * kMr + r];
        }
      }
    }
  }
}

// The panel in strips of 8 columns: each strip left-looking, then its update of the panel's
// later columns through the register-blocked kernel. pack holds rows k .. n-1 of 8 columns.
__attribute__((target("avx2,fma"))) bool factor_panel_fused(double* a, std::size_t n,
                                                            std::size_t lda, std::size_t k,
                                                            std::size_t b, double* pack) {
  for (std::size_t j0 = k; j0 < k + b; j0 += kMr) {
    const std::size_t bb = std::min(kMr, k + b - j0);
    if (!factor_columns(a, n, lda, j0, bb)) return false;
    const std::size_t s = j0 + bb;
    if (s >= k + b) break;
    pack_panel(a, n, lda, j0, bb, s, kMr, pack);
    update_fused(a, n, lda, s, k + b - s, bb, pack);
  }
  return true;
}

DenseLlt::Route detect_route() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? DenseLlt::Route::Fused
                                                                        : DenseLlt::Route::Plain;
}

#else

void update_fused(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                  const double*) {}
bool factor_panel_fused(double*, std::size_t, std::size_t, std::size_t, std::size_t, double*) {
  return false;
}
DenseLlt::Route detect_route() { return DenseLlt::Route::Plain; }

#endif

}  // namespace

DenseLlt::Route DenseLlt::route() {
  static const Route r = detect_route();
  return r;
}

void DenseLlt::reserve(std::size_t n) {
  const std::size_t strips = (n + kMr - 1) / kMr;
  pack_.assign(std::max<std::size_t>(strips * kMr * kPanel, 1), 0.0);
}

bool DenseLlt::factor(double* a, std::size_t n, std::size_t lda, std::optional<Route> forced) {
  if (n == 0) return true;
  if (forced.value_or(route()) == Route::Plain || route() == Route::Plain) {
    Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> m(a, static_cast<Eigen::Index>(n),
                                                           static_cast<Eigen::Index>(n),
                                                           Eigen::OuterStride<>(static_cast<Eigen::Index>(lda)));
    if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(m) >= 0) return false;
    for (std::size_t j = 0; j < n; ++j) {
      if (!positive_finite(a[j * lda + j])) return false;
    }
    return true;
  }
  if (pack_.size() < ((n + kMr - 1) / kMr) * kMr * kPanel) reserve(n);
  for (std::size_t k = 0; k < n; k += kPanel) {
    const std::size_t b = std::min(kPanel, n - k);
    if (!factor_panel_fused(a, n, lda, k, b, pack_.data())) return false;
    const std::size_t s = k + b;
    if (s >= n) break;
    pack_panel(a, n, lda, k, b, s, kMr, pack_.data());
    update_fused(a, n, lda, s, n - s, b, pack_.data());
  }
  return true;
}

}  // namespace veltra::linalg
