#include "linalg/qr_triangle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define VELTRA_QR_FUSED 1
#endif

#include "fault.h"
#include "linalg/dense_llt.h"
#include "linalg/transpose.h"

namespace veltra::linalg {

namespace {

// Rows of x folded into the triangle at a time (on the 8-lane route the QR of 10^6 rows by 20
// columns took 5-15% longer with 128 and 15-25% with 512, measured on an Intel Xeon with
// AVX-512); the column panel of the folding's blocked updates; the most later columns one
// product of the dense kernels updates at a time.
constexpr Eigen::Index kTileRows = 256;
constexpr Eigen::Index kFoldPanel = 32;
constexpr Eigen::Index kChunk = 256;
// Up to this many columns the whole tile is one panel of the 4-lane and plain routes (the 8-lane
// route folds it in blocks of kWideBlock columns): there the blocked update of the later
// columns cost more than it saved (measured on an Intel Xeon with AVX-512: the QR of 2,000 rows
// by 40 columns 45% faster, by 54 columns 7%; 20,000 by 60, 24%).
constexpr Eigen::Index kOnePanel = 64;
// The 8-lane route folds up to kOnePanel columns in blocks of this many: a block's reflections
// are found one by one, then reach the later columns as one block reflector in two
// register-blocked products (measured on an Intel Xeon with AVX-512, against one reflection at a
// time over the whole tile: the QR of 10^6 rows by 20 columns 54-57 ms to 28-30 ms, 2,000 by
// 40 0.32 to 0.21 ms, 2,000 by 54 0.47 to 0.40-0.44 ms, 20,000 by 60 7.5 to 4.5 ms).
constexpr std::size_t kWideBlock = 4;

// The panel width of the folding for p columns.
Eigen::Index panel_width(Eigen::Index p) {
  return p <= kOnePanel ? std::max<Eigen::Index>(p, 1) : kFoldPanel;
}
// Rows below the tile that no step reads: they set the tile's columns 2^11 + 64 bytes apart
// rather than 2^11, so that the columns of a tile do not all fall into the same few sets of the
// first-level cache (measured on an Intel Xeon with AVX-512: the QR of 2,000 rows by 24 or 28
// columns 13-20% faster).
constexpr Eigen::Index kSkewRows = 8;
// The most bytes of the next tile's rows asked for ahead of their use.
constexpr std::size_t kPrefetchBytes = std::size_t{1} << 19;

// The next tile's rows not yet asked for in the second-level cache: [at, end).
struct Ahead {
  const char* at = nullptr;
  const char* end = nullptr;
  // Bytes not yet asked for.
  std::size_t left() const { return at < end ? static_cast<std::size_t>(end - at) : 0; }
};

// Scratch of `fold_tile` for p columns. The tile sits below `pad` spare rows: above a panel's
// columns they hold a block of W' (see `fold_tile`), above later columns they take the
// discarded part of a product.
struct FoldScratch {
  explicit FoldScratch(Eigen::Index p)
      : pad(std::min(kChunk, std::max<Eigen::Index>(p - panel_width(p), 0))),
        buffer(pad + kTileRows + kSkewRows, p),
        transposed(p, kTileRows),
        cross(p, std::min(panel_width(p), p)),
        tau(p),
        t_factor(std::min(panel_width(p), p), std::min(panel_width(p), p)),
        product(std::min(panel_width(p), p), p),
        scaled(std::min(panel_width(p), p), p),
        column(std::min(panel_width(p), p)),
        factor(p),
        dots(p),
        block_y(kWideBlock * static_cast<std::size_t>(p)),
        block_w(kWideBlock * static_cast<std::size_t>(p)) {}
  Eigen::Index pad;
  Eigen::MatrixXd buffer;      // [spare rows; tile; skew rows], the tile t x p from row `pad`
  Eigen::MatrixXd transposed;  // the tile's columns from the panel on, one row each
  Eigen::MatrixXd cross;       // -[V'V; C'V] of the panel
  Eigen::VectorXd tau;
  Eigen::MatrixXd t_factor;  // T of the panel's block reflector I - V T V', upper triangular
  Eigen::MatrixXd product;   // R rows of the panel plus V'C
  Eigen::MatrixXd scaled;    // W = T' times that
  Eigen::VectorXd column;    // one column of T on its way
  Eigen::VectorXd factor;    // f_j of the 8-lane route's unscaled reflections (v_j = f_j u_j)
  Eigen::VectorXd dots;      // products of a reflection's vector with later columns (8-lane route)
  std::vector<double> block_y;  // U'[U C] of a block of the 8-lane route, by rows
  std::vector<double> block_w;  // F W of that block, by rows
  Ahead ahead;  // the next tile's rows not yet asked for (`prefetch_ahead`)
  linalg::DenseLlt kernel;
};

#ifdef VELTRA_QR_FUSED

// The reflection I - tau v v' (v: 1 at row j of r, then the tile's t entries at v) applied to
// `count` later columns of the panel: their tile parts from c (leading dimension ld) and their
// entries of r's row j from rj (`rstride` apart). w_k = tau (r_jk + v'c_k); r_jk -= w_k;
// c_k -= w_k v. Four columns share each pass over v, in 4-lane fused multiply-adds: the
// in-panel work of a tile (all of it for 32 columns or fewer) otherwise runs as one dot product
// and one update per pair of columns, two lanes wide.
// The four lanes' sum, (l0 + l2) + (l1 + l3).
__attribute__((target("avx2,fma"), always_inline)) inline double sum(__m256d a) {
  const __m128d lo = _mm256_castpd256_pd128(a);
  const __m128d hi = _mm256_extractf128_pd(a, 1);
  const __m128d pair = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

__attribute__((target("avx2,fma"))) void reflect_fused(double tau, const double* v, double* c,
                                                     std::size_t ld, std::size_t t,
                                                     std::size_t count, double* rj,
                                                     std::size_t rstride) {
  const std::size_t body = t - t % 4;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    double* c0 = c + k * ld;
    double* c1 = c0 + ld;
    double* c2 = c1 + ld;
    double* c3 = c2 + ld;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < body; i += 4) {
      const __m256d vv = _mm256_loadu_pd(v + i);
      a0 = _mm256_fmadd_pd(vv, _mm256_loadu_pd(c0 + i), a0);
      a1 = _mm256_fmadd_pd(vv, _mm256_loadu_pd(c1 + i), a1);
      a2 = _mm256_fmadd_pd(vv, _mm256_loadu_pd(c2 + i), a2);
      a3 = _mm256_fmadd_pd(vv, _mm256_loadu_pd(c3 + i), a3);
    }
    double d0 = sum(a0), d1 = sum(a1), d2 = sum(a2), d3 = sum(a3);
    for (std::size_t i = body; i < t; ++i) {
      d0 = std::fma(v[i], c0[i], d0);
      d1 = std::fma(v[i], c1[i], d1);
      d2 = std::fma(v[i], c2[i], d2);
      d3 = std::fma(v[i], c3[i], d3);
    }
    double* r0 = rj + k * rstride;
    const double w0 = tau * (r0[0] + d0);
    const double w1 = tau * (r0[rstride] + d1);
    const double w2 = tau * (r0[2 * rstride] + d2);
    const double w3 = tau * (r0[3 * rstride] + d3);
    r0[0] -= w0;
    r0[rstride] -= w1;
    r0[2 * rstride] -= w2;
    r0[3 * rstride] -= w3;
    const __m256d b0 = _mm256_set1_pd(w0), b1 = _mm256_set1_pd(w1);
    const __m256d b2 = _mm256_set1_pd(w2), b3 = _mm256_set1_pd(w3);
    for (std::size_t i = 0; i < body; i += 4) {
      const __m256d vv = _mm256_loadu_pd(v + i);
      _mm256_storeu_pd(c0 + i, _mm256_fnmadd_pd(b0, vv, _mm256_loadu_pd(c0 + i)));
      _mm256_storeu_pd(c1 + i, _mm256_fnmadd_pd(b1, vv, _mm256_loadu_pd(c1 + i)));
      _mm256_storeu_pd(c2 + i, _mm256_fnmadd_pd(b2, vv, _mm256_loadu_pd(c2 + i)));
      _mm256_storeu_pd(c3 + i, _mm256_fnmadd_pd(b3, vv, _mm256_loadu_pd(c3 + i)));
    }
    for (std::size_t i = body; i < t; ++i) {
      c0[i] = std::fma(-w0, v[i], c0[i]);
      c1[i] = std::fma(-w1, v[i], c1[i]);
      c2[i] = std::fma(-w2, v[i], c2[i]);
      c3[i] = std::fma(-w3, v[i], c3[i]);
    }
  }
  for (; k < count; ++k) {
    double* ck = c + k * ld;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    std::size_t i = 0;
    for (; i + 8 <= body; i += 8) {
      a0 = _mm256_fmadd_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(ck + i), a0);
      a1 = _mm256_fmadd_pd(_mm256_loadu_pd(v + i + 4), _mm256_loadu_pd(ck + i + 4), a1);
    }
    for (; i < body; i += 4) a0 = _mm256_fmadd_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(ck + i), a0);
    double d = sum(_mm256_add_pd(a0, a1));
    for (std::size_t q = body; q < t; ++q) d = std::fma(v[q], ck[q], d);
    double* rk = rj + k * rstride;
    const double w = tau * (rk[0] + d);
    rk[0] -= w;
    const __m256d b = _mm256_set1_pd(w);
    for (i = 0; i < body; i += 4) {
      _mm256_storeu_pd(ck + i, _mm256_fnmadd_pd(b, _mm256_loadu_pd(v + i), _mm256_loadu_pd(ck + i)));
    }
    for (; i < t; ++i) ck[i] = std::fma(-w, v[i], ck[i]);
  }
}

