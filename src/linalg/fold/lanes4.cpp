#include "linalg/fold/fold.h"

#include <cmath>

namespace veltra::linalg::fold {

#ifdef VELTRA_QR_FUSED

namespace {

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

}  // namespace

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

// The 4-lane route's reflections (the 8-lane route finds its products ahead: dots_wide and
// reflect_ahead_wide).
void reflect(double tau, const double* v, double* c, std::size_t ld, std::size_t t,
             std::size_t count, double* rj, std::size_t rstride) {
  reflect_fused(tau, v, c, ld, t, count, rj, rstride);
}

#else

void reflect(double, const double*, double*, std::size_t, std::size_t, std::size_t, double*,
             std::size_t) {}
double square_sum(const double*, std::size_t) { return 0.0; }
void scale_by(double*, std::size_t, double) {}

#endif

}  // namespace veltra::linalg::fold
