// Linear mixed models through the fit entry, REML, correlated random intercept and slope:
//   small: 180 rows, 18 groups, p = 2 (intercept, x);
//   large: 1,000,000 rows, 10,000 groups, p = 10 (intercept, x1..x9), slope on x1.
// Each iteration is one whole fit: validation, standardization, accumulation of the dense
// statistics, the gradient and BOBYQA stages, estimates, random effects and the assembly.
//
// The data come from $VELTRA_LMM_BENCH_DIR/{small,large}.bin when present (x row-major, then y,
// then the group codes, all as doubles), as bench/lmm_vs_lme4.R writes them; otherwise from a
// seeded generator. Counters: the deviance evaluations of the fit, the heap allocations of one
// whole fit and the REML log-likelihood (for the comparison script).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "start/start.h"
#include "../tests/cpp/common/counting_allocator.h"

namespace {

using namespace veltra;

struct Data {
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t groups = 0;
  std::vector<double> x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
};

Data load_or_generate(const char* name, std::size_t groups, std::size_t per_group, std::size_t p) {
  Data d;
  d.groups = groups;
  d.n = groups * per_group;
  d.p = p;
  d.x.resize(d.n * p);
  d.y.resize(d.n);
  d.g.resize(d.n);
  if (const char* dir = std::getenv("VELTRA_LMM_BENCH_DIR")) {
    std::ifstream in(std::string(dir) + "/" + name + ".bin", std::ios::binary);
    std::vector<double> codes(d.n);
    in.read(reinterpret_cast<char*>(d.x.data()), static_cast<std::streamsize>(d.x.size() * 8));
    in.read(reinterpret_cast<char*>(d.y.data()), static_cast<std::streamsize>(d.y.size() * 8));
    in.read(reinterpret_cast<char*>(codes.data()), static_cast<std::streamsize>(codes.size() * 8));
    if (in) {
      for (std::size_t i = 0; i < d.n; ++i) d.g[i] = static_cast<std::uint32_t>(codes[i]);
      return d;
    }
  }
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t gi = 0; gi < groups; ++gi) {
    const double b0 = 0.8 * normal(rng);
    const double b1 = 0.3 * b0 + 0.4 * normal(rng);
    for (std::size_t r = 0; r < per_group; ++r) {
      const std::size_t i = gi * per_group + r;
      double* row = d.x.data() + i * p;
      row[0] = 1.0;
      double eta = 1.0;
      for (std::size_t j = 1; j < p; ++j) {
        row[j] = normal(rng);
        eta += 0.1 * static_cast<double>(j) * row[j];
      }
      d.y[i] = eta + b0 + b1 * row[1] + normal(rng);
      d.g[i] = static_cast<std::uint32_t>(gi);
    }
  }
  return d;
}

void run(benchmark::State& state, const Data& d,
         const std::optional<start::StartValues>& start = std::nullopt) {
  spec::ModelSpec model;
  model.re = spec::ReStructure{};
  model.re->primary_slopes = {1};
  model.family = spec::Family::gaussian();
  ids::GroupIds ids;
  ids.primary = d.g;
  fit::FitOptions options = fit::FitOptions::for_design(d.p);
  options.reml = fit::kRemlYes;
  options.satterthwaite = false;
  fit::Fit f;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = testing::allocation_count();
    f = fit::fit_warm(d.x, d.y, d.n, d.p, model, ids, start, options);
    allocations = testing::allocation_count() - before;
    benchmark::DoNotOptimize(f);
  }
  state.counters["n_eval"] = static_cast<double>(f.n_eval);
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["loglik"] = f.loglik;
  state.counters["converged"] = f.diagnostics.converged ? 1.0 : 0.0;
}

void BM_LmmFitSmall(benchmark::State& state) {
  static const Data d = load_or_generate("small", 18, 10, 2);
  run(state, d);
}
BENCHMARK(BM_LmmFitSmall)->Unit(benchmark::kMicrosecond);

// The same fit from a start far from the optimum: more deviance evaluations, the same number of
// allocations (every buffer of the search is sized before it starts).
void BM_LmmFitSmallFarStart(benchmark::State& state) {
  static const Data d = load_or_generate("small", 18, 10, 2);
  start::StartValues start;
  start.theta = {8.0, -5.0, 6.0};
  run(state, d, start);
}
BENCHMARK(BM_LmmFitSmallFarStart)->Unit(benchmark::kMicrosecond);

void BM_LmmFitLarge(benchmark::State& state) {
  static const Data d = load_or_generate("large", 10'000, 100, 10);
  run(state, d);
}
BENCHMARK(BM_LmmFitLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
