// The dense Cholesky factorisation that dominates the sparse LMM kernel's evaluations (the
// trailing block of a crossed tail), per route the processor has, at sizes around the one of
// the teaching-evaluation survey's dense tail (936) and lecturer block (about 1,140).
//
// Measured (pinned to one core of a loaded 8-core machine; GFLOP/s, and in brackets the share of
// the same route's BM_FmaPeak):
//   Intel Xeon with AVX-512, 2.6 GHz nominal, medians of six interleaved runs: ceilings 56.2
//     (4 lanes) and 105.7 (8 lanes); factor on the 4-lane route n = 520: 46.9 (83%), 560: 48.3
//     (86%), 675: 47.3 (84%), 936: 48.9 (87%), 1000: 49.3 (88%); on the 8-lane one 66.0 (62%),
//     68.0, 67.2, 72.1 and 71.6 (68%); rank update n = 520 and 936: 48.8 and 48.9 (87%), 69.6 and
//     69.4 (66%). The 4-lane block before its depth loop was unrolled and its software
//     prefetches dropped, in the same runs: 43.9, 45.9, 45.8, 46.7 and 47.0; rank update 46.3
//     and 46.5 (the 8-lane figures the same to within 2%).
//   AMD EPYC Zen 4 (the 4-lane block before that change): ceilings 65.9 and 131.4; factor n = 520:
//     60.2 (91%) and 104.5-112.8 (80-86%); n = 936: 63.3 (96%) and 120 (91%).
#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstdint>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "linalg/dense_llt.h"

namespace {

using veltra::linalg::DenseLlt;

// False (and the benchmark marked skipped) when this processor lacks the route.
bool route_available(benchmark::State& state, DenseLlt::Route route) {
  if (DenseLlt::available(route)) return true;
  state.SkipWithError("route not available on this processor");
  return false;
}

// Counter: GFLOP/s at n^3/3 flops per factorisation plus n^2 per extra row (the solve).
void BM_DenseLlt(benchmark::State& state) {
  const auto n = static_cast<Eigen::Index>(state.range(0));
  const auto e = static_cast<Eigen::Index>(state.range(1));
  const auto route = static_cast<DenseLlt::Route>(state.range(2));
  if (!route_available(state, route)) return;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  Eigen::MatrixXd g(n, n);
  for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
  Eigen::MatrixXd a(n + e, n);
  a.topRows(n) = g * g.transpose() / static_cast<double>(n) + Eigen::MatrixXd::Identity(n, n);
  for (Eigen::Index i = 0; i < e; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) a(n + i, j) = z(rng);
  }
  Eigen::MatrixXd work = a;
  DenseLlt llt;
  llt.reserve(static_cast<std::size_t>(n + e));
  const auto un = static_cast<std::size_t>(n);
  const auto rows = static_cast<std::size_t>(n + e);
  for (auto _ : state) {
    state.PauseTiming();
    work = a;
    state.ResumeTiming();
    const bool ok = llt.factor_rows(work.data(), un, rows, rows, route);
    benchmark::DoNotOptimize(ok);
  }
  const double nd = static_cast<double>(n);
  const double flops = nd * nd * nd / 3.0 + nd * nd * static_cast<double>(e);
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
// The teaching-evaluation survey's dense tail (936 columns, 3 right-hand sides riding along),
// the lecturer block (1,142), a crossed design's 520 levels, and sizes from 256 to 2,000 for the
// trend.
BENCHMARK(BM_DenseLlt)
    ->ArgsProduct({{256, 560, 675, 1000, 2000}, {0}, {0, 1, 2}})
    ->ArgsProduct({{520, 936, 1142}, {0, 3}, {0, 1, 2}})
    ->ArgNames({"n", "extra", "route"})
    ->Unit(benchmark::kMillisecond);

// The trailing update alone, C -= P P' with a rank-64 P (half a panel of the factorisation, and
// the heavy-column group of the sparse tail): near the kernel's own speed when C stays in cache (n = 128), and what
// streaming a large C costs on top (n = 520, 936, 1142). Counter: GFLOP/s at n^2 k flops (the lower
// triangle).
void BM_RankUpdate(benchmark::State& state) {
  const auto n = static_cast<Eigen::Index>(state.range(0));
  const auto route = static_cast<DenseLlt::Route>(state.range(1));
  if (!route_available(state, route)) return;
  constexpr Eigen::Index k = 64;
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(n, n);
  Eigen::MatrixXd p = Eigen::MatrixXd::Constant(n, k, 1e-3);
  DenseLlt llt;
  llt.reserve(static_cast<std::size_t>(n));
  for (auto _ : state) {
    llt.rank_update(c.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                    static_cast<std::size_t>(n), p.data(), k, static_cast<std::size_t>(n), route);
    benchmark::DoNotOptimize(c.data());
  }
  const double flops = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k);
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RankUpdate)->ArgsProduct({{128, 520, 936, 1142}, {1, 2}})->ArgNames({"n", "route"});

#if defined(__x86_64__)
// The core's own ceiling for the kernels above: a loop of independent fused multiply-adds on
// registers only, 8-lane and 4-lane. Enough accumulators to cover latency times ports on current
// cores, and no more than fit in registers: 24 of the 32 AVX-512 registers, 12 of the 16 AVX2
// ones (24 there would spill, and the loop would time the stack's loads and stores).
// Counter: GFLOP/s at 2 flops per lane and instruction.
#define VELTRA_FMA_ACC(FMA, V, N)                                                     \
  V acc[N];                                                                           \
  _Pragma("GCC unroll 24") for (int i = 0; i < N; ++i) acc[i] = y * (1.0 + i);      \
  for (std::int64_t r = 0; r < reps; ++r) {                                           \
    _Pragma("GCC unroll 24") for (int i = 0; i < N; ++i) acc[i] = FMA(x, y, acc[i]); \
  }                                                                                   \
  V s = acc[0];                                                                       \
  for (int i = 1; i < N; ++i) s = s + acc[i];

constexpr int kAccWide = 24;
constexpr int kAccFused = 12;

__attribute__((target("avx512f"))) double fma_loop_wide(std::int64_t reps, double seed) {
  const __m512d x = _mm512_set1_pd(0.999999), y = _mm512_set1_pd(seed * 1e-9);
  VELTRA_FMA_ACC(_mm512_fmadd_pd, __m512d, kAccWide)
  return _mm512_reduce_add_pd(s);
}

__attribute__((target("avx2,fma"))) double fma_loop_fused(std::int64_t reps, double seed) {
  const __m256d x = _mm256_set1_pd(0.999999), y = _mm256_set1_pd(seed * 1e-9);
  VELTRA_FMA_ACC(_mm256_fmadd_pd, __m256d, kAccFused)
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#undef VELTRA_FMA_ACC

void BM_FmaPeak(benchmark::State& state) {
  const bool wide = state.range(0) == 8;
  if (!DenseLlt::available(wide ? DenseLlt::Route::Wide : DenseLlt::Route::Fused)) {
    state.SkipWithError("route not available on this processor");
    return;
  }
  constexpr std::int64_t kReps = 1 << 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wide ? fma_loop_wide(kReps, 1.0) : fma_loop_fused(kReps, 1.0));
  }
  const double flops = 2.0 * static_cast<double>(state.range(0)) *
                       static_cast<double>(wide ? kAccWide : kAccFused) * static_cast<double>(kReps);
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FmaPeak)->Arg(4)->Arg(8)->ArgName("lanes");
#endif

}  // namespace