// The eight lanes' sum, ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline double sum8(__m512d a) {
  alignas(64) double l[8];
  _mm512_store_pd(l, a);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// d_k = v'c_k for the `count` columns from c, each summed over the tile's t rows in eight lanes
// (one accumulator a column), the lanes as `sum8`, then the rows past the last eight in order.
__attribute__((target("avx512f,avx2,fma"))) void dots_wide(const double* v, const double* c,
                                                         std::size_t ld, std::size_t t,
                                                         std::size_t count, double* d) {
  const std::size_t body = t - t % 8;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const double* c0 = c + k * ld;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < body; i += 8) {
      const __m512d vv = _mm512_loadu_pd(v + i);
      a0 = _mm512_fmadd_pd(vv, _mm512_loadu_pd(c0 + i), a0);
      a1 = _mm512_fmadd_pd(vv, _mm512_loadu_pd(c1 + i), a1);
      a2 = _mm512_fmadd_pd(vv, _mm512_loadu_pd(c2 + i), a2);
      a3 = _mm512_fmadd_pd(vv, _mm512_loadu_pd(c3 + i), a3);
    }
    double d0 = sum8(a0), d1 = sum8(a1), d2 = sum8(a2), d3 = sum8(a3);
    for (std::size_t i = body; i < t; ++i) {
      d0 = std::fma(v[i], c0[i], d0);
      d1 = std::fma(v[i], c1[i], d1);
      d2 = std::fma(v[i], c2[i], d2);
      d3 = std::fma(v[i], c3[i], d3);
    }
    d[k] = d0;
    d[k + 1] = d1;
    d[k + 2] = d2;
    d[k + 3] = d3;
  }
  for (; k < count; ++k) {
    const double* ck = c + k * ld;
    __m512d a0 = _mm512_setzero_pd();
    for (std::size_t i = 0; i < body; i += 8) {
      a0 = _mm512_fmadd_pd(_mm512_loadu_pd(v + i), _mm512_loadu_pd(ck + i), a0);
    }
    double dk = sum8(a0);
    for (std::size_t i = body; i < t; ++i) dk = std::fma(v[i], ck[i], dk);
    d[k] = dk;
  }
}

