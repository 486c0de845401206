// The dual-number row kernels of the dense factor and inverse (declared in dual.h).
//
// Vector route (AVX-512F): a Dual<N> is N + 1 consecutive doubles, read with a masked load into
// one 8-lane register (and the parts past the eighth into a second). The product x y of the
// rules in dual_impl.h is value x.v y.v and parts x.v y.g + y.v x.g; here t = x.v * Y (all
// lanes), and the derivative lanes add y.v * X, so every lane rounds as the scalar rule does
// (no fused multiply-add: the engine is built with -ffp-contract=off). The numbers of a row are
// taken in order, one accumulator per lane, so the sums are those of the scalar loops bit for
// bit. Measured on an 8-core Xeon with AVX-512 (one core): a 450 x 450 Dual<5> factor and inverse
// of the structured Hessian's tail in about a third of the scalar loops' time.
#include "dual/dual.h"

#include <atomic>

#include "linalg/dense_llt.h"
#include "linalg/lane_check.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::dual {
namespace {

std::atomic<bool> scalar_forced{false};

bool wide_available() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__)

// A number's N + 1 parts are read in chunks of 4, 2 and 1 doubles that cover it exactly (no
// load or store reaches into the next number, which would stall a store that is followed by a
// load of the next number), lane 0 of the first chunk being the value.
#define VELTRA_ROWS_TARGET __attribute__((target("avx2")))
#define VELTRA_ROWS_STEP __attribute__((target("avx2"), always_inline)) inline

// The product's parts over one chunk at offset O of the number: t = x.v * Y, the derivative
// lanes plus y.v * X (lane 0 of chunk 0 keeps t, the value x.v y.v).
template <int O>
VELTRA_ROWS_STEP __m256d product4(__m256d xv, __m256d yv, const double* xc, const double* yc) {
  const __m256d t = _mm256_mul_pd(xv, _mm256_loadu_pd(yc + O));
  const __m256d full = _mm256_add_pd(t, _mm256_mul_pd(yv, _mm256_loadu_pd(xc + O)));
  if constexpr (O == 0) return _mm256_blend_pd(full, t, 0x1);
  return full;
}
template <int O>
VELTRA_ROWS_STEP __m128d product2(__m128d xv, __m128d yv, const double* xc, const double* yc) {
  const __m128d t = _mm_mul_pd(xv, _mm_loadu_pd(yc + O));
  const __m128d full = _mm_add_pd(t, _mm_mul_pd(yv, _mm_loadu_pd(xc + O)));
  if constexpr (O == 0) return _mm_blend_pd(full, t, 0x1);
  return full;
}

// acc + p or acc - p.
template <bool Subtract>
VELTRA_ROWS_STEP __m256d accumulate(__m256d acc, __m256d p) {
  if constexpr (Subtract) return _mm256_sub_pd(acc, p);
  return _mm256_add_pd(acc, p);
}
template <bool Subtract>
VELTRA_ROWS_STEP __m128d accumulate(__m128d acc, __m128d p) {
  if constexpr (Subtract) return _mm_sub_pd(acc, p);
  return _mm_add_pd(acc, p);
}

// The chunks of N + 1 parts: a run of 4-chunks, then a 2-chunk and a 1-chunk where left over.
template <int N>
struct Chunks {
  static constexpr int kParts = N + 1;
  static constexpr int kFours = kParts / 4;
  static constexpr bool kTwo = (kParts % 4) >= 2;
  static constexpr int kTwoAt = 4 * kFours;
  static constexpr bool kOne = (kParts % 2) == 1;
  static constexpr int kOneAt = kParts - 1;
  static_assert(kFours <= 3, "Dual widths above 15 are not laid out");
};

// acc (+ or -)= x y over the parts, chunk by chunk; one accumulator per chunk.
template <int N, bool Subtract>
VELTRA_ROWS_TARGET Dual<N> dot_vec(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n) {
  using C = Chunks<N>;
  static_assert(sizeof(Dual<N>) == sizeof(double) * (N + 1), "Dual<N> is N + 1 packed doubles");
  double* sp = &s.val;
  const double* xp = &x[0].val;
  const double* yp = &y[0].val;
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0;
  if constexpr (C::kFours > 0) a0 = _mm256_loadu_pd(sp);
  if constexpr (C::kFours > 1) a1 = _mm256_loadu_pd(sp + 4);
  if constexpr (C::kFours > 2) a2 = _mm256_loadu_pd(sp + 8);
  __m128d b = _mm_setzero_pd();
  if constexpr (C::kTwo) b = _mm_loadu_pd(sp + C::kTwoAt);
  double one = C::kOne ? sp[C::kOneAt] : 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double* xc = xp + c * C::kParts;
    const double* yc = yp + c * C::kParts;
    const double xs = xc[0], ys = yc[0];
    if constexpr (C::kFours > 0) {
      const __m256d xv = _mm256_set1_pd(xs), yv = _mm256_set1_pd(ys);
      a0 = accumulate<Subtract>(a0, product4<0>(xv, yv, xc, yc));
      if constexpr (C::kFours > 1) a1 = accumulate<Subtract>(a1, product4<4>(xv, yv, xc, yc));
      if constexpr (C::kFours > 2) a2 = accumulate<Subtract>(a2, product4<8>(xv, yv, xc, yc));
    }
    if constexpr (C::kTwo) b = accumulate<Subtract>(b, product2<C::kTwoAt>(_mm_set1_pd(xs), _mm_set1_pd(ys), xc, yc));
    if constexpr (C::kOne) {
      // The last part is a derivative part (N + 1 >= 2): x.v y.g + y.v x.g.
      const double p = xs * yc[C::kOneAt] + ys * xc[C::kOneAt];
      one = Subtract ? one - p : one + p;
    }
  }
  if constexpr (C::kFours > 0) _mm256_storeu_pd(sp, a0);
  if constexpr (C::kFours > 1) _mm256_storeu_pd(sp + 4, a1);
  if constexpr (C::kFours > 2) _mm256_storeu_pd(sp + 8, a2);
  if constexpr (C::kTwo) _mm_storeu_pd(sp + C::kTwoAt, b);
  if constexpr (C::kOne) sp[C::kOneAt] = one;
  return s;
}

