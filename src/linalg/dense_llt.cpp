#include "linalg/dense_llt.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fault.h"
#include "linalg/lane_check.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::linalg {

namespace {

// Panel width, the depth of each pass of the trailing update: every pass loads and stores its
// block of the trailing matrix once, so deeper panels halve that traffic against 64 columns,
// while a packed 16-row strip (16 KB) and the 8-column lines its partner reads (8 KB) still sit
// together in a 32 KB L1.
constexpr std::size_t kPanel = 128;
// Register blocks of the trailing update: 12 rows (three 4-lane vectors) by 4 columns, twelve
// accumulators of the sixteen vector registers AVX2 has (8 would just cover two pipes of
// four-cycle multiply-adds, with no slack for the loads), and with AVX-512 16 rows (two 8-lane
// vectors) by 8 columns. The packed panel is cut in strips of the block's height.
constexpr std::size_t kMr = 12;
constexpr std::size_t kNr = 4;
constexpr std::size_t kMrWide = 16;
constexpr std::size_t kNrWide = 8;
// Panels are factored in strips of kStrip columns on both routes.
constexpr std::size_t kStrip = 8;
static_assert(kPanel % kStrip == 0 && kPanel % kMrWide == 0 && kPanel % kMr % kNr == 0);

// Packing buffer for panels of up to n rows (strips of either kernel), plus the slack that
// lets the strips start on a 64-byte line: a strip row split across two lines costs every
// 8-lane load of the kernel a second cache access.
// The 8-lane kernel's prefetches run kPrefetch panel columns ahead of its reads, past the end of
// the last strip by as much.
constexpr std::size_t kAlignDoubles = 8;
constexpr std::size_t kPrefetch = 8;
std::size_t pack_length(std::size_t n) {
  const std::size_t fused = (n + kMr - 1) / kMr * kMr * kPanel;
  const std::size_t wide = (n + kMrWide - 1) / kMrWide * kMrWide * kPanel + kPrefetch * kMrWide;
  return std::max(fused, wide) + kAlignDoubles;
}

double* aligned_pack(std::vector<double>& pack) {
  const auto addr = reinterpret_cast<std::uintptr_t>(pack.data());
  const std::size_t skip = (64 - addr % 64) % 64 / sizeof(double);
  return pack.data() + skip;
}

bool positive_finite(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

// Rows s .. n-1 of columns k .. k+b-1 in strips of mr rows, as columns l0 .. l0+b-1 of strips
// `stride` columns long: strip p, column l, row r at p*stride*mr + (l0+l)*mr + r (zeros past the
// last row).
void pack_panel(const double* a, std::size_t n, std::size_t lda, std::size_t k, std::size_t b,
                std::size_t s, std::size_t mr, std::size_t stride, std::size_t l0, double* pack) {
  const std::size_t m = n - s;
  for (std::size_t p = 0; p * mr < m; ++p) {
    double* dst = pack + p * stride * mr + l0 * mr;
    const std::size_t rows = std::min(mr, m - p * mr);
    if (rows == mr && mr == 16) {
      for (std::size_t l = 0; l < b; ++l) {
        __builtin_memcpy(dst + l * 16, a + (k + l) * lda + s + p * mr, 16 * sizeof(double));
      }
      continue;
    }
    if (rows == mr && mr == 12) {
      for (std::size_t l = 0; l < b; ++l) {
        __builtin_memcpy(dst + l * 12, a + (k + l) * lda + s + p * mr, 12 * sizeof(double));
      }
      continue;
    }
    for (std::size_t l = 0; l < b; ++l) {
      const double* src = a + (k + l) * lda + s + p * mr;
      std::size_t r = 0;
      for (; r < rows; ++r) dst[l * mr + r] = src[r];
      for (; r < mr; ++r) dst[l * mr + r] = 0.0;
    }
  }
}

#if defined(__x86_64__)

// Columns k .. k+b-1 of the factor, rows k .. n-1 (n: the row count, extra rows included),
// left-looking within the panel (the trailing updates of earlier panels are already applied),
// four earlier columns per pass. Used for a strip's diagonal block (n = k + b). The 4-lane and 8-lane versions below round alike entry by
// entry (the same fused multiply-adds in the same order; only the lanes per instruction
// differ), so both routes give the same factor.
#define VELTRA_FACTOR_COLUMNS(NAME, TARGET, VEC, LANES, SET1, LOAD, STORE, FNMADD, MUL)          \
  __attribute__((target(TARGET))) bool NAME(double* a, std::size_t n, std::size_t lda,           \
                                            std::size_t k, std::size_t b) {                      \
    for (std::size_t j = k; j < k + b; ++j) {                                                    \
      double* cj = a + j * lda;                                                                  \
      std::size_t l = k;                                                                         \
      for (; l + 4 <= j; l += 4) {                                                               \
        const double* c0 = a + l * lda;                                                          \
        const double* c1 = c0 + lda;                                                             \
        const double* c2 = c1 + lda;                                                             \
        const double* c3 = c2 + lda;                                                             \
        const VEC f0 = SET1(c0[j]), f1 = SET1(c1[j]);                                            \
        const VEC f2 = SET1(c2[j]), f3 = SET1(c3[j]);                                            \
        std::size_t i = j;                                                                       \
        for (; i + LANES <= n; i += LANES) {                                                     \
          VEC v = LOAD(cj + i);                                                                  \
          v = FNMADD(f0, LOAD(c0 + i), v);                                                       \
          v = FNMADD(f1, LOAD(c1 + i), v);                                                       \
          v = FNMADD(f2, LOAD(c2 + i), v);                                                       \
          v = FNMADD(f3, LOAD(c3 + i), v);                                                       \
          STORE(cj + i, v);                                                                      \
        }                                                                                        \
        const double g0 = c0[j], g1 = c1[j], g2 = c2[j], g3 = c3[j];                             \
        for (; i < n; ++i) {                                                                     \
          double v = cj[i];                                                                      \
          v = std::fma(-g0, c0[i], v);                                                           \
          v = std::fma(-g1, c1[i], v);                                                           \
          v = std::fma(-g2, c2[i], v);                                                           \
          v = std::fma(-g3, c3[i], v);                                                           \
          cj[i] = v;                                                                             \
        }                                                                                        \
      }                                                                                          \
      for (; l < j; ++l) {                                                                       \
        const double* cl = a + l * lda;                                                          \
        const double g = cl[j];                                                                  \
        const VEC f = SET1(g);                                                                   \
        std::size_t i = j;                                                                       \
        for (; i + LANES <= n; i += LANES) STORE(cj + i, FNMADD(f, LOAD(cl + i), LOAD(cj + i))); \
        for (; i < n; ++i) cj[i] = std::fma(-g, cl[i], cj[i]);                                   \
      }                                                                                          \
      const double d = cj[j];                                                                    \
      if (!positive_finite(d)) return false;                                                     \
      const double r = std::sqrt(d);                                                             \
      cj[j] = r;                                                                                 \
      /* Scaling by the reciprocal (within an ulp of dividing) keeps the column in vector code. */ \
      const double inv = 1.0 / r;                                                                \
      const VEC vinv = SET1(inv);                                                                \
      std::size_t i = j + 1;                                                                     \
      for (; i + LANES <= n; i += LANES) STORE(cj + i, MUL(LOAD(cj + i), vinv));                 \
      for (; i < n; ++i) cj[i] *= inv;                                                           \
    }                                                                                            \
    return true;                                                                                 \
  }

VELTRA_FACTOR_COLUMNS(factor_columns, "avx2,fma", __m256d, 4, _mm256_set1_pd, _mm256_loadu_pd,
                      _mm256_storeu_pd, _mm256_fnmadd_pd, _mm256_mul_pd)
VELTRA_FACTOR_COLUMNS(factor_columns_wide, "avx512f,avx2,fma", __m512d, 8, _mm512_set1_pd,
                      _mm512_loadu_pd, _mm512_storeu_pd, _mm512_fnmadd_pd, _mm512_mul_pd)
#undef VELTRA_FACTOR_COLUMNS

// One register block of update_fused: rows it .. it+H-1 (H = 4, 8 or 12, inside one packed
// strip; pa points at row it of the strip's first column) by columns jt .. jt+ncols-1 (pb at row
// jt likewise). Blocks that cross the diagonal or the last row go through a small buffer and
// scalar code.
template <std::size_t H>
__attribute__((target("avx2,fma"), always_inline)) inline void block_fused(
    double* a, std::size_t lda, std::size_t s, std::size_t m, std::size_t it, std::size_t jt,
    std::size_t ncols, std::size_t depth, const double* pa, const double* pb) {
  constexpr std::size_t V = H / 4;
  __m256d acc[V][kNr];
#pragma GCC unroll 16
  for (std::size_t q = 0; q < V * kNr; ++q) acc[q / kNr][q % kNr] = _mm256_setzero_pd();
  // Unrolled by four and without software prefetches (the hardware's follow the strip): on the
  // Intel Xeon with AVX-512 (4-lane route forced), a factorisation of n = 462 took 5% less time
  // for the unrolling and 1-2% less again without the prefetches.
#pragma GCC unroll 4
  for (std::size_t l = 0; l < depth; ++l) {
    const double* al = pa + l * kMr;
    __m256d av[V];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < V; ++v) av[v] = _mm256_load_pd(al + 4 * v);
    const double* bl = pb + l * kMr;
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kNr; ++c) {
      const __m256d bc = _mm256_broadcast_sd(bl + c);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < V; ++v) acc[v][c] = _mm256_fmadd_pd(av[v], bc, acc[v][c]);
    }
  }
  double* col = a + (s + jt) * lda + s + it;
  if (it + 1 >= jt + kNr && it + H <= m && ncols == kNr) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kNr; ++c) {
      double* dst = col + c * lda;
#pragma GCC unroll 4
      for (std::size_t v = 0; v < V; ++v) {
        _mm256_storeu_pd(dst + 4 * v, _mm256_sub_pd(_mm256_loadu_pd(dst + 4 * v), acc[v][c]));
      }
    }
    return;
  }
  alignas(32) double tmp[kNr][H];
