// Likelihood-ratio per-term tables of "y ~ a * b + x + z" on n = 100,000 rows (a with 4
// levels, b with 3, x and z continuous): a Poisson GLM and a negative-binomial GLM.
//
//   BM_LrtTables/<family>   both likelihood-ratio tables as the result flattening builds them
//                           (hypotheses, refits, rows), type III then type II on one cache
//   BM_LrtRefits/<family>/warm|cold
//                           the rows of both tables from the same hypotheses, refits warm from
//                           the parent fit (its coefficients, covariance factors and shape) or
//                           cold (the parent's start values withheld: no dispersion, no
//                           covariance start; the GLM engines start every fit from the data and
//                           the negative binomial its shape from the moment estimate)
//   BM_ParentFit/<family>   the parent fit, for scale
//
// The data come from VELTRA_LRT_BENCH_DATA when it names a file of 6n doubles (codes of a, codes
// of b, x, z, Poisson counts, negative-binomial counts), as bench/lrt_vs_car.py writes it;
// otherwise from a seeded generator. Each row's statistic is reported as a counter so that the
// comparison script can check it against car::Anova.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fit/fit.h"
#include "formula/anova/anova.h"
#include "formula/hypotheses/hypotheses.h"
#include "orchestrate/flatten.h"
#include "orchestrate/request.h"

namespace {

using namespace veltra;

constexpr std::size_t kRows = 100'000;

struct Data {
  std::vector<std::uint32_t> a, b;
  std::vector<double> x, z, y_pois, y_nb;
};

Data load_or_generate() {
  Data d;
  d.a.resize(kRows);
  d.b.resize(kRows);
  d.x.resize(kRows);
  d.z.resize(kRows);
  d.y_pois.resize(kRows);
  d.y_nb.resize(kRows);
  if (const char* path = std::getenv("VELTRA_LRT_BENCH_DATA")) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> all(6 * kRows);
    in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * 8));
    if (in) {
      for (std::size_t i = 0; i < kRows; ++i) {
        d.a[i] = static_cast<std::uint32_t>(all[i]);
        d.b[i] = static_cast<std::uint32_t>(all[kRows + i]);
        d.x[i] = all[2 * kRows + i];
        d.z[i] = all[3 * kRows + i];
        d.y_pois[i] = all[4 * kRows + i];
        d.y_nb[i] = all[5 * kRows + i];
      }
      return d;
    }
  }
  std::mt19937_64 rng(20261224);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  const double ea[] = {0.0, 0.2, -0.1, 0.15};
  const double eb[] = {0.0, -0.2, 0.1};
  for (std::size_t i = 0; i < kRows; ++i) {
    d.a[i] = static_cast<std::uint32_t>(rng() % 4);
    d.b[i] = static_cast<std::uint32_t>(rng() % 3);
    d.x[i] = normal(rng);
    d.z[i] = unif(rng);
    const double eta = 0.3 + ea[d.a[i]] + eb[d.b[i]] + (d.a[i] == 1 && d.b[i] == 2 ? 0.05 : 0.0) +
                       0.3 * d.x[i] - 0.2 * d.z[i];
    d.y_pois[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    // Negative binomial with shape 2: a Poisson with a Gamma(2, 1/2) mean factor.
    const double g = std::gamma_distribution<double>(2.0, 0.5)(rng);
    d.y_nb[i] = std::poisson_distribution<int>(std::exp(eta) * g)(rng);
  }
  return d;
}

const Data& data() {
  static const Data d = load_or_generate();
  return d;
}

struct Model {
  orchestrate::Prepared prepared;
  fit::Fit fit;
  std::vector<std::size_t> kept;
  std::vector<formula::hypotheses::TermHypothesis> type3, type2;
};

