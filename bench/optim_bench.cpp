// Optimizer overhead per evaluation: BOBYQA and the projected BFGS search on objectives that
// cost next to nothing, so the time is the optimizer's own work (model updates, steps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "optim/bfgs.h"
#include "optim/optim.h"

namespace {

using namespace veltra::optim;

// A shifted, mildly coupled quadratic: cheap, smooth, with its minimum inside the box.
double cheap(std::span<const double> x) {
  // The minimum is 0 at x[i] = 0.1 * i, where every e vanishes. With n = 20 the last coordinate
  // sits at 1.9, just below the upper bound of 2.0 that both benchmarks use, so a larger n would
  // push the minimum out of the box.
  double s = 0.0, prev = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = x[i] - 0.1 * static_cast<double>(i);
    s += static_cast<double>(i + 1) * e * e + 0.5 * e * prev;
    prev = e;
  }
  return s;
}

void BM_BobyqaPerEvaluation(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool full = state.range(1) != 0;
  bobyqa::Config c;
  // The full count equals the number of coefficients of a quadratic in n variables. For n = 3 that
  // is 10 points against 7 for the smaller set, for n = 20 it is 231 against 41, and for n = 1
  // both give 3.
  c.npt = full ? (n + 1) * (n + 2) / 2 : 2 * n + 1;
  c.rhobeg = 0.5;
  c.rhoend = 1e-8;
  c.maxfun = 1000 * n;
  // Built once and reused by every run, so construction stays out of the timing.
  auto solver = bobyqa::Solver::build(n, c);
  const std::vector<double> lower(n, -2.0), upper(n, 2.0);
  std::vector<double> x(n);
  ValueFn fn([](std::span<const double> v, double) { return cheap(v); });
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    // Each run starts from the same point, whatever the previous run left in x.
    std::fill(x.begin(), x.end(), 1.0);
    const bobyqa::Result r = bobyqa_minimize(*solver, fn, x, lower, upper);
    evaluations += r.evaluations;
    benchmark::DoNotOptimize(r.f);
  }
  state.counters["npt"] = static_cast<double>(c.npt);
  state.counters["evals_per_run"] =
      static_cast<double>(evaluations) / static_cast<double>(state.iterations());
  // Rate with invert yields elapsed time divided by evaluations: 2000 evaluations in 1 ms show as
  // 500 ns.
  state.counters["time_per_eval"] = benchmark::Counter(
      static_cast<double>(evaluations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BobyqaPerEvaluation)
    ->ArgsProduct({{1, 2, 3, 6, 10, 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_BfgsPerIteration(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  bfgs::BfgsState st;
  const std::vector<double> lower(n, -2.0), upper(n, 2.0);
  std::vector<double> theta(n), at(n);
  auto value = [&](std::span<const double> v) {
    // The gradient callback receives no point of its own and reads this copy, so it describes the
    // point of the latest value call.
    std::copy(v.begin(), v.end(), at.begin());
    return cheap(v);
  };
  auto gradient = [&](std::span<double> g) {
    double prev = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = at[i] - 0.1 * static_cast<double>(i);
      // Each e[i] appears in the coupling terms with both neighbours, and the last one has no
      // right neighbour, hence 0. For n = 3 at the starting point, e is 1, 0.9, 0.8 and g[1] = 3.6
      // + 0.5 + 0.4 = 4.5.
      const double next = i + 1 < n ? at[i + 1] - 0.1 * static_cast<double>(i + 1) : 0.0;
      g[i] = 2.0 * static_cast<double>(i + 1) * e + 0.5 * prev + 0.5 * next;
      prev = e;
    }
    return true;
  };
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    std::fill(theta.begin(), theta.end(), 1.0);
    const bfgs::BfgsResult r = bfgs::minimize_projected(st, theta, lower, upper, value, gradient);
    evaluations += r.evaluations;
    benchmark::DoNotOptimize(r.f);
  }
  // The elapsed time includes the gradient calls, not just the value calls.
  state.counters["time_per_eval"] = benchmark::Counter(
      static_cast<double>(evaluations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BfgsPerIteration)->Arg(3)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