// The reflection I - tau v v' on `count` columns from c whose v'c_k are d[k]: w_k = tau (r_jk +
// d_k), r_jk -= w_k, c_k -= w_k v; with `next` (the following reflection's vector, ready), each
// updated column's next'c_k goes into d[k] in the same pass, in the order of `dots_wide`.
__attribute__((target("avx512f,avx2,fma"))) void reflect_ahead_wide(
    double tau, const double* v, const double* next, double* c, std::size_t ld, std::size_t t,
    std::size_t count, double* rj, std::size_t rstride, double* d) {
  const std::size_t body = t - t % 8;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    double* c0 = c + k * ld;
    double* c1 = c0 + ld;
    double* c2 = c1 + ld;
    double* c3 = c2 + ld;
    double* r0 = rj + k * rstride;
    const double w0 = tau * (r0[0] + d[k]);
    const double w1 = tau * (r0[rstride] + d[k + 1]);
    const double w2 = tau * (r0[2 * rstride] + d[k + 2]);
    const double w3 = tau * (r0[3 * rstride] + d[k + 3]);
    r0[0] -= w0;
    r0[rstride] -= w1;
    r0[2 * rstride] -= w2;
    r0[3 * rstride] -= w3;
    const __m512d b0 = _mm512_set1_pd(w0), b1 = _mm512_set1_pd(w1);
    const __m512d b2 = _mm512_set1_pd(w2), b3 = _mm512_set1_pd(w3);
    if (next == nullptr) {
      for (std::size_t i = 0; i < body; i += 8) {
        const __m512d vv = _mm512_loadu_pd(v + i);
        _mm512_storeu_pd(c0 + i, _mm512_fnmadd_pd(b0, vv, _mm512_loadu_pd(c0 + i)));
        _mm512_storeu_pd(c1 + i, _mm512_fnmadd_pd(b1, vv, _mm512_loadu_pd(c1 + i)));
        _mm512_storeu_pd(c2 + i, _mm512_fnmadd_pd(b2, vv, _mm512_loadu_pd(c2 + i)));
        _mm512_storeu_pd(c3 + i, _mm512_fnmadd_pd(b3, vv, _mm512_loadu_pd(c3 + i)));
      }
      for (std::size_t i = body; i < t; ++i) {
        c0[i] = std::fma(-w0, v[i], c0[i]);
        c1[i] = std::fma(-w1, v[i], c1[i]);
        c2[i] = std::fma(-w2, v[i], c2[i]);
        c3[i] = std::fma(-w3, v[i], c3[i]);
      }
      continue;
    }
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < body; i += 8) {
      const __m512d vv = _mm512_loadu_pd(v + i);
      const __m512d nv = _mm512_loadu_pd(next + i);
      const __m512d n0 = _mm512_fnmadd_pd(b0, vv, _mm512_loadu_pd(c0 + i));
      const __m512d n1 = _mm512_fnmadd_pd(b1, vv, _mm512_loadu_pd(c1 + i));
      const __m512d n2 = _mm512_fnmadd_pd(b2, vv, _mm512_loadu_pd(c2 + i));
      const __m512d n3 = _mm512_fnmadd_pd(b3, vv, _mm512_loadu_pd(c3 + i));
      _mm512_storeu_pd(c0 + i, n0);
      _mm512_storeu_pd(c1 + i, n1);
      _mm512_storeu_pd(c2 + i, n2);
      _mm512_storeu_pd(c3 + i, n3);
      a0 = _mm512_fmadd_pd(nv, n0, a0);
      a1 = _mm512_fmadd_pd(nv, n1, a1);
      a2 = _mm512_fmadd_pd(nv, n2, a2);
      a3 = _mm512_fmadd_pd(nv, n3, a3);
    }
    double d0 = sum8(a0), d1 = sum8(a1), d2 = sum8(a2), d3 = sum8(a3);
    for (std::size_t i = body; i < t; ++i) {
      c0[i] = std::fma(-w0, v[i], c0[i]);
      c1[i] = std::fma(-w1, v[i], c1[i]);
      c2[i] = std::fma(-w2, v[i], c2[i]);
      c3[i] = std::fma(-w3, v[i], c3[i]);
      d0 = std::fma(next[i], c0[i], d0);
      d1 = std::fma(next[i], c1[i], d1);
      d2 = std::fma(next[i], c2[i], d2);
      d3 = std::fma(next[i], c3[i], d3);
    }
    d[k] = d0;
    d[k + 1] = d1;
    d[k + 2] = d2;
    d[k + 3] = d3;
  }
  for (; k < count; ++k) {
    double* ck = c + k * ld;
    double* rk = rj + k * rstride;
    const double w = tau * (rk[0] + d[k]);
    rk[0] -= w;
    const __m512d b = _mm512_set1_pd(w);
    __m512d a0 = _mm512_setzero_pd();
    for (std::size_t i = 0; i < body; i += 8) {
      const __m512d nk = _mm512_fnmadd_pd(b, _mm512_loadu_pd(v + i), _mm512_loadu_pd(ck + i));
      _mm512_storeu_pd(ck + i, nk);
      if (next != nullptr) a0 = _mm512_fmadd_pd(_mm512_loadu_pd(next + i), nk, a0);
    }
    double dk = sum8(a0);
    for (std::size_t i = body; i < t; ++i) {
      ck[i] = std::fma(-w, v[i], ck[i]);
      if (next != nullptr) dk = std::fma(next[i], ck[i], dk);
    }
    if (next != nullptr) d[k] = dk;
  }
}

// The kernels of the 8-lane route's blocked fold (`fold_tile_wide`) on blocks of kWideBlock
// columns: their 4 x 4 register blocks keep both FMA units busy.

// The mask of the last t % 8 rows of a tile (all rows when t is a multiple of 8: unused).
__attribute__((target("avx512f"), always_inline)) inline __mmask8 tail_mask(std::size_t t) {
  return static_cast<__mmask8>((1u << (t % 8)) - 1u);
}

// The sums of the lanes of a, b, c and d as the first four lanes of the result (the last four
// are not meant). The zero-masked forms with every lane kept are the plain instructions; the
// plain intrinsics start from an undefined vector that GCC 12 warns about.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m512d sum8x4(__m512d a,
                                                                                 __m512d b,
                                                                                 __m512d c,
                                                                                 __m512d d) {
  constexpr __mmask8 all = 0xFF;
  // Pairs of neighbouring lanes: (a0+a1, b0+b1, a2+a3, b2+b3, ...), likewise for c and d.
  const __m512d ab = _mm512_add_pd(_mm512_maskz_unpacklo_pd(all, a, b),
                                   _mm512_maskz_unpackhi_pd(all, a, b));
  const __m512d cd = _mm512_add_pd(_mm512_maskz_unpacklo_pd(all, c, d),
                                   _mm512_maskz_unpackhi_pd(all, c, d));
  // Quarters 0 and 2 of ab and cd against quarters 1 and 3: per quarter the pair sums of four
  // lanes, (a, b) of lanes 0-3, (a, b) of lanes 4-7, (c, d) of 0-3, (c, d) of 4-7.
  const __m512d q = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(all, ab, cd, 0x88),
                                  _mm512_maskz_shuffle_f64x2(all, ab, cd, 0xDD));
  return _mm512_add_pd(_mm512_maskz_shuffle_f64x2(all, q, q, 0x08),
                       _mm512_maskz_shuffle_f64x2(all, q, q, 0x0D));
}

#define VELTRA_DOTS_STEP(x0, x1, x2, x3, y0, y1, y2, y3) \
  do {                                                    \
    const __m512d p0 = (x0), p1 = (x1), p2 = (x2), p3 = (x3); \
    const __m512d q0 = (y0), q1 = (y1), q2 = (y2), q3 = (y3); \
    a00 = _mm512_fmadd_pd(p0, q0, a00);                   \
    a01 = _mm512_fmadd_pd(p0, q1, a01);                   \
    a02 = _mm512_fmadd_pd(p0, q2, a02);                   \
    a03 = _mm512_fmadd_pd(p0, q3, a03);                   \
    a10 = _mm512_fmadd_pd(p1, q0, a10);                   \
    a11 = _mm512_fmadd_pd(p1, q1, a11);                   \
    a12 = _mm512_fmadd_pd(p1, q2, a12);                   \
    a13 = _mm512_fmadd_pd(p1, q3, a13);                   \
    a20 = _mm512_fmadd_pd(p2, q0, a20);                   \
    a21 = _mm512_fmadd_pd(p2, q1, a21);                   \
    a22 = _mm512_fmadd_pd(p2, q2, a22);                   \
    a23 = _mm512_fmadd_pd(p2, q3, a23);                   \
    a30 = _mm512_fmadd_pd(p3, q0, a30);                   \
    a31 = _mm512_fmadd_pd(p3, q1, a31);                   \
    a32 = _mm512_fmadd_pd(p3, q2, a32);                   \
    a33 = _mm512_fmadd_pd(p3, q3, a33);                   \
  } while (false)

// Asks for the next line of the next tile's rows in the second-level cache, if any is left.
inline void ask_next_line(Ahead& ahead) {
  if (ahead.at < ahead.end) {
    _mm_prefetch(ahead.at, _MM_HINT_T1);
    ahead.at = ahead.end - ahead.at > 64 ? ahead.at + 64 : ahead.end;
  }
}