#pragma GCC unroll 16
  for (std::size_t q = 0; q < V * kNr; ++q) _mm256_store_pd(&tmp[q % kNr][q / kNr * 4], acc[q / kNr][q % kNr]);
  for (std::size_t c = 0; c < ncols; ++c) {
    for (std::size_t r = 0; r < H; ++r) {
      const std::size_t i = it + r;
      if (i < m && i >= jt + c) col[c * lda + r] -= tmp[c][r];
    }
  }
}

// Lower part of rows s .. n-1 and columns s+c0 .. s+c0+w-1 -= P P', P (rows s .. n-1, the first
// `depth` columns of strips `stride` columns long) packed in strips of kMr rows (64-byte aligned);
// c0 a multiple of kNr. The columns' side of the product is read out of the same strips (a group
// of kNr columns never straddles two). Each entry is one chain of fused multiply-adds over
// l = 0 .. depth-1 subtracted at the end, as on the 8-lane route. A group's first block starts
// at its own diagonal row, so it is shorter than kMr rows where the group starts inside a
// strip, and the last block is cut to the rows left (rounded up to a vector).
__attribute__((target("avx2,fma"))) void update_fused(double* a, std::size_t n, std::size_t lda,
                                                      std::size_t s, std::size_t c0, std::size_t w,
                                                      std::size_t depth, std::size_t stride,
                                                      const double* pack) {
  const std::size_t m = n - s;
  const auto at = [&](std::size_t r) { return pack + r / kMr * stride * kMr + r % kMr; };
  for (std::size_t jt = c0; jt < c0 + w; jt += kNr) {
    const double* pb = at(jt);
    const std::size_t ncols = std::min(kNr, c0 + w - jt);
    for (std::size_t it = jt; it < m;) {
      const std::size_t h = std::min(kMr - it % kMr, (m - it + 3) / 4 * 4);
      if (h == 12) {
        block_fused<12>(a, lda, s, m, it, jt, ncols, depth, at(it), pb);
      } else if (h == 8) {
        block_fused<8>(a, lda, s, m, it, jt, ncols, depth, at(it), pb);
      } else {
        block_fused<4>(a, lda, s, m, it, jt, ncols, depth, at(it), pb);
      }
      it += h;
    }
  }
}