orchestrate::Prepared prepare(bool negative_binomial) {
  const Data& d = data();
  auto table = orchestrate::table_of(
      {{"y", negative_binomial ? d.y_nb : d.y_pois}, {"x", d.x}, {"z", d.z}},
      {{"a", {{"0", "1", "2", "3"}, d.a}}, {"b", {{"0", "1", "2"}, d.b}}});
  if (!table) throw std::runtime_error(table.error());
  auto prepared = orchestrate::lower_with(
      "y ~ a * b + x + z", *table,
      negative_binomial ? spec::Family::negative_binomial() : spec::Family::poisson(), "hessian",
      1, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
  if (!prepared) throw std::runtime_error(prepared.error());
  return std::move(*prepared);
}

const Model& model(bool negative_binomial) {
  static Model models[2];
  static bool made[2] = {false, false};
  Model& m = models[negative_binomial ? 1 : 0];
  if (!made[negative_binomial ? 1 : 0]) {
    m.prepared = prepare(negative_binomial);
    auto f = orchestrate::fit_lowered(m.prepared, std::nullopt);
    if (!f) throw std::runtime_error(f.error());
    m.fit = std::move(*f);
    for (std::size_t j = 0; j < m.fit.diagnostics.aliased.size(); ++j) {
      if (!m.fit.diagnostics.aliased[j]) m.kept.push_back(j);
    }
    namespace h = formula::hypotheses;
    m.type3 = h::type3_with(m.prepared.lowered, m.kept, h::zapsmall);
    m.type2 = h::type2_vcov(m.prepared.lowered, m.kept, m.fit.vcov);
    made[negative_binomial ? 1 : 0] = true;
  }
  return m;
}

void BM_ParentFit(benchmark::State& state, bool negative_binomial) {
  const Model& m = model(negative_binomial);
  for (auto _ : state) {
    auto f = orchestrate::fit_lowered(m.prepared, std::nullopt);
    benchmark::DoNotOptimize(f);
  }
}

void BM_LrtTables(benchmark::State& state, bool negative_binomial) {
  const Model& m = model(negative_binomial);
  std::size_t refits = 0;
  orchestrate::TermTableResult three, two;
  for (auto _ : state) {
    formula::anova::SubsetFits cache;
    three = orchestrate::build_term_table(m.prepared, m.fit, true, 2, cache);
    two = orchestrate::build_term_table(m.prepared, m.fit, false, 2, cache);
    refits = cache.fits.size();
  }
  state.counters["cached_subsets"] = static_cast<double>(refits);
  for (const auto* result : {&three, &two}) {
    const auto* table = std::get_if<formula::anova::TermTable>(result);
    if (table == nullptr) {
      state.SkipWithError(std::get<std::string>(*result).c_str());
      return;
    }
    for (const auto& row : table->rows) {
      state.counters[(table->type3 ? "III " : "II ") + row.label] = row.result.statistic;
    }
  }
}

void BM_LrtRefits(benchmark::State& state, bool negative_binomial, bool warm) {
  const Model& m = model(negative_binomial);
  fit::Fit parent = m.fit;
  if (!warm) {
    // Nothing of the parent reaches a start but the coefficients, which the GLM engines do not
    // read.
    parent.dispersion = std::nan("");
    parent.varcorr.clear();
  }
  double sum = 0.0;
  for (auto _ : state) {
    formula::anova::SubsetFits cache;
    const auto three =
        formula::anova::lrt_rows(m.prepared.lowered, parent, m.kept, true, m.type3, cache);
    const auto two =
        formula::anova::lrt_rows(m.prepared.lowered, parent, m.kept, false, m.type2, cache);
    sum = 0.0;
    for (const auto& r : three.rows) sum += r.statistic;
    for (const auto& r : two.rows) sum += r.statistic;
  }
  state.counters["sum_of_statistics"] = sum;
}

BENCHMARK_CAPTURE(BM_ParentFit, poisson, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParentFit, negative_binomial, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtTables, poisson, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtTables, negative_binomial, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtRefits, poisson_warm, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtRefits, poisson_cold, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtRefits, negative_binomial_warm, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LrtRefits, negative_binomial_cold, true, false)
    ->Unit(benchmark::kMillisecond);

}  // namespace
