// GLMs through the fit entry on n = 1,000,000 rows and p = 20 columns (an intercept and 19
// continuous columns): logistic regression and Poisson regression, including validation,
// aliased-column detection, standardization, IRLS and the assembly.
//
// The data come from VELTRA_GLM_BENCH_DATA when it names a file of n*p + 2n doubles (x
// row-major, then the 0/1 response, then the count response), as bench/glm_vs_statsmodels.py
// writes it; otherwise from a seeded generator. All coefficients and the IRLS iteration count
// are reported as counters so that the comparison script can check them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fit/dispatch.h"
#include "fit/workspace.h"
#include "fit/fit.h"

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kCols = 20;

struct Data {
  std::vector<double> x;
  std::vector<double> y_bin;
  std::vector<double> y_pois;
};

Data load_or_generate() {
  Data d;
  d.x.resize(kRows * kCols);
  d.y_bin.resize(kRows);
  d.y_pois.resize(kRows);
  if (const char* path = std::getenv("VELTRA_GLM_BENCH_DATA")) {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(d.x.data()), static_cast<std::streamsize>(d.x.size() * 8));
    in.read(reinterpret_cast<char*>(d.y_bin.data()), static_cast<std::streamsize>(kRows * 8));
    in.read(reinterpret_cast<char*>(d.y_pois.data()), static_cast<std::streamsize>(kRows * 8));
    if (in) return d;
  }
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (std::size_t i = 0; i < kRows; ++i) {
    double* row = d.x.data() + i * kCols;
    row[0] = 1.0;
    double eta = -0.2;
    for (std::size_t j = 1; j < kCols; ++j) {
      row[j] = normal(rng);
      eta += 0.02 * static_cast<double>(j) * row[j] * (j % 2 == 0 ? 1.0 : -1.0);
    }
    d.y_bin[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    std::poisson_distribution<int> pois(std::exp(0.5 * eta));
    d.y_pois[i] = pois(rng);
  }
  return d;
}

const Data& data() {
  static const Data d = load_or_generate();
  return d;
}

void run(benchmark::State& state, veltra::spec::Family family, const std::vector<double>& y) {
  const Data& d = data();
  const veltra::spec::ModelSpec model{std::nullopt, family};
  const veltra::fit::FitOptions options = veltra::fit::FitOptions::for_design(kCols);
  veltra::fit::Fit fit;
  for (auto _ : state) {
    fit = veltra::fit::fit_warm(d.x, y, kRows, kCols, model, veltra::ids::GroupIds{},
                                std::nullopt, options);
    benchmark::DoNotOptimize(fit.beta.data());
  }
  for (std::size_t j = 0; j < kCols; ++j) state.counters["beta" + std::to_string(j)] = fit.beta[j];
  // The iteration count, from one more fit on the road below the entry.
  veltra::fit::core::FitWorkspace ws =
      veltra::fit::core::build_workspace(model, std::nullopt, kRows, kCols, options);
  veltra::fit::core::FitView view = veltra::fit::core::fit_on_hinted(
      ws, d.x, y, kRows, veltra::ids::GroupIds{}, std::nullopt, options);
  if (const auto* g = std::get_if<veltra::fit::glm_road::GlmPayload>(&view.kind)) {
    state.counters["iterations"] = g->outcome.iterations;
  }
}

void BM_LogisticFitWarm(benchmark::State& state) {
  run(state, veltra::spec::Family::binomial(veltra::spec::BinomialLink::Logit), data().y_bin);
}
void BM_PoissonFitWarm(benchmark::State& state) {
  run(state, veltra::spec::Family::poisson(), data().y_pois);
}
BENCHMARK(BM_LogisticFitWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PoissonFitWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