// One register block of update_wide: rows it .. it+H-1 (H = 8 or 16, inside one packed strip;
// pa points at row it of the strip's first column) by columns jt .. jt+ncols-1 (pb at row jt
// likewise). Blocks that cross the diagonal or the last row store through masks. The sanitizers
// see neither masked load nor masked store, so the sanitizer build checks each one's active
// lanes against the column's rows the update may touch (rows s .. n-1, m = n - s of them).
template <std::size_t H>
__attribute__((target("avx512f"), always_inline)) inline void block_wide(
    double* a, std::size_t lda, std::size_t s, std::size_t m, std::size_t it, std::size_t jt,
    std::size_t ncols, std::size_t depth, const double* pa, const double* pb) {
  constexpr std::size_t NR = kNrWide;
  constexpr std::size_t V = H / 8;
  __m512d acc[V][NR];
#pragma GCC unroll 16
  for (std::size_t q = 0; q < V * NR; ++q) acc[q / NR][q % NR] = _mm512_setzero_pd();
  for (std::size_t l = 0; l < depth; ++l) {
    const double* al = pa + l * kMrWide;
    __m512d av[V];
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) av[v] = _mm512_load_pd(al + 8 * v);
    // The strips lie one after another in the buffer, so this also fetches the next block's
    // rows ahead of its first iterations.
    _mm_prefetch(reinterpret_cast<const char*>(al + kPrefetch * kMrWide), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(al + kPrefetch * kMrWide + 8), _MM_HINT_T0);
    const double* bl = pb + l * kMrWide;
#pragma GCC unroll 16
    for (std::size_t c = 0; c < NR; ++c) {
      const __m512d bc = _mm512_set1_pd(bl[c]);
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) acc[v][c] = _mm512_fmadd_pd(av[v], bc, acc[v][c]);
    }
  }
  double* col = a + (s + jt) * lda + s + it;
  if (it + 1 >= jt + NR && it + H <= m && ncols == NR) {
#pragma GCC unroll 16
    for (std::size_t c = 0; c < NR; ++c) {
#pragma GCC unroll 2
      for (std::size_t v = 0; v < V; ++v) {
        double* dst = col + c * lda + 8 * v;
        _mm512_storeu_pd(dst, _mm512_sub_pd(_mm512_loadu_pd(dst), acc[v][c]));
      }
    }
    return;
  }
  // Rows it + r with it + r >= jt + c (on or below the diagonal) and it + r < m; columns past
  // the last one get none.
  const std::size_t rows = std::min(H, m - it);
