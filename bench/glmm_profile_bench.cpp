// Laplace deviance evaluations with the fixed effects profiled inside the inner solve
// (beta_mode 1: plain profile, 2: exact Laplace profile) against evaluations with them held
// (beta_mode 0), on the data of glmm_deviance_bench (100,000 rows, 2,000 groups, (1 | g) logit
// and (1 + x | g) Poisson) widened to p = 5 and p = 20 fixed-effect columns (the extra columns
// standard normal with effects 0.05). Each iteration evaluates at theta and at theta scaled by
// 1.01 in turn, every solve warm-started from the mode (and, profiled, the fixed effects) the
// previous one left, as inside the covariance-only stage. Counters: evaluations per second,
// heap allocations per evaluation, the objective at theta.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;

const glmm_bench::OneFactorCase kCases[] = {
    {"logit_q1", spec::Family::binomial(spec::BinomialLink::Logit), 1, {0.8}, {-0.5, 0.8}},
    {"poisson_q2", spec::Family::poisson(), 2, {0.5, 0.1, 0.3}, {0.3, 0.4}},
};

// range(0): case; range(1): p; range(2): beta_mode.
void BM_ProfiledLaplace(benchmark::State& state) {
  const auto& c = kCases[state.range(0)];
  const auto p = static_cast<std::size_t>(state.range(1));
  const auto mode = static_cast<std::uint8_t>(state.range(2));
  const auto d = glmm_bench::simulate(c, p);
  std::vector<double> beta = c.beta;
  beta.resize(p, 0.05);
  auto ws = glmm_bench::one_factor_workspace(c, d);
  const auto data = glmm::deviance::deviance_data(ws, veltra::linalg::view_of(d.x), d.y, d.g);

  std::vector<double> at = c.theta, moved = c.theta;
  for (double& t : moved) t *= 1.01;
  if (mode == 0) {
    at.insert(at.end(), beta.begin(), beta.end());
    moved.insert(moved.end(), beta.begin(), beta.end());
  } else {
    ws.beta = beta;
  }
  const double objective = glmm::deviance::laplace_deviance(ws, data, at, mode);

  const std::uint64_t allocations_before = g_allocations.load();
  for (int k = 0; k < 5; ++k) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, mode));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, mode));
  }
  const double allocations = static_cast<double>(g_allocations.load() - allocations_before) / 10.0;

  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, mode));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, mode));
    evaluations += 2;
  }
  state.counters["evals_per_s"] =
      benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] = allocations;
  state.counters["objective"] = objective;
  state.counters["unconverged"] = ws.unconverged_solves;
  state.SetLabel(c.name);
}
BENCHMARK(BM_ProfiledLaplace)
    ->ArgsProduct({{0, 1}, {5, 20}, {0, 1, 2}})
    ->ArgNames({"case", "p", "mode"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
