#include "linalg/spd_inverse_wide.h"

#include <algorithm>
#include <cstdint>

#include "fault.h"
#include "linalg/dense_llt.h"
#include "linalg/lane_check.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::linalg {

namespace {

constexpr std::size_t kRows = 8;     // a tile's rows (one broadcast each per k)
constexpr std::size_t kCols = 16;    // a tile's columns (two 8-lane vectors)
constexpr std::size_t kBlock = 32;   // rows of V finished by one product and one row sweep
constexpr std::size_t kMirror = 32;  // tiles of the mirrored triangle
constexpr std::size_t kUpdatePanel = 256;  // rows of V a rank update of S^-1 takes

#if defined(__x86_64__)

// acc[r * kCols + c] = sum over k in [k0, k1) of a[r * ars + k * aks] * b[k * ldb + c0 + c],
// for r < nr and c < nc (the rest of acc is left as is); b_len: the length of b, for the lane
// checks. Rows past nr read row 0's factors (their sums are dropped).
__attribute__((target("avx512f,avx2,fma"))) void tile_wide(const double* a, std::size_t ars,
                                                           std::size_t aks, const double* b,
                                                           std::size_t ldb, std::size_t b_len,
                                                           std::size_t k0, std::size_t k1,
                                                           std::size_t nr, std::size_t c0,
                                                           std::size_t nc, double* acc) {
  const __mmask8 m0 = static_cast<__mmask8>(nc >= 8 ? 0xff : (1u << nc) - 1u);
  const __mmask8 m1 = static_cast<__mmask8>(nc >= 16 ? 0xff : nc > 8 ? (1u << (nc - 8)) - 1u : 0u);
  const double* ar[kRows];
  for (std::size_t r = 0; r < kRows; ++r) ar[r] = a + (r < nr ? r : 0) * ars;
  __m512d lo[kRows], hi[kRows];
  for (std::size_t r = 0; r < kRows; ++r) {
    lo[r] = _mm512_setzero_pd();
    hi[r] = _mm512_setzero_pd();
  }
  for (std::size_t k = k0; k < k1; ++k) {
    const double* bk = b + k * ldb + c0;
    VELTRA_LANE_CHECK(k * ldb + c0 + std::min<std::size_t>(nc, 8) <= b_len);
    const __m512d b0 = _mm512_maskz_loadu_pd(m0, bk);
    VELTRA_LANE_CHECK(nc <= 8 || k * ldb + c0 + nc <= b_len);
    const __m512d b1 = _mm512_maskz_loadu_pd(m1, bk + 8);
    const std::size_t ak = k * aks;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRows; ++r) {
      const __m512d x = _mm512_set1_pd(ar[r][ak]);
      lo[r] = _mm512_fmadd_pd(x, b0, lo[r]);
      hi[r] = _mm512_fmadd_pd(x, b1, hi[r]);
    }
  }
  for (std::size_t r = 0; r < kRows; ++r) {
    _mm512_storeu_pd(acc + r * kCols, lo[r]);
    _mm512_storeu_pd(acc + r * kCols + 8, hi[r]);
  }
}