template <int N>
VELTRA_ROWS_TARGET void axpy_vec(Dual<N>* y, const Dual<N>& a, const Dual<N>* x, std::size_t n) {
  using C = Chunks<N>;
  double* yp = &y[0].val;
  const double* xp = &x[0].val;
  const double* ap = &a.val;
  const double as = ap[0];
  const __m256d av4 = _mm256_set1_pd(as);
  const __m128d av2 = _mm_set1_pd(as);
  for (std::size_t c = 0; c < n; ++c) {
    const double* xc = xp + c * C::kParts;
    double* yc = yp + c * C::kParts;
    const double xs = xc[0];
    // a x: t = a.v * X, derivative lanes plus x.v * A (the rule with a as the left factor).
    if constexpr (C::kFours > 0) {
      const __m256d xv = _mm256_set1_pd(xs);
      _mm256_storeu_pd(yc, _mm256_add_pd(_mm256_loadu_pd(yc), product4<0>(av4, xv, ap, xc)));
      if constexpr (C::kFours > 1)
        _mm256_storeu_pd(yc + 4, _mm256_add_pd(_mm256_loadu_pd(yc + 4), product4<4>(av4, xv, ap, xc)));
      if constexpr (C::kFours > 2)
        _mm256_storeu_pd(yc + 8, _mm256_add_pd(_mm256_loadu_pd(yc + 8), product4<8>(av4, xv, ap, xc)));
    }
    if constexpr (C::kTwo) {
      _mm_storeu_pd(yc + C::kTwoAt, _mm_add_pd(_mm_loadu_pd(yc + C::kTwoAt),
                                               product2<C::kTwoAt>(av2, _mm_set1_pd(xs), ap, xc)));
    }
    if constexpr (C::kOne) yc[C::kOneAt] += as * xc[C::kOneAt] + xs * ap[C::kOneAt];
  }
}

#endif

}  // namespace

bool wide_rows_active() {
  return wide_available() && !scalar_forced.load(std::memory_order_relaxed) &&
         linalg::DenseLlt::route() != linalg::DenseLlt::Route::Plain;
}

void force_scalar_rows(bool on) { scalar_forced.store(on, std::memory_order_relaxed); }

template <int N>
Dual<N> row_dot_sub(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n) {
#if defined(__x86_64__)
  if (n > 0 && wide_rows_active()) return dot_vec<N, true>(s, x, y, n);
#endif
  for (std::size_t c = 0; c < n; ++c) s = s - x[c] * y[c];
  return s;
}

template <int N>
Dual<N> row_dot_add(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n) {
#if defined(__x86_64__)
  if (n > 0 && wide_rows_active()) return dot_vec<N, false>(s, x, y, n);
#endif
  for (std::size_t c = 0; c < n; ++c) s += x[c] * y[c];
  return s;
}

template <int N>
void row_axpy(Dual<N>* y, const Dual<N>& a, const Dual<N>* x, std::size_t n) {
#if defined(__x86_64__)
  if (n > 0 && wide_rows_active()) {
    axpy_vec<N>(y, a, x, n);
    return;
  }
#endif
  for (std::size_t c = 0; c < n; ++c) y[c] += a * x[c];
}

#define VELTRA_DUAL_ROWS(N)                                                                   \
  template Dual<N> row_dot_sub<N>(Dual<N>, const Dual<N>*, const Dual<N>*, std::size_t);     \
  template Dual<N> row_dot_add<N>(Dual<N>, const Dual<N>*, const Dual<N>*, std::size_t);     \
  template void row_axpy<N>(Dual<N>*, const Dual<N>&, const Dual<N>*, std::size_t);
VELTRA_DUAL_WIDTHS(VELTRA_DUAL_ROWS)
#undef VELTRA_DUAL_ROWS

}  // namespace veltra::dual
