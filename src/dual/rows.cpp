// The dual-number row kernels of the dense factor and inverse (declared in dual.h).
//
// Vector route (AVX2): a Dual<N> is N + 1 consecutive doubles, read in 4-, 2- and 1-lane chunks
// that cover it exactly. The product x y of the rules in dual_impl.h is value x.v y.v and parts
// x.v y.g + y.v x.g; here t = x.v * Y (all lanes), and the derivative lanes add y.v * X, so every
// lane rounds as the scalar rule does (no fused multiply-add: the engine is built with
// -ffp-contract=off). The numbers of a row are taken in order, one accumulator per lane, so the
// sums are those of the scalar loops bit for bit. Measured on an 8-core Xeon with AVX-512 (one
// core, shared machine): a 450 x 450 Dual<5> factor 23-25 ms against 35 ms by the scalar loops,
// and U = L^-T of it 26 ms against 37 ms (their rows are read from the second-level cache,
// which bounds both routes).
#include "dual/dual.h"

#include <atomic>
#include <cstring>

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
// load of the next number), lane 0 of the first chunk being the value. GCC's vector types,
// compiled for AVX2 in the functions below.
using V4 = double __attribute__((vector_size(32)));
using V2 = double __attribute__((vector_size(16)));
#define VELTRA_ROWS_TARGET __attribute__((target("avx2")))
#define VELTRA_ROWS_STEP __attribute__((target("avx2"), always_inline)) inline

template <class V>
VELTRA_ROWS_STEP V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
template <class V>
VELTRA_ROWS_STEP void store(double* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

// The product's parts over one chunk at offset O of the number: t = x.v * Y, the derivative
// lanes plus y.v * X (lane 0 of chunk 0 keeps t, the value x.v y.v).
template <class V, int O>
VELTRA_ROWS_STEP V product(double xs, double ys, const double* xc, const double* yc) {
  const V t = xs * load<V>(yc + O);
  V full = t + ys * load<V>(xc + O);
  if constexpr (O == 0) full[0] = t[0];
  return full;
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

// s (+ or -)= x y over the parts, chunk by chunk; one accumulator per chunk.
template <int N, bool Subtract>
VELTRA_ROWS_TARGET Dual<N> dot_vec(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n) {
  using C = Chunks<N>;
  static_assert(sizeof(Dual<N>) == sizeof(double) * (N + 1), "Dual<N> is N + 1 packed doubles");
  double* sp = &s.val;
  const double* xp = &x[0].val;
  const double* yp = &y[0].val;
  V4 a0{}, a1{}, a2{};
  V2 b{};
  if constexpr (C::kFours > 0) a0 = load<V4>(sp);
  if constexpr (C::kFours > 1) a1 = load<V4>(sp + 4);
  if constexpr (C::kFours > 2) a2 = load<V4>(sp + 8);
  if constexpr (C::kTwo) b = load<V2>(sp + C::kTwoAt);
  double one = C::kOne ? sp[C::kOneAt] : 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double* xc = xp + c * C::kParts;
    const double* yc = yp + c * C::kParts;
    const double xs = xc[0], ys = yc[0];
    if constexpr (Subtract) {
      if constexpr (C::kFours > 0) a0 = a0 - product<V4, 0>(xs, ys, xc, yc);
      if constexpr (C::kFours > 1) a1 = a1 - product<V4, 4>(xs, ys, xc, yc);
      if constexpr (C::kFours > 2) a2 = a2 - product<V4, 8>(xs, ys, xc, yc);
      if constexpr (C::kTwo) b = b - product<V2, C::kTwoAt>(xs, ys, xc, yc);
      // The last part is a derivative part (N + 1 >= 2): x.v y.g + y.v x.g.
      if constexpr (C::kOne) one = one - (xs * yc[C::kOneAt] + ys * xc[C::kOneAt]);
    } else {
      if constexpr (C::kFours > 0) a0 = a0 + product<V4, 0>(xs, ys, xc, yc);
      if constexpr (C::kFours > 1) a1 = a1 + product<V4, 4>(xs, ys, xc, yc);
      if constexpr (C::kFours > 2) a2 = a2 + product<V4, 8>(xs, ys, xc, yc);
      if constexpr (C::kTwo) b = b + product<V2, C::kTwoAt>(xs, ys, xc, yc);
      if constexpr (C::kOne) one = one + (xs * yc[C::kOneAt] + ys * xc[C::kOneAt]);
    }
  }
  if constexpr (C::kFours > 0) store(sp, a0);
  if constexpr (C::kFours > 1) store(sp + 4, a1);
  if constexpr (C::kFours > 2) store(sp + 8, a2);
  if constexpr (C::kTwo) store(sp + C::kTwoAt, b);
  if constexpr (C::kOne) sp[C::kOneAt] = one;
  return s;
}

// One sum's accumulators, chunk by chunk.
struct Acc {
  V4 a0, a1, a2;
  V2 b;
  double one;
};

template <int N>
VELTRA_ROWS_STEP Acc acc_load(const Dual<N>& s) {
  using C = Chunks<N>;
  const double* sp = &s.val;
  Acc a{V4{}, V4{}, V4{}, V2{}, 0.0};
  if constexpr (C::kFours > 0) a.a0 = load<V4>(sp);
  if constexpr (C::kFours > 1) a.a1 = load<V4>(sp + 4);
  if constexpr (C::kFours > 2) a.a2 = load<V4>(sp + 8);
  if constexpr (C::kTwo) a.b = load<V2>(sp + C::kTwoAt);
  if constexpr (C::kOne) a.one = sp[C::kOneAt];
  return a;
}

template <int N>
VELTRA_ROWS_STEP void acc_store(Dual<N>& s, const Acc& a) {
  using C = Chunks<N>;
  double* sp = &s.val;
  if constexpr (C::kFours > 0) store(sp, a.a0);
  if constexpr (C::kFours > 1) store(sp + 4, a.a1);
  if constexpr (C::kFours > 2) store(sp + 8, a.a2);
  if constexpr (C::kTwo) store(sp + C::kTwoAt, a.b);
  if constexpr (C::kOne) sp[C::kOneAt] = a.one;
}

// a -= x y for the numbers at xc, yc.
template <int N>
VELTRA_ROWS_STEP void acc_sub(Acc& a, const double* xc, const double* yc) {
  using C = Chunks<N>;
  const double xs = xc[0], ys = yc[0];
  if constexpr (C::kFours > 0) a.a0 = a.a0 - product<V4, 0>(xs, ys, xc, yc);
  if constexpr (C::kFours > 1) a.a1 = a.a1 - product<V4, 4>(xs, ys, xc, yc);
  if constexpr (C::kFours > 2) a.a2 = a.a2 - product<V4, 8>(xs, ys, xc, yc);
  if constexpr (C::kTwo) a.b = a.b - product<V2, C::kTwoAt>(xs, ys, xc, yc);
  if constexpr (C::kOne) a.one = a.one - (xs * yc[C::kOneAt] + ys * xc[C::kOneAt]);
}

// s[j] -= x y_j over the rows y_j = y + j ld, j < 4: four sums in step, each in its own order.
template <int N>
VELTRA_ROWS_TARGET void dots4_vec(Dual<N>* s, const Dual<N>* x, const Dual<N>* y, std::size_t ld,
                                  std::size_t n) {
  constexpr std::size_t P = Chunks<N>::kParts;
  const double* xp = &x[0].val;
  const double* y0 = &y[0].val;
  const double* y1 = &y[ld].val;
  const double* y2 = &y[2 * ld].val;
  const double* y3 = &y[3 * ld].val;
  Acc s0 = acc_load<N>(s[0]), s1 = acc_load<N>(s[1]), s2 = acc_load<N>(s[2]), s3 = acc_load<N>(s[3]);
  for (std::size_t c = 0; c < n; ++c) {
    const double* xc = xp + c * P;
    acc_sub<N>(s0, xc, y0 + c * P);
    acc_sub<N>(s1, xc, y1 + c * P);
    acc_sub<N>(s2, xc, y2 + c * P);
    acc_sub<N>(s3, xc, y3 + c * P);
  }
  acc_store<N>(s[0], s0);
  acc_store<N>(s[1], s1);
  acc_store<N>(s[2], s2);
  acc_store<N>(s[3], s3);
}

// y[c] += a x[c]: t = a.v * X, derivative lanes plus x.v * A (the rule with a as the left factor).
template <int N>
VELTRA_ROWS_TARGET void axpy_vec(Dual<N>* y, const Dual<N>& a, const Dual<N>* x, std::size_t n) {
  using C = Chunks<N>;
  double* yp = &y[0].val;
  const double* xp = &x[0].val;
  const double* ap = &a.val;
  const double as = ap[0];
  for (std::size_t c = 0; c < n; ++c) {
    const double* xc = xp + c * C::kParts;
    double* yc = yp + c * C::kParts;
    const double xs = xc[0];
    if constexpr (C::kFours > 0) store(yc, load<V4>(yc) + product<V4, 0>(as, xs, ap, xc));
    if constexpr (C::kFours > 1) store(yc + 4, load<V4>(yc + 4) + product<V4, 4>(as, xs, ap, xc));
    if constexpr (C::kFours > 2) store(yc + 8, load<V4>(yc + 8) + product<V4, 8>(as, xs, ap, xc));
    if constexpr (C::kTwo) {
      store(yc + C::kTwoAt, load<V2>(yc + C::kTwoAt) + product<V2, C::kTwoAt>(as, xs, ap, xc));
    }
    if constexpr (C::kOne) yc[C::kOneAt] += as * xc[C::kOneAt] + xs * ap[C::kOneAt];
  }
}

#endif

}  // namespace