#pragma GCC unroll 16
  for (std::size_t c = 0; c < NR; ++c) {
    const std::size_t from = jt + c > it ? jt + c - it : 0;
    if (c >= ncols || from >= rows) continue;
    const std::uint32_t bits = ((1u << rows) - 1u) & ~((1u << from) - 1u);
    [[maybe_unused]] const double* first = a + (s + jt + c) * lda + s;
#pragma GCC unroll 2
    for (std::size_t v = 0; v < V; ++v) {
      const auto mask = static_cast<__mmask8>(bits >> (8 * v));
      if (mask == 0) continue;
      double* dst = col + c * lda + 8 * v;
      VELTRA_LANE_CHECK(dst + std::countr_zero(mask) >= first &&
                        dst + (8 - std::countl_zero(mask)) <= first + m);
      _mm512_mask_storeu_pd(dst, mask, _mm512_sub_pd(_mm512_maskz_loadu_pd(mask, dst), acc[v][c]));
    }
  }
}

// update_fused with blocks of 8-lane vectors, 16 rows by 8 columns; P packed in strips of
// kMrWide rows (64-byte aligned), c0 a multiple of kNrWide. The columns' side of the product is
// read out of the same strips. Each entry is one chain of fused multiply-adds over
// l = 0 .. depth-1 subtracted at the end, as on the 4-lane route. A group's first block starts at
// its own diagonal row (8 rows where the group starts in the middle of a strip), and the last
// block is cut to the rows left (rounded up to a vector).
__attribute__((target("avx512f"))) void update_wide(double* a, std::size_t n, std::size_t lda,
                                                   std::size_t s, std::size_t c0, std::size_t w,
                                                   std::size_t depth, std::size_t stride,
                                                   const double* pack) {
  const std::size_t m = n - s;
  const auto at = [&](std::size_t r) {
    return pack + r / kMrWide * stride * kMrWide + r % kMrWide;
  };
  for (std::size_t jt = c0; jt < c0 + w; jt += kNrWide) {
    const double* pb = at(jt);
    const std::size_t ncols = std::min(kNrWide, c0 + w - jt);
    for (std::size_t it = jt; it < m;) {
      const std::size_t h = std::min(kMrWide - it % kMrWide, (m - it + 7) / 8 * 8);
      if (h == 16) {
        block_wide<16>(a, lda, s, m, it, jt, ncols, depth, at(it), pb);
      } else {
        block_wide<8>(a, lda, s, m, it, jt, ncols, depth, at(it), pb);
      }
      it += h;
    }
  }
}

