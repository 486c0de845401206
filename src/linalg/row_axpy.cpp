#include "linalg/row_axpy.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra::linalg {
namespace {

// The scalar loop, the routes' reference.
__attribute__((noinline, aligned(64))) void axpy_scalar(double* y, double a, const double* x,
                                                        std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) y[c] += a * x[c];
}

#if defined(__x86_64__)

using V4 = double __attribute__((vector_size(32)));

template <class V>
__attribute__((target("avx2"), always_inline)) inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
template <class V>
__attribute__((target("avx2"), always_inline)) inline void store(double* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

// Four lanes (AVX2 without FMA, so that nothing can be fused): two vectors a step, then one,
// then the last up to three elements one at a time.
__attribute__((target("avx2"), aligned(64))) void axpy_lanes4(double* y, double a,
                                                             const double* x, std::size_t n) {
  const V4 av = {a, a, a, a};
  std::size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const V4 y0 = load<V4>(y + c) + av * load<V4>(x + c);
    const V4 y1 = load<V4>(y + c + 4) + av * load<V4>(x + c + 4);
    store(y + c, y0);
    store(y + c + 4, y1);
  }
  if (c + 4 <= n) {
    store(y + c, load<V4>(y + c) + av * load<V4>(x + c));
    c += 4;
  }
  for (; c < n; ++c) y[c] += a * x[c];
}

// Eight lanes (AVX-512F: its multiply and add intrinsics round each operation on its own): two
// vectors a step, then one, then four lanes, then the last up to three elements one at a time
// (a masked tail was no faster on the short rows of small inverses).
__attribute__((target("avx512f"), aligned(64))) void axpy_lanes8(double* y, double a,
                                                                const double* x, std::size_t n) {
  const __m512d av = _mm512_set1_pd(a);
  std::size_t c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m512d y0 =
        _mm512_add_pd(_mm512_loadu_pd(y + c), _mm512_mul_pd(av, _mm512_loadu_pd(x + c)));
    const __m512d y1 =
        _mm512_add_pd(_mm512_loadu_pd(y + c + 8), _mm512_mul_pd(av, _mm512_loadu_pd(x + c + 8)));
    _mm512_storeu_pd(y + c, y0);
    _mm512_storeu_pd(y + c + 8, y1);
  }
  if (c + 8 <= n) {
    const __m512d y0 =
        _mm512_add_pd(_mm512_loadu_pd(y + c), _mm512_mul_pd(av, _mm512_loadu_pd(x + c)));
    _mm512_storeu_pd(y + c, y0);
    c += 8;
  }
  if (c + 4 <= n) {
    const __m256d a4 = _mm256_set1_pd(a);
    const __m256d y0 =
        _mm256_add_pd(_mm256_loadu_pd(y + c), _mm256_mul_pd(a4, _mm256_loadu_pd(x + c)));
    _mm256_storeu_pd(y + c, y0);
    c += 4;
  }
  for (; c < n; ++c) y[c] += a * x[c];
}

bool has_lanes4() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool has_lanes8() { return has_lanes4() && __builtin_cpu_supports("avx512f"); }

#else

void axpy_lanes4(double* y, double a, const double* x, std::size_t n) { axpy_scalar(y, a, x, n); }
void axpy_lanes8(double* y, double a, const double* x, std::size_t n) { axpy_scalar(y, a, x, n); }
bool has_lanes4() { return false; }
bool has_lanes8() { return false; }

#endif

AxpyRoute widest() {
  static const AxpyRoute w = has_lanes8()   ? AxpyRoute::Lanes8
                             : has_lanes4() ? AxpyRoute::Lanes4
                                            : AxpyRoute::Scalar;
  return w;
}

// The route every call takes, -1 until the first call decides it: one relaxed load a call
// (the engine runs fits on several threads; a forced route is a test's, set between fits).
std::atomic<int> current{-1};

AxpyRoute settle() {
  const AxpyRoute r = widest();
  current.store(static_cast<int>(r), std::memory_order_relaxed);
  return r;
}

void run(AxpyRoute r, double* y, double a, const double* x, std::size_t n) {
  switch (r) {
    case AxpyRoute::Scalar: axpy_scalar(y, a, x, n); return;
    case AxpyRoute::Lanes4: axpy_lanes4(y, a, x, n); return;
    case AxpyRoute::Lanes8: axpy_lanes8(y, a, x, n); return;
  }
}

// The first call of the process, out of the way of the others.
__attribute__((noinline, cold)) void first_axpy(double* y, double a, const double* x,
                                                std::size_t n) {
  run(settle(), y, a, x, n);
}

}  // namespace

bool axpy_route_available(AxpyRoute r) {
  static const bool lanes4 = has_lanes4();
  static const bool lanes8 = has_lanes8();
  switch (r) {
    case AxpyRoute::Scalar: return true;
    case AxpyRoute::Lanes4: return lanes4;
    case AxpyRoute::Lanes8: return lanes8;
  }
  return false;
}

AxpyRoute axpy_route() {
  const int r = current.load(std::memory_order_relaxed);
  return r < 0 ? settle() : static_cast<AxpyRoute>(r);
}

void force_axpy_route(std::optional<AxpyRoute> r) {
  const AxpyRoute to = r && axpy_route_available(*r) ? *r : widest();
  current.store(static_cast<int>(to), std::memory_order_relaxed);
}

void row_axpy_on(AxpyRoute r, double* y, double a, const double* x, std::size_t n) {
  run(axpy_route_available(r) ? r : widest(), y, a, x, n);
}

// Rows shorter than this take the scalar loop on every route (the same numbers): below a vector
// step the call and the kernel's branches cost more than they save. Measured on an 8-core Xeon
// with AVX-512 (one core, shared machine), U = L^-T of m x m: m = 9-12 took 10-20% longer on the
// vector routes without this, m >= 30 20-80% less time with them.
constexpr std::size_t kShortRow = 8;

// One load and a jump to the kernel a call: the route is read from `current`, the widest first.
void row_axpy(double* y, const double& a, const double* x, std::size_t n) {
  if (n < kShortRow) {
    for (std::size_t c = 0; c < n; ++c) y[c] += a * x[c];
    return;
  }
  const int r = current.load(std::memory_order_relaxed);
  if (r == static_cast<int>(AxpyRoute::Lanes8)) return axpy_lanes8(y, a, x, n);
  if (r == static_cast<int>(AxpyRoute::Lanes4)) return axpy_lanes4(y, a, x, n);
  if (r == static_cast<int>(AxpyRoute::Scalar)) return axpy_scalar(y, a, x, n);
  first_axpy(y, a, x, n);
}

}  // namespace veltra::linalg