bool wide_rows_active() {
  return wide_available() && !scalar_forced.load(std::memory_order_relaxed);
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

template <int N>
void row_dots_sub4(Dual<N>* s, const Dual<N>* x, const Dual<N>* y, std::size_t ld, std::size_t n) {
#if defined(__x86_64__)
  if (n > 0 && wide_rows_active()) {
    dots4_vec<N>(s, x, y, ld, n);
    return;
  }
#endif
  Dual<N> s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  for (std::size_t c = 0; c < n; ++c) {
    const Dual<N> xc = x[c];
    s0 = s0 - xc * y[c];
    s1 = s1 - xc * y[ld + c];
    s2 = s2 - xc * y[2 * ld + c];
    s3 = s3 - xc * y[3 * ld + c];
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

#define VELTRA_DUAL_ROWS(N)                                                                   \
  template Dual<N> row_dot_sub<N>(Dual<N>, const Dual<N>*, const Dual<N>*, std::size_t);     \
  template Dual<N> row_dot_add<N>(Dual<N>, const Dual<N>*, const Dual<N>*, std::size_t);     \
  template void row_axpy<N>(Dual<N>*, const Dual<N>&, const Dual<N>*, std::size_t);          \
  template void row_dots_sub4<N>(Dual<N>*, const Dual<N>*, const Dual<N>*, std::size_t, std::size_t);
VELTRA_DUAL_WIDTHS(VELTRA_DUAL_ROWS)
#undef VELTRA_DUAL_ROWS

}  // namespace veltra::dual