// Rows s .. n-1 of dst's columns s .. s+w-1 (lower part) -= P P', P the rows s .. n-1 of src's
// columns k .. k+b-1, packed for the kernel of the route.
void pack_and_update(const double* src, std::size_t src_ld, double* dst, std::size_t dst_ld,
                     std::size_t n, std::size_t k, std::size_t b, std::size_t s, std::size_t w,
                     double* pack, bool wide) {
  if (wide) {
    pack_panel(src, n, src_ld, k, b, s, kMrWide, b, 0, pack);
    update_wide(dst, n, dst_ld, s, 0, w, b, b, pack);
  } else {
    pack_panel(src, n, src_ld, k, b, s, kMr, b, 0, pack);
    update_fused(dst, n, dst_ld, s, 0, w, b, b, pack);
  }
}

// Rows j0+bb .. n-1 of a strip's columns j0 .. j0+bb-1, once the strip's diagonal block (rows
// j0 .. j0+bb-1) is factored, and the whole strip into the packed panel (strips of MR rows from
// row k, panel columns done .. done+bb-1). Every entry takes the chain factor_columns gives it,
// x_ij = (a_ij - sum_l L_jl x_il) * (1 / L_jj) with l ascending from j0, but a vector of rows at
// a time across all the strip's columns held in registers, so that each column is read and
// written once and packed on the way instead of in a pass of its own. Rows past n in the last
// packed strip are zeros.
#define VELTRA_SOLVE_STRIP(NAME, TARGET, VEC, LANES, MR, SET1, LOADU, STOREU, STORE, FNMADD, MUL) \
  __attribute__((target(TARGET))) void NAME(double* a, std::size_t n, std::size_t lda,           \
                                            std::size_t k, std::size_t j0, std::size_t bb,       \
                                            std::size_t stride, std::size_t done, double* pack) { \
    /* coef[c][l] = L(j0+c, j0+l) for l < c; coef[c][c] = 1 / L(j0+c, j0+c), the reciprocal    \
       factor_columns scales by. */                                                             \
    double coef[kStrip][kStrip] = {};                                                           \
    for (std::size_t c = 0; c < bb; ++c) {                                                      \
      for (std::size_t l = 0; l < c; ++l) coef[c][l] = a[(j0 + l) * lda + j0 + c];              \
      coef[c][c] = 1.0 / a[(j0 + c) * lda + j0 + c];                                            \
    }                                                                                           \
    const auto packed = [&](std::size_t i, std::size_t c) {                                     \
      const std::size_t r = i - k;                                                              \
      return pack + r / (MR) * stride * (MR) + (done + c) * (MR) + r % (MR);                    \
    };                                                                                          \
    for (std::size_t c = 0; c < bb; ++c) {                                                      \
      for (std::size_t i = j0; i < j0 + bb; ++i) *packed(i, c) = a[(j0 + c) * lda + i];         \
    }                                                                                           \
    const auto scalar_row = [&](std::size_t i) {                                                \
      double x[kStrip];                                                                         \
      for (std::size_t c = 0; c < bb; ++c) {                                                    \
        double v = a[(j0 + c) * lda + i];                                                       \
        for (std::size_t l = 0; l < c; ++l) v = std::fma(-coef[c][l], x[l], v);                 \
        x[c] = v * coef[c][c];                                                                  \
        a[(j0 + c) * lda + i] = x[c];                                                           \
        *packed(i, c) = x[c];                                                                   \
      }                                                                                         \
    };                                                                                          \
    std::size_t i = j0 + bb;                                                                    \
    if (bb == kStrip) {                                                                         \
      for (; i < n && (i - k) % (LANES) != 0; ++i) scalar_row(i);                               \
      /* Whole packed strips where they fit, single vectors elsewhere: the MR / LANES vectors   \
         of a strip go through the columns together, so that their chains (each column waits    \
         for the one before) overlap instead of running one after another (a factorisation of   \
         n = 462 on the 4-lane route 2% faster on the Intel Xeon with AVX-512). */              \
      while (i + (LANES) <= n) {                                                                \
        double* dst = packed(i, 0);                                                             \
        if ((i - k) % (MR) == 0 && i + (MR) <= n) {                                             \
          constexpr std::size_t G = (MR) / (LANES);                                             \
          VEC x[kStrip][G];                                                                     \
          _Pragma("GCC unroll 8") for (std::size_t c = 0; c < kStrip; ++c) {                    \
            double* col = a + (j0 + c) * lda + i;                                               \
            VEC v[G];                                                                           \
            _Pragma("GCC unroll 4") for (std::size_t g = 0; g < G; ++g) {                       \
              v[g] = LOADU(col + g * (LANES));                                                  \
            }                                                                                   \
            _Pragma("GCC unroll 8") for (std::size_t l = 0; l < c; ++l) {                       \
              const VEC f = SET1(coef[c][l]);                                                   \
              _Pragma("GCC unroll 4") for (std::size_t g = 0; g < G; ++g) {                     \
                v[g] = FNMADD(f, x[l][g], v[g]);                                                \
              }                                                                                 \
            }                                                                                   \
            const VEC inv = SET1(coef[c][c]);                                                   \
            _Pragma("GCC unroll 4") for (std::size_t g = 0; g < G; ++g) {                       \
              x[c][g] = MUL(v[g], inv);                                                         \
              STOREU(col + g * (LANES), x[c][g]);                                               \
              STORE(dst + c * (MR) + g * (LANES), x[c][g]);                                     \
            }                                                                                   \
          }                                                                                     \
          i += (MR);                                                                            \
          continue;                                                                             \
        }                                                                                       \
        VEC x[kStrip];                                                                          \
        _Pragma("GCC unroll 8") for (std::size_t c = 0; c < kStrip; ++c) {                      \
          double* col = a + (j0 + c) * lda + i;                                                 \
          VEC v = LOADU(col);                                                                   \
          _Pragma("GCC unroll 8") for (std::size_t l = 0; l < c; ++l) {                         \
            v = FNMADD(SET1(coef[c][l]), x[l], v);                                              \
          }                                                                                     \
          x[c] = MUL(v, SET1(coef[c][c]));                                                      \
          STOREU(col, x[c]);                                                                    \
          STORE(dst + c * (MR), x[c]);                                                          \
        }                                                                                       \
        i += (LANES);                                                                           \
      }                                                                                         \
    }                                                                                           \
    for (; i < n; ++i) scalar_row(i);                                                           \
    for (std::size_t r = n - k; r % (MR) != 0; ++r) {                                           \
      for (std::size_t c = 0; c < bb; ++c) {                                                    \
        pack[r / (MR) * stride * (MR) + (done + c) * (MR) + r % (MR)] = 0.0;                    \
      }                                                                                         \
    }                                                                                           \
  }