// y[i * ys + k] = v_i'c_k over the tile's t rows, for the kWideBlock columns v_i from v and the
// `count` columns c_k from c (both leading dimension ld).
__attribute__((target("avx512f,avx2,fma"))) void block_dots(const double* v, std::size_t ld,
                                                            std::size_t t, const double* c,
                                                            std::size_t count, double* y,
                                                            std::size_t ys, Ahead& ahead) {
  const double* v0 = v;
  const double* v1 = v0 + ld;
  const double* v2 = v1 + ld;
  const double* v3 = v2 + ld;
  const std::size_t body = t - t % 8;
  const __mmask8 tail = tail_mask(t);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const double* c0 = c + k * ld;
    const double* c1 = c0 + ld;
    const double* c2 = c1 + ld;
    const double* c3 = c2 + ld;
    __m512d a00 = _mm512_setzero_pd(), a01 = a00, a02 = a00, a03 = a00;
    __m512d a10 = a00, a11 = a00, a12 = a00, a13 = a00;
    __m512d a20 = a00, a21 = a00, a22 = a00, a23 = a00;
    __m512d a30 = a00, a31 = a00, a32 = a00, a33 = a00;
    ask_next_line(ahead);
    for (std::size_t i = 0; i < body; i += 8) {
      VELTRA_DOTS_STEP(_mm512_loadu_pd(v0 + i), _mm512_loadu_pd(v1 + i), _mm512_loadu_pd(v2 + i),
           _mm512_loadu_pd(v3 + i), _mm512_loadu_pd(c0 + i), _mm512_loadu_pd(c1 + i),
           _mm512_loadu_pd(c2 + i), _mm512_loadu_pd(c3 + i));
    }
    if (body < t) {
      VELTRA_DOTS_STEP(_mm512_maskz_loadu_pd(tail, v0 + body), _mm512_maskz_loadu_pd(tail, v1 + body),
           _mm512_maskz_loadu_pd(tail, v2 + body), _mm512_maskz_loadu_pd(tail, v3 + body),
           _mm512_maskz_loadu_pd(tail, c0 + body), _mm512_maskz_loadu_pd(tail, c1 + body),
           _mm512_maskz_loadu_pd(tail, c2 + body), _mm512_maskz_loadu_pd(tail, c3 + body));
    }
    _mm512_mask_storeu_pd(y + k, 0x0F, sum8x4(a00, a01, a02, a03));
    _mm512_mask_storeu_pd(y + ys + k, 0x0F, sum8x4(a10, a11, a12, a13));
    _mm512_mask_storeu_pd(y + 2 * ys + k, 0x0F, sum8x4(a20, a21, a22, a23));
    _mm512_mask_storeu_pd(y + 3 * ys + k, 0x0F, sum8x4(a30, a31, a32, a33));
  }
  for (; k < count; ++k) {
    const double* ck = c + k * ld;
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t i = 0; i < body; i += 8) {
      const __m512d x = _mm512_loadu_pd(ck + i);
      a0 = _mm512_fmadd_pd(_mm512_loadu_pd(v0 + i), x, a0);
      a1 = _mm512_fmadd_pd(_mm512_loadu_pd(v1 + i), x, a1);
      a2 = _mm512_fmadd_pd(_mm512_loadu_pd(v2 + i), x, a2);
      a3 = _mm512_fmadd_pd(_mm512_loadu_pd(v3 + i), x, a3);
    }
    if (body < t) {
      const __m512d x = _mm512_maskz_loadu_pd(tail, ck + body);
      a0 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, v0 + body), x, a0);
      a1 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, v1 + body), x, a1);
      a2 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, v2 + body), x, a2);
      a3 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, v3 + body), x, a3);
    }
    alignas(64) double s[8];
    _mm512_store_pd(s, sum8x4(a0, a1, a2, a3));
    y[k] = s[0];
    y[ys + k] = s[1];
    y[2 * ys + k] = s[2];
    y[3 * ys + k] = s[3];
  }
}
#undef VELTRA_DOTS_STEP

// c_k -= sum_i v_i w[i * ws + k] over the tile's t rows, for the kWideBlock columns v_i from v
// and the `count` columns c_k from c (both leading dimension ld); the four products of an entry
// are subtracted in the order of i. Rows go 32 at a time, their 16 parts of v kept in registers
// across the columns.
__attribute__((target("avx512f,avx2,fma"))) void block_update(const double* v, std::size_t ld,
                                                              std::size_t t, const double* w,
                                                              std::size_t ws, double* c,
                                                              std::size_t count, Ahead& ahead) {
  const double* v0 = v;
  const double* v1 = v0 + ld;
  const double* v2 = v1 + ld;
  const double* v3 = v2 + ld;
  std::size_t i = 0;
  for (; i + 32 <= t; i += 32) {
    const __m512d x00 = _mm512_loadu_pd(v0 + i), x01 = _mm512_loadu_pd(v0 + i + 8);
    const __m512d x02 = _mm512_loadu_pd(v0 + i + 16), x03 = _mm512_loadu_pd(v0 + i + 24);
    const __m512d x10 = _mm512_loadu_pd(v1 + i), x11 = _mm512_loadu_pd(v1 + i + 8);
    const __m512d x12 = _mm512_loadu_pd(v1 + i + 16), x13 = _mm512_loadu_pd(v1 + i + 24);
    const __m512d x20 = _mm512_loadu_pd(v2 + i), x21 = _mm512_loadu_pd(v2 + i + 8);
    const __m512d x22 = _mm512_loadu_pd(v2 + i + 16), x23 = _mm512_loadu_pd(v2 + i + 24);
    const __m512d x30 = _mm512_loadu_pd(v3 + i), x31 = _mm512_loadu_pd(v3 + i + 8);
    const __m512d x32 = _mm512_loadu_pd(v3 + i + 16), x33 = _mm512_loadu_pd(v3 + i + 24);
    for (std::size_t k = 0; k < count; ++k) {
      ask_next_line(ahead);
      double* ck = c + k * ld + i;
      const __m512d b0 = _mm512_set1_pd(w[k]), b1 = _mm512_set1_pd(w[ws + k]);
      const __m512d b2 = _mm512_set1_pd(w[2 * ws + k]), b3 = _mm512_set1_pd(w[3 * ws + k]);
      __m512d c0 = _mm512_loadu_pd(ck), c1 = _mm512_loadu_pd(ck + 8);
      __m512d c2 = _mm512_loadu_pd(ck + 16), c3 = _mm512_loadu_pd(ck + 24);
      c0 = _mm512_fnmadd_pd(x00, b0, c0);
      c1 = _mm512_fnmadd_pd(x01, b0, c1);
      c2 = _mm512_fnmadd_pd(x02, b0, c2);
      c3 = _mm512_fnmadd_pd(x03, b0, c3);
      c0 = _mm512_fnmadd_pd(x10, b1, c0);
      c1 = _mm512_fnmadd_pd(x11, b1, c1);
      c2 = _mm512_fnmadd_pd(x12, b1, c2);
      c3 = _mm512_fnmadd_pd(x13, b1, c3);
      c0 = _mm512_fnmadd_pd(x20, b2, c0);
      c1 = _mm512_fnmadd_pd(x21, b2, c1);
      c2 = _mm512_fnmadd_pd(x22, b2, c2);
      c3 = _mm512_fnmadd_pd(x23, b2, c3);
      c0 = _mm512_fnmadd_pd(x30, b3, c0);
      c1 = _mm512_fnmadd_pd(x31, b3, c1);
      c2 = _mm512_fnmadd_pd(x32, b3, c2);
      c3 = _mm512_fnmadd_pd(x33, b3, c3);
      _mm512_storeu_pd(ck, c0);
      _mm512_storeu_pd(ck + 8, c1);
      _mm512_storeu_pd(ck + 16, c2);
      _mm512_storeu_pd(ck + 24, c3);
    }
  }
  for (; i < t; i += 8) {
    const __mmask8 m = i + 8 <= t ? static_cast<__mmask8>(0xFF) : tail_mask(t);
    const __m512d x0 = _mm512_maskz_loadu_pd(m, v0 + i), x1 = _mm512_maskz_loadu_pd(m, v1 + i);
    const __m512d x2 = _mm512_maskz_loadu_pd(m, v2 + i), x3 = _mm512_maskz_loadu_pd(m, v3 + i);
    for (std::size_t k = 0; k < count; ++k) {
      double* ck = c + k * ld + i;
      __m512d ci = _mm512_maskz_loadu_pd(m, ck);
      ci = _mm512_fnmadd_pd(x0, _mm512_set1_pd(w[k]), ci);
      ci = _mm512_fnmadd_pd(x1, _mm512_set1_pd(w[ws + k]), ci);
      ci = _mm512_fnmadd_pd(x2, _mm512_set1_pd(w[2 * ws + k]), ci);
      ci = _mm512_fnmadd_pd(x3, _mm512_set1_pd(w[3 * ws + k]), ci);
      _mm512_mask_storeu_pd(ck, m, ci);
    }
  }
}

