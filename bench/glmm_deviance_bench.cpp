// Warm-started Laplace deviance evaluations of a GLMM with one grouping factor: 100,000 rows,
// 2,000 groups, (1 | g) and (1 + x | g), logit and Poisson. Each iteration evaluates the
// objective at theta and at theta scaled by 1.01 in turn (the fixed effects held), each solve
// starting from the mode the previous one left, as inside an outer optimizer.
//
// The data come from $VELTRA_GLMM_BENCH_DIR/<case>.bin when present (x row-major with the
// intercept column, then y, then the group codes, all doubles), as bench/glmm_deviance_vs_lme4.R
// writes them; otherwise from a seeded generator of the same model. Counters: evaluations per
// second, heap allocations per evaluation, the objective at theta.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;
using glmm_bench::kRows;

const glmm_bench::OneFactorCase kCases[] = {
    {"logit_q1", spec::Family::binomial(spec::BinomialLink::Logit), 1, {0.8}, {-0.5, 0.8}},
    {"logit_q2", spec::Family::binomial(spec::BinomialLink::Logit), 2, {0.8, 0.2, 0.4}, {-0.5, 0.8}},
    {"poisson_q1", spec::Family::poisson(), 1, {0.5}, {0.3, 0.4}},
    {"poisson_q2", spec::Family::poisson(), 2, {0.5, 0.1, 0.3}, {0.3, 0.4}},
};

glmm_bench::OneFactorData load(const glmm_bench::OneFactorCase& c) {
  if (const char* dir = std::getenv("VELTRA_GLMM_BENCH_DIR")) {
    glmm_bench::OneFactorData d{Eigen::MatrixXd(kRows, 2), std::vector<double>(kRows),
                                std::vector<std::uint32_t>(kRows)};
    std::ifstream in(std::string(dir) + "/" + c.name + ".bin", std::ios::binary);
    std::vector<double> rows(2 * kRows), codes(kRows);
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 8));
    in.read(reinterpret_cast<char*>(d.y.data()), static_cast<std::streamsize>(kRows * 8));
    in.read(reinterpret_cast<char*>(codes.data()), static_cast<std::streamsize>(kRows * 8));
    if (in) {
      for (std::size_t i = 0; i < kRows; ++i) {
        d.x(static_cast<Eigen::Index>(i), 0) = rows[2 * i];
        d.x(static_cast<Eigen::Index>(i), 1) = rows[2 * i + 1];
        d.g[i] = static_cast<std::uint32_t>(codes[i]);
      }
      return d;
    }
  }
  return glmm_bench::simulate(c, 2);
}

void BM_LaplaceDeviance(benchmark::State& state) {
  const auto& c = kCases[state.range(0)];
  const auto d = load(c);
  auto ws = glmm_bench::one_factor_workspace(c, d);
  const auto data = glmm::deviance::deviance_data(ws, veltra::linalg::view_of(d.x), d.y, d.g);

  std::vector<double> at = c.theta, moved = c.theta;
  for (double& t : moved) t *= 1.01;
  at.insert(at.end(), c.beta.begin(), c.beta.end());
  moved.insert(moved.end(), c.beta.begin(), c.beta.end());
  const double objective = glmm::deviance::laplace_deviance(ws, data, at, 0);

  // Allocations of ten warm evaluations, outside the timing loop (the framework allocates there).
  const std::uint64_t allocations_before = g_allocations.load();
  for (int k = 0; k < 5; ++k) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, 0));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, 0));
  }
  const double allocations = static_cast<double>(g_allocations.load() - allocations_before) / 10.0;

  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, 0));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, 0));
    evaluations += 2;
  }
  state.counters["evals_per_s"] =
      benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] = allocations;
  state.counters["objective"] = objective;
  state.counters["unconverged"] = ws.unconverged_solves;
  // The objective in full precision for the comparison script (counters print rounded).
  char label[64];
  std::snprintf(label, sizeof label, "%s %.17g", c.name, objective);
  state.SetLabel(label);
}
BENCHMARK(BM_LaplaceDeviance)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