// The same sums with 4-lane vectors (AVX2): sixteen 4-lane accumulators do not fit the 16
// registers, so the tile is taken as up to four 4 x 8 quarters, each its own pass over k. Every
// entry gets the fused multiply-adds of tile_wide in the same order (k ascending from a zero
// start), so the two routes agree bit for bit.
__attribute__((target("avx2,fma"))) void tile_fused(const double* a, std::size_t ars,
                                                    std::size_t aks, const double* b,
                                                    std::size_t ldb, std::size_t b_len,
                                                    std::size_t k0, std::size_t k1,
                                                    std::size_t nr, std::size_t c0,
                                                    std::size_t nc, double* acc) {
  constexpr std::size_t kQuarterRows = 4;
  for (std::size_t h = 0; h < kCols && h < nc; h += 8) {
    // Lanes of the two 4-lane halves of columns h .. h+7 that lie below nc.
    __m256i mask[2];
    for (std::size_t q = 0; q < 2; ++q) {
      alignas(32) long long lanes[4];
      for (std::size_t j = 0; j < 4; ++j) lanes[j] = h + 4 * q + j < nc ? -1 : 0;
      mask[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    const std::size_t on = std::min<std::size_t>(nc - h, 8);
    for (std::size_t g = 0; g < kRows && g < nr; g += kQuarterRows) {
      const double* ar[kQuarterRows];
      for (std::size_t r = 0; r < kQuarterRows; ++r) ar[r] = a + (g + r < nr ? g + r : 0) * ars;
      __m256d lo[kQuarterRows], hi[kQuarterRows];
      for (std::size_t r = 0; r < kQuarterRows; ++r) {
        lo[r] = _mm256_setzero_pd();
        hi[r] = _mm256_setzero_pd();
      }
      for (std::size_t k = k0; k < k1; ++k) {
        const double* bk = b + k * ldb + c0 + h;
        VELTRA_LANE_CHECK(k * ldb + c0 + h + std::min<std::size_t>(on, 4) <= b_len);
        const __m256d b0 = _mm256_maskload_pd(bk, mask[0]);
        VELTRA_LANE_CHECK(on <= 4 || k * ldb + c0 + h + on <= b_len);
        const __m256d b1 = _mm256_maskload_pd(bk + 4, mask[1]);
        const std::size_t ak = k * aks;
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kQuarterRows; ++r) {
          const __m256d x = _mm256_broadcast_sd(ar[r] + ak);
          lo[r] = _mm256_fmadd_pd(x, b0, lo[r]);
          hi[r] = _mm256_fmadd_pd(x, b1, hi[r]);
        }
      }
      for (std::size_t r = 0; r < kQuarterRows; ++r) {
        _mm256_storeu_pd(acc + (g + r) * kCols + h, lo[r]);
        _mm256_storeu_pd(acc + (g + r) * kCols + h + 4, hi[r]);
      }
    }
  }
}

bool has_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("fma");
}

bool has_fused() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

void tile_wide(const double*, std::size_t, std::size_t, const double*, std::size_t, std::size_t,
               std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, double*) {}
void tile_fused(const double*, std::size_t, std::size_t, const double*, std::size_t, std::size_t,
                std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, double*) {}
bool has_wide() { return false; }
bool has_fused() { return false; }

#endif

// The tile kernel of the dense factor's route: 8 lanes on Wide, 4 on Fused (none on Plain).
using TileKernel = void (*)(const double*, std::size_t, std::size_t, const double*, std::size_t,
                            std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                            std::size_t, double*);

TileKernel tile_kernel() {
  static const bool wide = has_wide(), fused = has_fused();
  switch (DenseLlt::route()) {
    case DenseLlt::Route::Wide: return wide ? tile_wide : nullptr;
    case DenseLlt::Route::Fused: return fused ? tile_fused : nullptr;
    case DenseLlt::Route::Plain: return nullptr;
  }
  return nullptr;
}

}  // namespace

bool spd_inverse_wide_available() { return tile_kernel() != nullptr; }

std::size_t spd_inverse_wide_work(std::size_t m) { return (m + kCols - 1) / kCols * kCols * m; }

namespace {

// y[0 .. n) += a x[0 .. n).
void add_scaled(double* __restrict y, const double* __restrict x, double a, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) y[c] += a * x[c];
}

}  // namespace