// Reflection j with its vector unscaled, v = f u (see `fold_tile_wide`), on `count` columns from
// c whose u'c_k are d[k]: w_k = tau (r_jk + f d_k), r_jk -= w_k, c_k -= (w_k f) u; in the same
// pass d[k] takes next'c_k of the updated column, or with `next` null its own squared norm.
// Four accumulators of eight lanes a column, summed as ((a0 + a1) + (a2 + a3)) and `sum8`.
__attribute__((target("avx512f,avx2,fma"))) void reflect_unscaled(
    double tau, double f, const double* u, const double* next, double* c, std::size_t ld,
    std::size_t t, std::size_t count, double* rj, std::size_t rstride, double* d) {
  const std::size_t body = t - t % 8;
  const __mmask8 tail = tail_mask(t);
  for (std::size_t k = 0; k < count; ++k) {
    double* ck = c + k * ld;
    double* rk = rj + k * rstride;
    const double w = tau * (rk[0] + f * d[k]);
    rk[0] -= w;
    const __m512d g = _mm512_set1_pd(w * f);
    const double* nk = next != nullptr ? next : ck;
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 32 <= body; i += 32) {
      const __m512d c0 = _mm512_fnmadd_pd(g, _mm512_loadu_pd(u + i), _mm512_loadu_pd(ck + i));
      const __m512d c1 =
          _mm512_fnmadd_pd(g, _mm512_loadu_pd(u + i + 8), _mm512_loadu_pd(ck + i + 8));
      const __m512d c2 =
          _mm512_fnmadd_pd(g, _mm512_loadu_pd(u + i + 16), _mm512_loadu_pd(ck + i + 16));
      const __m512d c3 =
          _mm512_fnmadd_pd(g, _mm512_loadu_pd(u + i + 24), _mm512_loadu_pd(ck + i + 24));
      _mm512_storeu_pd(ck + i, c0);
      _mm512_storeu_pd(ck + i + 8, c1);
      _mm512_storeu_pd(ck + i + 16, c2);
      _mm512_storeu_pd(ck + i + 24, c3);
      a0 = _mm512_fmadd_pd(_mm512_loadu_pd(nk + i), c0, a0);
      a1 = _mm512_fmadd_pd(_mm512_loadu_pd(nk + i + 8), c1, a1);
      a2 = _mm512_fmadd_pd(_mm512_loadu_pd(nk + i + 16), c2, a2);
      a3 = _mm512_fmadd_pd(_mm512_loadu_pd(nk + i + 24), c3, a3);
    }
    for (; i < body; i += 8) {
      const __m512d c0 = _mm512_fnmadd_pd(g, _mm512_loadu_pd(u + i), _mm512_loadu_pd(ck + i));
      _mm512_storeu_pd(ck + i, c0);
      a0 = _mm512_fmadd_pd(_mm512_loadu_pd(nk + i), c0, a0);
    }
    if (body < t) {
      const __m512d c0 = _mm512_fnmadd_pd(g, _mm512_maskz_loadu_pd(tail, u + body),
                                          _mm512_maskz_loadu_pd(tail, ck + body));
      _mm512_mask_storeu_pd(ck + body, tail, c0);
      a1 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, nk + body), c0, a1);
    }
    d[k] = sum8(_mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)));
  }
}

// dst(i, j) = x[i * stride + j] for the first `rows` rows and k columns (dst column-major,
// leading dimension ld): blocks of four rows by four columns loaded as rows and stored as columns
// (element by element, every store of a row met another column's cache line). top[j] takes the
// largest magnitude of column j, and `finite` turns false at a NaN or an infinity.
__attribute__((target("avx2"))) void transpose_rows(const double* x, std::size_t stride,
                                                    std::size_t rows, std::size_t k, double* dst,
                                                    std::size_t ld, double* top, bool& finite) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d nan = _mm256_setzero_pd();
  bool ok = true;
  std::size_t i0 = 0;
  for (; i0 + 4 <= rows; i0 += 4) {
    const double* x0 = x + i0 * stride;
    const double* x1 = x0 + stride;
    const double* x2 = x1 + stride;
    const double* x3 = x2 + stride;
    std::size_t j0 = 0;
    for (; j0 + 4 <= k; j0 += 4) {
      const __m256d r0 = _mm256_loadu_pd(x0 + j0);
      const __m256d r1 = _mm256_loadu_pd(x1 + j0);
      const __m256d r2 = _mm256_loadu_pd(x2 + j0);
      const __m256d r3 = _mm256_loadu_pd(x3 + j0);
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
      double* d = dst + j0 * ld + i0;
      for (std::size_t r = 0; r < 4; ++r) {
        const double v = x0[r * stride + j0];
        d[r] = v;
        const double a = std::abs(v);
        top[j0] = a > top[j0] ? a : top[j0];
        ok = ok && !std::isnan(v);
      }
    }
  }
  for (; i0 < rows; ++i0) {
    for (std::size_t j = 0; j < k; ++j) {
      const double v = x[i0 * stride + j];
      dst[j * ld + i0] = v;
      const double a = std::abs(v);
      top[j] = a > top[j] ? a : top[j];
      ok = ok && !std::isnan(v);
    }
  }
  finite = finite && ok && _mm256_movemask_pd(nan) == 0;
}

// The sum of squares of v[0 .. t-1] in the order of Eigen's squaredNorm on the 2-lane route it
// is built with here: lanes (0, 1) and (2, 3) of every four entries summed apart, the two pairs
// added, then a pair left over, the pair's two lanes, the last odd entry; products and sums
// rounded apart, no fused multiply-add. Bit for bit Eigen's, in one 4-lane pass.
__attribute__((target("avx2"))) double square_sum(const double* v, std::size_t t) {
  if (t < 2) return t == 1 ? v[0] * v[0] : 0.0;
  const std::size_t pairs = t - t % 2;  // entries in whole pairs
  const std::size_t quads = t - t % 4;  // entries in whole fours
  double lane0, lane1;
  if (pairs == 2) {
    lane0 = v[0] * v[0];
    lane1 = v[1] * v[1];
  } else {
    __m256d acc = _mm256_mul_pd(_mm256_loadu_pd(v), _mm256_loadu_pd(v));
    for (std::size_t i = 4; i < quads; i += 4) {
      const __m256d x = _mm256_loadu_pd(v + i);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(x, x));
    }
    const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
    alignas(16) double l[2];
    _mm_store_pd(l, both);
    lane0 = l[0];
    lane1 = l[1];
    if (pairs > quads) {
      lane0 = lane0 + v[quads] * v[quads];
      lane1 = lane1 + v[quads + 1] * v[quads + 1];
    }
  }
  double sum = lane0 + lane1;
  if (pairs < t) sum = sum + v[pairs] * v[pairs];
  return sum;
}

