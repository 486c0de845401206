// Cost of the dual-number rules against the same rules hand-written over plain double arrays of
// the same layout (value, N first derivatives, then M = N(N+1)/2 packed second derivatives).
//
//   BM_HyperProduct / BM_HyperQuotient / BM_HyperChain2 <N>: HyperDual<N> x * y, x / y and
//       chain2(x, f, f1, f2);
//   BM_DualProduct <N>: Dual<N> x * y.
// Each comes as .../type (the dual type) and .../loop (the hand-written loop). One iteration
// runs the operation over 64 operand pairs stored back to back; per_op is the time of one
// operation. allocs counts heap allocations over the whole timed loop and must be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dual/dual.h"
#include "../tests/cpp/common/counting_allocator.h"

namespace {

using veltra::dual::Dual;
using veltra::dual::HyperDual;

constexpr int kPairs = 64;

// ---- The hand-written rules over raw arrays ----
//
// Written as a careful programmer would: restrict-qualified pointers and the same complete
// unrolling the dual types use, so the comparison measures what the types themselves cost.

template <int N>
void loop_hyper_product(const double* __restrict x, const double* __restrict y, double* __restrict q) {
  const double* xg = x + 1;
  const double* yg = y + 1;
  const double* xh = x + 1 + N;
  const double* yh = y + 1 + N;
  q[0] = x[0] * y[0];
  #pragma GCC unroll 128
  for (int i = 0; i < N; ++i) q[1 + i] = x[0] * yg[i] + y[0] * xg[i];
  int k = 0;
  #pragma GCC unroll 128
  for (int j = 0; j < N; ++j) {
    #pragma GCC unroll 128
    for (int i = 0; i <= j; ++i, ++k) {
      q[1 + N + k] = xh[k] * y[0] + (xg[i] * yg[j] + (xg[j] * yg[i] + x[0] * yh[k]));
    }
  }
}

template <int N>
void loop_hyper_quotient(const double* __restrict x, const double* __restrict y,
                         double* __restrict q) {
  const double* xg = x + 1;
  const double* yg = y + 1;
  const double* xh = x + 1 + N;
  const double* yh = y + 1 + N;
  double* qg = q + 1;
  const double v = x[0] / y[0];
  q[0] = v;
  #pragma GCC unroll 128
  for (int i = 0; i < N; ++i) qg[i] = (xg[i] - v * yg[i]) / y[0];
  int k = 0;
  #pragma GCC unroll 128
  for (int j = 0; j < N; ++j) {
    #pragma GCC unroll 128
    for (int i = 0; i <= j; ++i, ++k) {
      q[1 + N + k] = (xh[k] - v * yh[k] - qg[j] * yg[i] - yg[j] * qg[i]) / y[0];
    }
  }
}

template <int N>
void loop_hyper_chain2(const double* __restrict x, double f, double f1, double f2,
                       double* __restrict q) {
  const double* xg = x + 1;
  const double* xh = x + 1 + N;
  q[0] = f;
  #pragma GCC unroll 128
  for (int i = 0; i < N; ++i) q[1 + i] = f1 * xg[i];
  int k = 0;
  #pragma GCC unroll 128
  for (int j = 0; j < N; ++j) {
    #pragma GCC unroll 128
    for (int i = 0; i <= j; ++i, ++k) q[1 + N + k] = xg[i] * (f2 * xg[j]) + f1 * xh[k];
  }
}

template <int N>
void loop_dual_product(const double* __restrict x, const double* __restrict y, double* __restrict q) {
  q[0] = x[0] * y[0];
  #pragma GCC unroll 128
  for (int i = 0; i < N; ++i) q[1 + i] = x[0] * y[1 + i] + y[0] * x[1 + i];
}

// ---- Operands ----

// kPairs numbers of type T (or their raw layout) with values in [2, 4] and derivative parts in
// [-1, 1], so quotients stay finite.
template <class T>
std::vector<T> operands(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> v(kPairs);
  for (T& x : v) {
    x.val = 3.0 + u(rng);
    for (double& g : x.grad) g = u(rng);
    if constexpr (requires { x.hess; }) {
      for (double& h : x.hess) h = u(rng);
    }
  }
  return v;
}

template <class T>
const double* raw(const std::vector<T>& v) {
  static_assert(sizeof(T) % sizeof(double) == 0);
  return reinterpret_cast<const double*>(v.data());
}

template <class T>
double* raw(std::vector<T>& v) {
  return reinterpret_cast<double*>(v.data());
}

void finish(benchmark::State& state, std::uint64_t allocations) {
  state.counters["per_op"] =
      benchmark::Counter(kPairs, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
  state.counters["allocs"] = static_cast<double>(allocations);
}

enum class Form { type, loop };
enum class Op { product, quotient, chain2 };

template <class T, Op op, Form form>
void run(benchmark::State& state) {
  constexpr int N = T::width;
  constexpr std::size_t stride = sizeof(T) / sizeof(double);
  const std::vector<T> x = operands<T>(1), y = operands<T>(2);
  std::vector<T> q(kPairs);
  std::vector<double> f(kPairs), f1(kPairs), f2(kPairs);
  for (int k = 0; k < kPairs; ++k) {
    f[k] = 0.1 * k;
    f1[k] = 1.0 - 0.01 * k;
    f2[k] = 0.5 + 0.02 * k;
  }
  const std::uint64_t before = veltra::testing::allocation_count();
  for (auto _ : state) {
    for (int k = 0; k < kPairs; ++k) {
      if constexpr (form == Form::type) {
        if constexpr (op == Op::product) q[k] = x[k] * y[k];
        if constexpr (op == Op::quotient) q[k] = x[k] / y[k];
        if constexpr (op == Op::chain2) q[k] = veltra::dual::chain2(x[k], f[k], f1[k], f2[k]);
      } else {
        const double* xk = raw(x) + k * stride;
        const double* yk = raw(y) + k * stride;
        double* qk = raw(q) + k * stride;
        if constexpr (requires { T::packed; }) {
          if constexpr (op == Op::product) loop_hyper_product<N>(xk, yk, qk);
          if constexpr (op == Op::quotient) loop_hyper_quotient<N>(xk, yk, qk);
          if constexpr (op == Op::chain2) loop_hyper_chain2<N>(xk, f[k], f1[k], f2[k], qk);
        } else {
          loop_dual_product<N>(xk, yk, qk);
        }
      }
    }
    benchmark::DoNotOptimize(q.data());
    benchmark::ClobberMemory();
  }
  finish(state, veltra::testing::allocation_count() - before);
}

void BM_HyperProduct12_type(benchmark::State& s) { run<HyperDual<12>, Op::product, Form::type>(s); }
void BM_HyperProduct12_loop(benchmark::State& s) { run<HyperDual<12>, Op::product, Form::loop>(s); }
void BM_HyperQuotient12_type(benchmark::State& s) { run<HyperDual<12>, Op::quotient, Form::type>(s); }
void BM_HyperQuotient12_loop(benchmark::State& s) { run<HyperDual<12>, Op::quotient, Form::loop>(s); }
void BM_HyperChain2_12_type(benchmark::State& s) { run<HyperDual<12>, Op::chain2, Form::type>(s); }
void BM_HyperChain2_12_loop(benchmark::State& s) { run<HyperDual<12>, Op::chain2, Form::loop>(s); }
void BM_DualProduct12_type(benchmark::State& s) { run<Dual<12>, Op::product, Form::type>(s); }
void BM_DualProduct12_loop(benchmark::State& s) { run<Dual<12>, Op::product, Form::loop>(s); }
// The smallest hyper-dual width, for scale.
void BM_HyperProduct4_type(benchmark::State& s) { run<HyperDual<4>, Op::product, Form::type>(s); }
void BM_HyperProduct4_loop(benchmark::State& s) { run<HyperDual<4>, Op::product, Form::loop>(s); }

BENCHMARK(BM_HyperProduct12_type);
BENCHMARK(BM_HyperProduct12_loop);
BENCHMARK(BM_HyperQuotient12_type);
BENCHMARK(BM_HyperQuotient12_loop);
BENCHMARK(BM_HyperChain2_12_type);
BENCHMARK(BM_HyperChain2_12_loop);
BENCHMARK(BM_DualProduct12_type);
BENCHMARK(BM_DualProduct12_loop);
BENCHMARK(BM_HyperProduct4_type);
BENCHMARK(BM_HyperProduct4_loop);

}  // namespace