VELTRA_SOLVE_STRIP(solve_strip_fused, "avx2,fma", __m256d, 4, kMr, _mm256_set1_pd,
                   _mm256_loadu_pd, _mm256_storeu_pd, _mm256_store_pd, _mm256_fnmadd_pd,
                   _mm256_mul_pd)
VELTRA_SOLVE_STRIP(solve_strip_wide, "avx512f,avx2,fma", __m512d, 8, kMrWide, _mm512_set1_pd,
                   _mm512_loadu_pd, _mm512_storeu_pd, _mm512_store_pd, _mm512_fnmadd_pd,
                   _mm512_mul_pd)
#undef VELTRA_SOLVE_STRIP

// Columns k .. k+b-1 (rows k .. n-1) in strips of 8 columns, left-looking by strips: a strip
// first takes the whole product of the panel's earlier strips in one pass of the register-blocked
// kernel (each entry one accumulated dot product), then its diagonal block is factored column by
// column and the rows below solved against it; on the way it joins the packed panel (rows
// k .. n-1, strips of b columns), which the trailing update then reads without packing again.
// With `wide` the 8-lane kernels.
bool factor_panel_vector(double* a, std::size_t n, std::size_t lda, std::size_t k, std::size_t b,
                         double* pack, bool wide) {
  for (std::size_t j0 = k; j0 < k + b; j0 += kStrip) {
    const std::size_t bb = std::min(kStrip, k + b - j0);
    const std::size_t done = j0 - k;
    if (done > 0) {
      if (wide) {
        update_wide(a, n, lda, k, done, bb, done, b, pack);
      } else {
        update_fused(a, n, lda, k, done, bb, done, b, pack);
      }
    }
    if (wide) {
      if (!factor_columns_wide(a, j0 + bb, lda, j0, bb)) return false;
      solve_strip_wide(a, n, lda, k, j0, bb, b, done, pack);
    } else {
      if (!factor_columns(a, j0 + bb, lda, j0, bb)) return false;
      solve_strip_fused(a, n, lda, k, j0, bb, b, done, pack);
    }
  }
  return true;
}

