// The dense Cholesky factorisation that dominates the sparse LMM kernel's evaluations (the
// trailing block of a crossed tail), per route the processor has, at sizes around the one of
// the teaching-evaluation survey's lecturer block (about 1,140). Counter: GFLOP/s at n^3/3
// flops per factorisation.
#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <random>

#include "linalg/dense_llt.h"

namespace {

using veltra::linalg::DenseLlt;

// False (and the benchmark marked skipped) when this processor lacks the route.
bool route_available(benchmark::State& state, DenseLlt::Route route) {
  if (DenseLlt::available(route)) return true;
  state.SkipWithError("route not available on this processor");
  return false;
}

void BM_DenseLlt(benchmark::State& state) {
  const auto n = static_cast<Eigen::Index>(state.range(0));
  const auto route = static_cast<DenseLlt::Route>(state.range(1));
  if (!route_available(state, route)) return;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  Eigen::MatrixXd g(n, n);
  for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
  const Eigen::MatrixXd a = g * g.transpose() / static_cast<double>(n) + Eigen::MatrixXd::Identity(n, n);
  Eigen::MatrixXd work = a;
  DenseLlt llt;
  llt.reserve(static_cast<std::size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    work = a;
    state.ResumeTiming();
    const bool ok = llt.factor(work.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), route);
    benchmark::DoNotOptimize(ok);
  }
  const double flops = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) / 3.0;
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DenseLlt)
    ->ArgsProduct({{256, 1142, 2000}, {0, 1, 2}})
    ->ArgNames({"n", "route"})
    ->Unit(benchmark::kMillisecond);

// The trailing update alone, C -= P P' with a rank-64 P (one panel): near the kernel's own speed
// when C stays in cache (n = 128), and what streaming a large C costs on top (n = 1142).
// Counter: GFLOP/s at n^2 k flops (the lower triangle).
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
BENCHMARK(BM_RankUpdate)->ArgsProduct({{128, 1142}, {1, 2}})->ArgNames({"n", "route"});

}  // namespace