void spd_inverse_wide(double* a, std::size_t m, std::span<double> work, DenseLlt& llt) {
  const TileKernel tile = tile_kernel();
  if (tile == nullptr) throw Fault("spd_inverse_wide: no vector route");
  if (work.size() < spd_inverse_wide_work(m)) throw Fault("spd_inverse_wide: work shorter than the size");
  const std::size_t tiles = (m + kCols - 1) / kCols;
  // V takes L's place in `a`, row by row: the tiles of a block read L[I, c0:i0] from their own
  // column on and write W[I, c0:c0+16], and a block's own rows keep their diagonal-block entries
  // of L aside before the row is cleared.
  double* v = a;
  // V again by column tiles: tile t holds V(k, 16 t + c) at vp[(t m + k) 16 + c] (zeros past
  // column m), written as each row is finished, so that a tile's rows are read contiguously.
  double* vp = work.data();
  const std::size_t vp_len = tiles * kCols * m;
  alignas(64) double acc[kRows * kCols];
  double lrow[kBlock];
  // 1. V = L^-1, a block of rows at a time.
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t i1 = std::min(m, i0 + kBlock);
    // W[I, 0:i0] = L[I, 0:i0] V[0:i0, 0:i0]; V(k, c) = 0 for k < c, so a column tile's sum
    // starts at its first column.
    for (std::size_t c0 = 0; c0 < i0; c0 += kCols) {
      const std::size_t nc = std::min(kCols, i0 - c0), depth = i0 - c0;
      const std::size_t at = ((c0 / kCols) * m + c0) * kCols;
      for (std::size_t r0 = i0; r0 < i1; r0 += kRows) {
        const std::size_t nr = std::min(kRows, i1 - r0);
        tile(a + r0 * m + c0, m, 1, vp + at, kCols, vp_len - at, 0, depth, nr, 0, nc, acc);
        for (std::size_t r = 0; r < nr; ++r)
          std::copy_n(acc + r * kCols, nc, v + (r0 + r) * m + c0);
      }
    }
    // The block's own rows: W(i, c) += L(i, k) V(k, c) for i0 <= k < i, then
    // V(i, c) = -W(i, c) / L(i, i) for c < i and V(i, i) = 1 / L(i, i); zeros above.
    for (std::size_t i = i0; i < i1; ++i) {
      double* vi = v + i * m;
      std::copy(vi + i0, vi + i + 1, lrow);
      std::fill(vi + i0, vi + m, 0.0);
      for (std::size_t k = i0; k < i; ++k) add_scaled(vi, v + k * m, lrow[k - i0], k + 1);
      const double d = lrow[i - i0];
      for (std::size_t c = 0; c < i; ++c) vi[c] = -vi[c] / d;
      vi[i] = 1.0 / d;
      for (std::size_t t = 0; t < tiles; ++t) {
        double* dst = vp + (t * m + i) * kCols;
        const std::size_t c0 = t * kCols, nc = std::min(kCols, m - c0);
        std::copy_n(vi + c0, nc, dst);
        std::fill(dst + nc, dst + kCols, 0.0);
      }
    }
  }
  // 2. S^-1 = V'V by the dense factor's trailing-update kernel, into the scratch (the copy by
  // tiles is done with): row-major V is V' in columns, so a panel of rows k0 .. k1-1 of V gives
  // the rank update of the leading k1 x k1 block (V(k, i) = 0 for i > k, so rows and columns
  // from k1 on take nothing from it). The kernel subtracts into the lower triangle in columns,
  // the upper one of the row-major scratch; negated and mirrored into `a`.
  double* out = work.data();
  std::fill(out, out + m * m, 0.0);
  llt.reserve(m);
  for (std::size_t k0 = 0; k0 < m; k0 += kUpdatePanel) {
    const std::size_t k1 = std::min(m, k0 + kUpdatePanel);
    llt.rank_update(out, k1, k1, m, v + k0 * m, k1 - k0, m);
  }
  // In square tiles, so that the columns written stay in cache across the tile's rows.
  for (std::size_t ib = 0; ib < m; ib += kMirror) {
    const std::size_t ie = std::min(m, ib + kMirror);
    for (std::size_t jb = ib; jb < m; jb += kMirror) {
      const std::size_t je = std::min(m, jb + kMirror);
      for (std::size_t i = ib; i < ie; ++i) {
        for (std::size_t j = std::max(jb, i); j < je; ++j) {
          const double x = -out[i * m + j];
          a[i * m + j] = x;
          a[j * m + i] = x;
        }
      }
    }
  }
}

}  // namespace veltra::linalg
