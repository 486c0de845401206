// Least squares through the fit entry on n = 1,000,000 rows and p = 20 columns (an intercept
// and 19 continuous columns): validation, aliased-column detection, standardization, the
// solve and the assembly (covariance, fitted values, log-likelihood).
//
// Beside it, on the same data: the QR triangle of the design (`linalg::qr_triangle`), which the
// per-term tables read, and the whole aliasing test (`fit::common::find_aliased`: that triangle
// and the walk over it).
//
// Measured on an Intel Xeon with AVX-512 (the 8-lane route), one pinned core, load 5, 5
// interleaved rounds: the fit 313-322 ms, of which the aliasing test 28.1-29.8 ms (9%); with the
// triangle folded one reflection at a time, 340-354 ms and 54.0-57.3 ms (16%).
//
// The data come from VELTRA_OLS_BENCH_DATA when it names a file of n*p + n doubles (x row-major,
// then y), as bench/ols_vs_numpy.py writes it; otherwise from a seeded generator. The first
// coefficients are reported as counters so that the comparison script can check them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fit/checks.h"
#include "fit/fit.h"
#include "linalg/qr_triangle.h"

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kCols = 20;

struct Data {
  std::vector<double> x;
  std::vector<double> y;
};

Data load_or_generate() {
  Data d;
  d.x.resize(kRows * kCols);
  d.y.resize(kRows);
  if (const char* path = std::getenv("VELTRA_OLS_BENCH_DATA")) {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(d.x.data()), static_cast<std::streamsize>(d.x.size() * 8));
    in.read(reinterpret_cast<char*>(d.y.data()), static_cast<std::streamsize>(d.y.size() * 8));
    if (in) return d;
  }
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t i = 0; i < kRows; ++i) {
    double* row = d.x.data() + i * kCols;
    row[0] = 1.0;
    double eta = 1.0;
    for (std::size_t j = 1; j < kCols; ++j) {
      row[j] = normal(rng) + 0.1 * static_cast<double>(j);
      eta += 0.05 * static_cast<double>(j) * row[j];
    }
    d.y[i] = eta + normal(rng);
  }
  return d;
}

const Data& data() {
  static const Data d = load_or_generate();
  return d;
}

void BM_OlsFitWarm(benchmark::State& state) {
  const Data& d = data();
  const veltra::spec::ModelSpec model{std::nullopt, veltra::spec::Family::gaussian()};
  const veltra::fit::FitOptions options = veltra::fit::FitOptions::for_design(kCols);
  veltra::fit::Fit fit;
  for (auto _ : state) {
    fit = veltra::fit::fit_warm(d.x, d.y, kRows, kCols, model, veltra::ids::GroupIds{},
                                std::nullopt, options);
    benchmark::DoNotOptimize(fit.beta.data());
  }
  for (std::size_t j = 0; j < 3; ++j) state.counters["beta" + std::to_string(j)] = fit.beta[j];
  state.counters["sigma2"] = fit.dispersion;
}
BENCHMARK(BM_OlsFitWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_QrTriangle(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::size_t> all(kCols);
  for (std::size_t j = 0; j < kCols; ++j) all[j] = j;
  for (auto _ : state) {
    veltra::linalg::QrTriangle q = veltra::linalg::qr_triangle(d.x, kRows, kCols, all);
    benchmark::DoNotOptimize(q.r.data());
  }
}
BENCHMARK(BM_QrTriangle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AliasingTest(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    veltra::fit::common::AliasedColumns found = veltra::fit::common::find_aliased(d.x, kRows, kCols);
    benchmark::DoNotOptimize(found.kept.r.data());
  }
}
BENCHMARK(BM_AliasingTest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