// v[0 .. t-1] *= f, four at a time.
__attribute__((target("avx2"))) void scale_by(double* v, std::size_t t, double f) {
  const __m256d b = _mm256_set1_pd(f);
  std::size_t i = 0;
  for (; i + 4 <= t; i += 4) _mm256_storeu_pd(v + i, _mm256_mul_pd(_mm256_loadu_pd(v + i), b));
  for (; i < t; ++i) v[i] *= f;
}

// Asks for the `bytes` bytes from `from` in the second-level cache, a cache line at a time.
void prefetch(const char* from, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(from + b, _MM_HINT_T1);
}

// The vector reflections where the dense kernels take a vector route (the processor has AVX2
// and FMA, or AVX-512, and no test forced the plain route); the plain route keeps Eigen's loops.
// The routes round differently from one another (lane counts and sums).
DenseLlt::Route reflect_route() { return DenseLlt::route(); }

// The 4-lane route's reflections (the 8-lane route finds its products ahead: dots_wide and
// reflect_ahead_wide).
void reflect(double tau, const double* v, double* c, std::size_t ld, std::size_t t,
             std::size_t count, double* rj, std::size_t rstride) {
  reflect_fused(tau, v, c, ld, t, count, rj, rstride);
}

#else

void reflect(double, const double*, double*, std::size_t, std::size_t, std::size_t, double*,
             std::size_t) {}
void transpose_rows(const double*, std::size_t, std::size_t, std::size_t, double*, std::size_t,
                    double*, bool&) {}
double square_sum(const double*, std::size_t) { return 0.0; }
void prefetch(const char*, std::size_t) {}
void scale_by(double*, std::size_t, double) {}
void dots_wide(const double*, const double*, std::size_t, std::size_t, std::size_t, double*) {}
void reflect_ahead_wide(double, const double*, const double*, double*, std::size_t, std::size_t,
                        std::size_t, double*, std::size_t, double*) {}
void block_dots(const double*, std::size_t, std::size_t, const double*, std::size_t, double*,
                std::size_t, Ahead&) {}
void reflect_unscaled(double, double, const double*, const double*, double*, std::size_t,
                      std::size_t, std::size_t, double*, std::size_t, double*) {}
void block_update(const double*, std::size_t, std::size_t, const double*, std::size_t, double*,
                  std::size_t, Ahead&) {}
DenseLlt::Route reflect_route() { return DenseLlt::Route::Plain; }

#endif

// Asks for up to `bytes` more of the next tile's rows (s.ahead) in the second-level cache.
void prefetch_ahead(FoldScratch& s, std::size_t bytes) {
  const std::size_t now = std::min(bytes, s.ahead.left());
  if (now == 0) return;
  prefetch(s.ahead.at, now);
  s.ahead.at += now;
}

// The 8-lane route's fold of a tile for up to kOnePanel columns, the result that of `fold_tile`
// to rounding. The reflections keep their vectors unscaled: reflection j's vector is v_j = f_j
// u_j, u_j the tile's column j when its turn comes, so that no pass scales a column, and the
// reflection that reaches column j + 1 first finds its new squared norm (the set-up of
// reflection j + 1) in the same pass, and u_{j+1}'c_k of the block's other columns in the pass
// that updates them. Blocks of kWideBlock columns: a block's reflections one by one within it,
// then the later columns C take them as one block reflector I - V T V': Y = V'C over the tile,
// W = T'(r rows + Y), r rows -= W, C -= V W, both products in the register-blocked kernels, and
// V'V for T with Y.
void fold_tile_wide(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s) {
  const Eigen::Index p = r.cols();
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  const auto rs = static_cast<std::size_t>(r.rows());
  const auto tt = static_cast<std::size_t>(t);
  const auto b = static_cast<Eigen::Index>(kWideBlock);
  // Reflection j's tau, f and diagonal entry of r from sigma = u_j'u_j; false when the tile
  // holds nothing of column j (H_j = I, f_j = 0).
  auto set_up = [&](Eigen::Index j, double sigma) {
    if (sigma == 0.0) {
      s.tau(j) = 0.0;
      s.factor(j) = 0.0;
      return false;
    }
    const double alpha = r(j, j);
    const double norm = std::sqrt(alpha * alpha + sigma);
    const double beta = alpha >= 0.0 ? -norm : norm;
    s.tau(j) = (beta - alpha) / beta;
    s.factor(j) = 1.0 / (alpha - beta);
    r(j, j) = beta;
    return true;
  };
  // The next tile's rows asked for a share at each reflection and a line at a time in the
  // products of the blocks, so that they arrive while this tile is folded: asked for at once,
  // they stalled the folding until most were on their way (measured on an Intel Xeon with
  // AVX-512: the QR of 10^6 rows by 20 columns 41 ms at once, 31 ms in shares).
  const std::size_t share =
      (s.ahead.left() / static_cast<std::size_t>(2 * p) + 63) /
      64 * 64;
  double* d = s.dots.data();  // d[k] = u_j'c_k for the block's columns k > j (k = j: u_j'u_j)
  for (Eigen::Index jb = 0; jb < p; jb += b) {
    const Eigen::Index je = std::min(jb + b, p);
    dots_wide(tile.col(jb).data(), tile.col(jb).data(), ld, tt, static_cast<std::size_t>(je - jb),
              d + jb);
    bool ready = set_up(jb, d[jb]);
    for (Eigen::Index j = jb; j + 1 < je; ++j) {
      prefetch_ahead(s, share);
      if (!ready) {
        dots_wide(tile.col(j + 1).data(), tile.col(j + 1).data(), ld, tt,
                  static_cast<std::size_t>(je - j - 1), d + j + 1);
        ready = set_up(j + 1, d[j + 1]);
        continue;
      }
      const double* u = tile.col(j).data();
      reflect_unscaled(s.tau(j), s.factor(j), u, nullptr, tile.col(j + 1).data(), ld, tt, 1,
                       &r(j, j + 1), rs, d + j + 1);
      if (j + 2 < je) {
        reflect_unscaled(s.tau(j), s.factor(j), u, tile.col(j + 1).data(), tile.col(j + 2).data(),
                         ld, tt, static_cast<std::size_t>(je - j - 2), &r(j, j + 2), rs, d + j + 2);
      }
      ready = set_up(j + 1, d[j + 1]);
    }
    prefetch_ahead(s, share);
    if (je == p) break;
    // Y = U'[U C] by rows (ys apart), U = [u_jb .. u_je-1]: V = U F, so V'V = F (U'U) F and
    // V'C = F (U'C).
    const auto ys = static_cast<std::size_t>(p);
    const auto rest = static_cast<std::size_t>(p - je);
    double* y = s.block_y.data();
    const double* f = s.factor.data() + jb;
    block_dots(tile.col(jb).data(), ld, tt, tile.col(jb).data(), static_cast<std::size_t>(p - jb),
               y, ys, s.ahead);
    // T column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)'v_i; the rows of r part of
    // distinct reflections never meet, so V(:, 0:i)'v_i is the tile's part alone.
    double tf[kWideBlock][kWideBlock] = {};
    for (std::size_t i = 0; i < kWideBlock; ++i) {
      const double ti = s.tau(jb + static_cast<Eigen::Index>(i));
      double z[kWideBlock];
      // f_l y_li first: y_li is at most |u_l||u_i| and f about 1 / |u|, so no partial product
      // leaves the doubles (f_l f_i alone does on the remainders that a few rows leave of tens of
      // columns).
      for (std::size_t l = 0; l < i; ++l) z[l] = -ti * ((f[l] * y[l * ys + i]) * f[i]);
      for (std::size_t l = 0; l < i; ++l) {
        double acc = 0.0;
        for (std::size_t q = l; q < i; ++q) acc += tf[l][q] * z[q];
        tf[l][i] = acc;
      }
      tf[i][i] = ti;
    }
    // W = T'(r rows + V'C); r rows -= W; the tile's C takes -= U (F W).
    double* w = s.block_w.data();
    for (std::size_t k = 0; k < rest; ++k) {
      const auto col = je + static_cast<Eigen::Index>(k);
      double m[kWideBlock];
      for (std::size_t a = 0; a < kWideBlock; ++a) {
        m[a] = r(jb + static_cast<Eigen::Index>(a), col) + f[a] * y[a * ys + kWideBlock + k];
      }
      for (std::size_t a = 0; a < kWideBlock; ++a) {
        double acc = 0.0;
        for (std::size_t l = 0; l <= a; ++l) acc += tf[l][a] * m[l];
        r(jb + static_cast<Eigen::Index>(a), col) -= acc;
        w[a * ys + k] = f[a] * acc;
      }
    }
    block_update(tile.col(jb).data(), ld, tt, w, ys, tile.col(je).data(), rest, s.ahead);
  }
  prefetch_ahead(s, s.ahead.left());
}

