#include "linalg/fold/fold.h"

namespace veltra::linalg::fold {

#ifdef VELTRA_QR_FUSED

// The kernels of the 8-lane route's blocked fold (`fold_tile_wide`) on blocks of kWideBlock
// columns: their 4 x 4 register blocks keep both FMA units busy.

namespace {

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

}  // namespace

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

#else

void block_dots(const double*, std::size_t, std::size_t, const double*, std::size_t, double*,
                std::size_t, Ahead&) {}
void block_update(const double*, std::size_t, std::size_t, const double*, std::size_t, double*,
                  std::size_t, Ahead&) {}

#endif

}  // namespace veltra::linalg::fold