// The trailing update after a panel factored by factor_panel_vector: rows and columns from
// s = k+b on take P P' with P the packed panel's rows from s. On the wide route b is a multiple
// of the strip height and the update starts on a strip; the 4-lane strips of 12 rows do not
// divide the panel, so its update starts at the strip holding row s (at s - b % kMr) with the
// columns offset by as much: the rows above s in that strip lie above every updated column's
// diagonal and are left alone.
void update_after_panel(double* a, std::size_t n, std::size_t lda, std::size_t k, std::size_t b,
                        std::size_t w, double* pack, bool wide) {
  if (wide) {
    update_wide(a, n, lda, k + b, 0, w, b, b, pack + b / kMrWide * b * kMrWide);
  } else {
    const std::size_t skip = b % kMr;
    update_fused(a, n, lda, k + b - skip, skip, w, b, b, pack + b / kMr * b * kMr);
  }
}

bool has_fused() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool has_wide() { return has_fused() && __builtin_cpu_supports("avx512f"); }

#else

void update_after_panel(double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                        double*, bool) {}
void pack_and_update(const double*, std::size_t, double*, std::size_t, std::size_t, std::size_t,
                     std::size_t, std::size_t, std::size_t, double*, bool) {}
bool factor_panel_vector(double*, std::size_t, std::size_t, std::size_t, std::size_t, double*,
                         bool) {
  return false;
}
bool has_fused() { return false; }
bool has_wide() { return false; }

#endif

}  // namespace

bool DenseLlt::available(Route r) {
  static const bool fused = has_fused();
  static const bool wide = has_wide();
  switch (r) {
    case Route::Plain: return true;
    case Route::Fused: return fused;
    case Route::Wide: return wide;
  }
  return false;
}

namespace {

// The test switch: -1 when off, else the forced route's value. Relaxed atomics: the engine runs
// on one thread, but a test may flip the switch between fits from another.
std::atomic<int> forced_route{-1};

}  // namespace

