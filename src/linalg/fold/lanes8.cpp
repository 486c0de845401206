/*
 * Applies Householder reflections to later columns of a tile, eight rows at a time, together with
 * the matching entries of one row of r. The array d carries state between calls: a reflection
 * reads from it the products of its own vector with the columns, and the same pass that updates a
 * column can leave there the product the following reflection needs. dots_wide fills d from
 * scratch, so a chain of reflections needs it only at the start, as long as nothing else changes
 * the columns in between. The kernels use AVX-512 instructions without testing for them, so the
 * route must be settled before any call.
 */
#include "linalg/fold/fold.h"

#include <cmath>

namespace veltra::linalg::fold {

#ifdef VELTRA_QR_FUSED

namespace {

// The eight lanes' sum, ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline double sum8(__m512d a) {
  // The aligned store needs the 64-byte alignment. The additions are written out because their
  // order fixes the rounding, and each kernel here ends its sums this way.
  alignas(64) double l[8];
  _mm512_store_pd(l, a);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

}  // namespace

// d_k = v'c_k for the `count` columns from c, each summed over the tile's t rows in eight lanes
// (one accumulator a column), the lanes as `sum8`, then the rows past the last eight in order.
__attribute__((target("avx512f,avx2,fma"))) void dots_wide(const double* v, const double* c,
                                                         std::size_t ld, std::size_t t,
                                                         std::size_t count, double* d) {
  // With t = 19, body is 16: two vector steps, then rows 16 to 18 one by one. With t below 8 only
  // the scalar loop runs, and t = 0 gives products of 0.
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
    // The lanes are summed before the leftover rows are added. The loop for single columns does
    // the same, so a column's product has the same bits whether or not it falls in a group of
    // four.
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
  // The last count % 4 columns, with the same operations per column as above.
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
    // d[k] must be v'c_k for the column as it stands now, and is read before the pass overwrites
    // it. For one tile row with v = 1, tau = 1, r_jk = 3 and c_k = 1: d = 1, w = 4, r_jk becomes
    // -1 and c_k becomes -3, and the squared length stays 10.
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
    // Without a following vector the pass only updates, and the continue leaves d[k] to d[k + 3]
    // at their old values, which no longer match the columns.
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
      // The updated values stay in registers for the products below, so each column is loaded once
      // for both jobs. next must lie outside the columns being updated, since it is read while
      // they are written.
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
      // c0[i] already holds its new value here; taking the product before the update would give
      // next'c_k of the old column.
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
    // With next null, dk is only a sum of zeros, so d[k] is kept. reflect_unscaled differs: it
    // writes d[k] in both cases.
    if (next != nullptr) d[k] = dk;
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
  // For t = 45, body is 40 and the mask is 31: one step of 32 rows, one of 8, then five masked
  // rows.
  const __mmask8 tail = tail_mask(t);
  for (std::size_t k = 0; k < count; ++k) {
    double* ck = c + k * ld;
    double* rk = rj + k * rstride;
    // f enters twice, here to turn u'c_k into v'c_k and in g to turn u into v, so u itself is
    // never rescaled. With u = 2, f = 0.5, tau = 1, r_jk = 3 and c_k = 1: d = 2, w = 4, g = 2, and
    // c_k becomes -3 as it would with v = 1.
    const double w = tau * (rk[0] + f * d[k]);
    rk[0] -= w;
    const __m512d g = _mm512_set1_pd(w * f);
    // Pointing nk at the column itself makes the same loop sum its squares.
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
      // These stores must come before the loads from nk: when nk is ck, those loads have to see
      // the updated entries, or d[k] would mix old and new values.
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
      // Masked-off lanes load as zero and are not stored, so the entries from row t on are neither
      // read nor changed and add nothing to the sum.
      const __m512d c0 = _mm512_fnmadd_pd(g, _mm512_maskz_loadu_pd(tail, u + body),
                                          _mm512_maskz_loadu_pd(tail, ck + body));
      _mm512_mask_storeu_pd(ck + body, tail, c0);
      // The tail goes to a1 while the single steps of eight go to a0; moving it would change the
      // rounding of d[k].
      a1 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(tail, nk + body), c0, a1);
    }
    d[k] = sum8(_mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)));
  }
}

#else

// These definitions satisfy the declarations in fold.h on other processors. They write nothing, so
// a call would leave the columns, r and d as they were.
void dots_wide(const double*, const double*, std::size_t, std::size_t, std::size_t, double*) {}
void reflect_ahead_wide(double, const double*, const double*, double*, std::size_t, std::size_t,
                        std::size_t, double*, std::size_t, double*) {}
void reflect_unscaled(double, double, const double*, const double*, double*, std::size_t,
                      std::size_t, std::size_t, double*, std::size_t, double*) {}

#endif

}  // namespace veltra::linalg::fold