// Folds the tile of the t rows at scratch.buffer's row `pad` (column-major, consumed) into the
// p x p upper triangle r: the stacked [r; tile] is reduced by Householder reflections that each
// mix one row of r with the tile, so that afterwards r'r = r_old'r_old + tile'tile. Folding every
// row of X this way leaves the triangular factor of a QR of X: its columns have the norms and
// inner products of X's, in p^2 memory plus a tile, without the rounding of forming X'X.
//
// Reflection j is H_j = I - tau_j v_j v_j' with v_j = 1 at row j of r and the tile's part V below.
// A panel's reflections are found one by one; they reach the later columns C (their rows of r
// and of the tile) as one block I - V T' V': W = T' (r rows + V'C), r rows -= W, tile C -= V W.
// The two products over the tile are rank updates of the dense kernels: -[V'V; C'V] from the
// tile's columns transposed, and, with W' written into the spare rows above V, the tile's C
// below the spare rows above it takes -= [W'; V][W'; V]', whose part in the spare rows is
// discarded.
void fold_tile(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s, DenseLlt::Route route) {
  const Eigen::Index p = r.cols();
  if (route == DenseLlt::Route::Wide && p <= kOnePanel) {
    fold_tile_wide(r, t, s);
    return;
  }
  prefetch_ahead(s, s.ahead.left());
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  const Eigen::Index panel = panel_width(p);
  for (Eigen::Index jb = 0; jb < p; jb += panel) {
    const Eigen::Index w = std::min(panel, p - jb);
    const Eigen::Index je = jb + w;
    // The panel's own reflections, one column at a time.
    // Reflection j's vector, tau and diagonal entry of r; false when the tile holds nothing of
    // column j (H_j = I).
    const bool vector = route != DenseLlt::Route::Plain;
    auto set_up = [&](Eigen::Index j) {
      auto v = tile.col(j);
      const double sigma = vector ? square_sum(v.data(), static_cast<std::size_t>(t)) : v.squaredNorm();
      if (sigma == 0.0) {  // nothing of this column in the tile: H_j = I
        s.tau(j) = 0.0;
        return false;
      }
      const double alpha = r(j, j);
      const double norm = std::sqrt(alpha * alpha + sigma);
      const double beta = alpha >= 0.0 ? -norm : norm;
      s.tau(j) = (beta - alpha) / beta;
      if (vector) {
        scale_by(v.data(), static_cast<std::size_t>(t), 1.0 / (alpha - beta));
      } else {
        v *= 1.0 / (alpha - beta);
      }
      r(j, j) = beta;
      return true;
    };
    const auto rs = static_cast<std::size_t>(r.rows());
    const auto tt = static_cast<std::size_t>(t);
    if (route == DenseLlt::Route::Wide) {
      // Reflection j reaches column j + 1 first, which then sets up reflection j + 1; the other
      // columns take reflection j and, in the same pass, give reflection j + 1 their products
      // with its vector (s.dots), so that every column is passed once per reflection.
      bool ready = set_up(jb);
      bool ahead = false;  // s.dots holds v_j'c_k for the columns after j
      for (Eigen::Index j = jb; j + 1 < je; ++j) {
        if (!ready) {
          ready = set_up(j + 1);
          ahead = false;
          continue;
        }
        const auto count = static_cast<std::size_t>(je - j - 1);
        double* d = s.dots.data() + j + 1;
        const double* v = tile.col(j).data();
        if (!ahead) dots_wide(v, tile.col(j + 1).data(), ld, tt, count, d);
        reflect_ahead_wide(s.tau(j), v, nullptr, tile.col(j + 1).data(), ld, tt, 1, &r(j, j + 1),
                           rs, d);
        ready = set_up(j + 1);
        if (count > 1) {
          reflect_ahead_wide(s.tau(j), v, ready ? tile.col(j + 1).data() : nullptr,
                             tile.col(j + 2).data(), ld, tt, count - 1, &r(j, j + 2), rs, d + 1);
        }
        ahead = ready;
      }
    } else {
      for (Eigen::Index j = jb; j < je; ++j) {
        if (!set_up(j)) continue;
        auto v = tile.col(j);
        if (route != DenseLlt::Route::Plain) {
          if (j + 1 == je) continue;
          reflect(s.tau(j), v.data(), tile.col(j + 1).data(), ld, tt,
                  static_cast<std::size_t>(je - j - 1), &r(j, j + 1), rs);
          continue;
        }
        for (Eigen::Index k = j + 1; k < je; ++k) {
          const double wk = s.tau(j) * (r(j, k) + v.dot(tile.col(k)));
          r(j, k) -= wk;
          tile.col(k) -= wk * v;
        }
      }
    }
    if (je == p) break;
    const Eigen::Index rest = p - je;
    const Eigen::Index m = p - jb;
    auto rows_of = s.transposed.topLeftCorner(m, t);
    transpose(&tile(0, jb), static_cast<std::size_t>(t), static_cast<std::size_t>(m),
              static_cast<std::size_t>(tile.outerStride()), rows_of.data(),
              static_cast<std::size_t>(s.transposed.outerStride()));
    auto cross = s.cross.topLeftCorner(m, w);
    cross.setZero();
    s.kernel.rank_update(cross.data(), static_cast<std::size_t>(w), static_cast<std::size_t>(m),
                         static_cast<std::size_t>(s.cross.rows()), rows_of.data(),
                         static_cast<std::size_t>(t),
                         static_cast<std::size_t>(s.transposed.rows()));
    // T column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)' v_i; the rows of r part of
    // distinct reflections never meet, so V(:, 0:i)' v_i is the tile's part alone.
    auto tf = s.t_factor.topLeftCorner(w, w);
    for (Eigen::Index i = 0; i < w; ++i) {
      const double ti = s.tau(jb + i);
      if (i > 0) {
        auto z = tf.col(i).head(i);
        z.noalias() = ti * cross.row(i).head(i).transpose();
        auto product = s.column.head(i);
        product.noalias() = tf.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
        z = product;
      }
      tf(i, i) = ti;
    }
    auto wv = s.product.topLeftCorner(w, rest);
    auto twv = s.scaled.topLeftCorner(w, rest);
    auto r_rows = r.block(jb, je, w, rest);
    wv = r_rows - cross.bottomRows(rest).transpose();
    twv.noalias() = tf.triangularView<Eigen::Upper>().transpose() * wv;
    r_rows -= twv;
    for (Eigen::Index c0 = 0; c0 < rest; c0 += kChunk) {
      const Eigen::Index len = std::min(kChunk, rest - c0);
      const Eigen::Index top = s.pad - len;
      s.buffer.block(top, jb, len, w) = twv.middleCols(c0, len).transpose();
      s.kernel.rank_update(&s.buffer(top, je + c0), static_cast<std::size_t>(len),
                           static_cast<std::size_t>(len + t), ld, &s.buffer(top, jb),
                           static_cast<std::size_t>(w), ld);
    }
  }
}