DenseLlt::Route DenseLlt::route() {
  static const Route widest = available(Route::Wide)    ? Route::Wide
                              : available(Route::Fused) ? Route::Fused
                                                        : Route::Plain;
  const int f = forced_route.load(std::memory_order_relaxed);
  if (f >= 0 && available(static_cast<Route>(f))) return static_cast<Route>(f);
  return widest;
}

void DenseLlt::force_route(std::optional<Route> r) {
  forced_route.store(r ? static_cast<int>(*r) : -1, std::memory_order_relaxed);
}

void DenseLlt::reserve(std::size_t n) { pack_.assign(pack_length(n), 0.0); }

bool DenseLlt::factor_rows(double* a, std::size_t n, std::size_t rows, std::size_t lda,
                           std::optional<Route> forced) {
  if (n == 0) return true;
  if (rows < n || lda < rows) throw Fault("DenseLlt: rows < n or lda < rows");
  const Route r = available(forced.value_or(route())) ? forced.value_or(route()) : route();
  if (r == Route::Plain) {
    using Map = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const auto ni = static_cast<Eigen::Index>(n);
    Map m(a, ni, ni, Eigen::OuterStride<>(static_cast<Eigen::Index>(lda)));
    if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(m) >= 0) return false;
    for (std::size_t j = 0; j < n; ++j) {
      if (!positive_finite(a[j * lda + j])) return false;
    }
    if (rows > n) {
      Map extra(a + n, static_cast<Eigen::Index>(rows - n), ni,
                Eigen::OuterStride<>(static_cast<Eigen::Index>(lda)));
      m.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(extra);
    }
    return true;
  }
  const bool wide = r == Route::Wide;
  if (pack_.size() < pack_length(rows)) reserve(rows);
  for (std::size_t k = 0; k < n; k += kPanel) {
    const std::size_t b = std::min(kPanel, n - k);
    if (!factor_panel_vector(a, rows, lda, k, b, aligned_pack(pack_), wide)) return false;
    const std::size_t s = k + b;
    if (s >= n) break;
    update_after_panel(a, rows, lda, k, b, n - s, aligned_pack(pack_), wide);
  }
  return true;
}

void DenseLlt::rank_update(double* c, std::size_t n, std::size_t rows, std::size_t ldc,
                           const double* p, std::size_t k, std::size_t ldp,
                           std::optional<Route> forced) {
  if (n == 0 || k == 0) return;
  if (rows < n || ldc < rows || ldp < rows) throw Fault("DenseLlt: rows < n, ldc < rows or ldp < rows");
  const Route r = available(forced.value_or(route())) ? forced.value_or(route()) : route();
  if (r == Route::Plain) {
    using Map = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    using ConstMap = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const auto ni = static_cast<Eigen::Index>(n);
    const auto ki = static_cast<Eigen::Index>(k);
    Map top(c, ni, ni, Eigen::OuterStride<>(static_cast<Eigen::Index>(ldc)));
    ConstMap ptop(p, ni, ki, Eigen::OuterStride<>(static_cast<Eigen::Index>(ldp)));
    top.selfadjointView<Eigen::Lower>().rankUpdate(ptop, -1.0);
    if (rows > n) {
      const auto ei = static_cast<Eigen::Index>(rows - n);
      Map extra(c + n, ei, ni, Eigen::OuterStride<>(static_cast<Eigen::Index>(ldc)));
      ConstMap pextra(p + n, ei, ki, Eigen::OuterStride<>(static_cast<Eigen::Index>(ldp)));
      extra.noalias() -= pextra * ptop.transpose();
    }
    return;
  }
  const bool wide = r == Route::Wide;
  if (pack_.size() < pack_length(rows)) reserve(rows);
  for (std::size_t j = 0; j < k; j += kPanel) {
    const std::size_t b = std::min(kPanel, k - j);
    pack_and_update(p, ldp, c, ldc, rows, j, b, 0, n, aligned_pack(pack_), wide);
  }
}

}  // namespace veltra::linalg