// A column's power of two for its largest magnitude `top`: 2^-(e+1) for top in [2^e, 2^(e+1)),
// within the normal range of doubles; 1 for a column of zeros or one that is not finite.
double power_for(double top) {
  if (!(top > 0.0) || !std::isfinite(top)) return 1.0;
  return std::ldexp(1.0, std::clamp(-std::ilogb(top) - 1, -1022, 1022));
}

// Columns whose largest magnitude lies in [2^-kUnscaledExponent, 2^kUnscaledExponent) are
// folded as they are and R's columns scaled afterwards: every step of the folding is homogeneous
// in each column (a reflection's vector is its column over a multiple of the column's own
// entries, its tau a ratio of two of them), so a power of two passes through every rounding and
// R(X S) = R(X) S bit for bit, while no square or product of such entries leaves the normal
// range. Outside it (or with a value that is not finite) the columns are scaled before folding.
constexpr int kUnscaledExponent = 256;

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
  // Unscaled contiguous columns go through the vector transposition where the processor has
  // the vector routes.
  bool contiguous = factor == nullptr && row_factor == nullptr && top != nullptr &&
                    route != DenseLlt::Route::Plain;
  for (std::size_t j = 1; j < k && contiguous; ++j) contiguous = columns[j] == columns[0] + j;
  if (contiguous) {
    transpose_rows(x.data() + f * stride + columns[0], stride, static_cast<std::size_t>(rows), k,
                   t.data(), static_cast<std::size_t>(s.buffer.rows()), top, finite);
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

}  // namespace

QrTriangle qr_triangle(std::span<const double> x, std::size_t n, std::size_t stride,
                       std::span<const std::size_t> columns, std::span<const double> row_factor) {
  const std::size_t k = columns.size();
  for (std::size_t c : columns) {
    if (c >= stride) throw Fault("qr_triangle: column index beyond the row stride");
  }
  if (x.size() < n * stride) throw Fault("qr_triangle: x shorter than n rows");
  if (!row_factor.empty() && row_factor.size() < n) {
    throw Fault("qr_triangle: fewer row factors than rows");
  }
  const double* rf = row_factor.empty() ? nullptr : row_factor.data();
  QrTriangle out;
  out.columns.assign(columns.begin(), columns.end());
  out.scale.assign(k, 1.0);
  const auto ki = static_cast<Eigen::Index>(k);
  out.r = Eigen::MatrixXd::Zero(ki, ki);
  if (k == 0) return out;
  FoldScratch scratch(ki);
  const DenseLlt::Route route = reflect_route();
  // One pass over the rows: the columns folded as they are, each one's largest magnitude found
  // on its way through the tile.
  std::vector<double> top(k, 0.0);
  bool finite = true;
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    gather_tile(x, f, rows, stride, columns, rf, nullptr, scratch, route, top.data(), finite);
    // The next tile's rows on their way to the second-level cache while this one is folded
    // (measured on an Intel Xeon with AVX-512: the QR of 10^6 rows by 20 columns 5% faster).
    scratch.ahead = Ahead{};
    if (f + kTileRows < n) {
      const std::size_t next = std::min<std::size_t>(kTileRows, n - f - kTileRows);
      const std::size_t bytes = next * stride * sizeof(double);
      if (bytes <= kPrefetchBytes) {
        scratch.ahead.at = reinterpret_cast<const char*>(x.data() + (f + kTileRows) * stride);
        scratch.ahead.end = scratch.ahead.at + bytes;
      }
    }
    fold_tile(out.r, rows, scratch, route);
  }
  bool in_range = finite;
  for (std::size_t j = 0; j < k && in_range; ++j) {
    in_range = top[j] == 0.0 || std::abs(std::ilogb(top[j])) < kUnscaledExponent;
  }
  if (in_range) {
    for (std::size_t j = 0; j < k; ++j) {
      out.scale[j] = power_for(top[j]);
      out.r.col(static_cast<Eigen::Index>(j)) *= out.scale[j];
    }
    return out;
  }
  // Again on the scaled columns. With every value finite the first pass's maxima are exact;
  // otherwise each column's largest magnitude is read again, a row at a time as one array
  // operation (contiguous columns in place, others gathered first).
  if (finite) {
    for (std::size_t j = 0; j < k; ++j) out.scale[j] = power_for(top[j]);
  } else {
    Eigen::ArrayXd largest = Eigen::ArrayXd::Zero(ki);
    bool contiguous = true;
    for (std::size_t j = 1; j < k && contiguous; ++j) contiguous = columns[j] == columns[0] + j;
    Eigen::ArrayXd gathered(ki);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = x.data() + i * stride;
      if (rf != nullptr) {
        for (std::size_t j = 0; j < k; ++j) gathered[static_cast<Eigen::Index>(j)] = rf[i] * row[columns[j]];
        largest = largest.max(gathered.abs());
      } else if (contiguous) {
        largest = largest.max(Eigen::Map<const Eigen::ArrayXd>(row + columns[0], ki).abs());
      } else {
        for (std::size_t j = 0; j < k; ++j) gathered[static_cast<Eigen::Index>(j)] = row[columns[j]];
        largest = largest.max(gathered.abs());
      }
    }
    for (std::size_t j = 0; j < k; ++j) out.scale[j] = power_for(largest[static_cast<Eigen::Index>(j)]);
  }
  out.r.setZero();
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    gather_tile(x, f, rows, stride, columns, rf, out.scale.data(), scratch, route, nullptr, finite);
    fold_tile(out.r, rows, scratch, route);
  }
  return out;
}

}  // namespace veltra::linalg
