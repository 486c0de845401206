// Cost of the hypothesis matrices of one model (built once per per-term table): dominated by
// X'X over the rows, then by the per-term Doolittle factorisations (type II from X'X) or the
// Gram-Schmidt passes (type III).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "formula/hypotheses.h"
#include "formula/materialize.h"
#include "formula/parse.h"

namespace {

using veltra::formula::materialize::Column;
using veltra::formula::materialize::Lowered;

// y ~ x * f * g * h on n rows: f, h with 4 levels, g with 3 (p = 96).
Lowered lowered_model(std::size_t n) {
  veltra::formula::materialize::Table t;
  t.n_rows = n;
  std::vector<double> x(n), y(n);
  std::vector<std::uint32_t> f(n), g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::sin(0.37 * static_cast<double>(i));
    y[i] = std::cos(0.11 * static_cast<double>(i));
    f[i] = static_cast<std::uint32_t>(i % 4);
    g[i] = static_cast<std::uint32_t>((i / 4) % 3);
    h[i] = static_cast<std::uint32_t>((i * 7 + i / 5) % 4);
  }
  t.columns.emplace_back("x", Column::numeric(x));
  t.columns.emplace_back("y", Column::numeric(y));
  t.columns.emplace_back("f", Column::factor({"a", "b", "c", "d"}, f));
  t.columns.emplace_back("g", Column::factor({"u", "v", "w"}, g));
  t.columns.emplace_back("h", Column::factor({"p", "q", "r", "s"}, h));
  auto parsed = veltra::formula::parse::parse("y ~ x * f * g * h");
  return std::move(*veltra::formula::materialize::materialize(*parsed, t, 0, 0));
}

std::vector<std::size_t> all_columns(const Lowered& lowered) {
  std::vector<std::size_t> kept(lowered.p);
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  return kept;
}

void BM_Type3(benchmark::State& state) {
  const Lowered lowered = lowered_model(static_cast<std::size_t>(state.range(0)));
  const auto kept = all_columns(lowered);
  for (auto _ : state) {
    auto hs = veltra::formula::hypotheses::type3_with(lowered, kept,
                                                      veltra::formula::hypotheses::zapsmall);
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_Type3)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Type2FromCrossProduct(benchmark::State& state) {
  const Lowered lowered = lowered_model(static_cast<std::size_t>(state.range(0)));
  const auto kept = all_columns(lowered);
  for (auto _ : state) {
    auto hs = veltra::formula::hypotheses::type2_xtx(lowered, kept);
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_Type2FromCrossProduct)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// y ~ a0 * a1 * ... * a11 (4,095 terms, p = 4,096) on n rows of numbers, with the first n
// columns kept, as a fit on so few rows keeps them: per-term tables must cost in proportion to
// the terms that can be tested, not to the square of the term count.
Lowered product_model(std::size_t n) {
  veltra::formula::materialize::Table t;
  t.n_rows = n;
  std::string formula = "y ~ a0";
  for (int v = 0; v < 12; ++v) {
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = std::sin(0.37 * static_cast<double>(i * (v + 2) + v));
    }
    t.columns.emplace_back("a" + std::to_string(v), Column::numeric(a));
    if (v > 0) formula += " * a" + std::to_string(v);
  }
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::cos(0.11 * static_cast<double>(i));
  t.columns.emplace_back("y", Column::numeric(y));
  auto parsed = veltra::formula::parse::parse(formula);
  return std::move(*veltra::formula::materialize::materialize(*parsed, t, 0, 0));
}

std::vector<std::size_t> first_columns(std::size_t count) {
  std::vector<std::size_t> kept(count);
  std::iota(kept.begin(), kept.end(), std::size_t{0});
  return kept;
}

void BM_ProductMaterialize(benchmark::State& state) {
  for (auto _ : state) {
    Lowered lowered = product_model(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_ProductMaterialize)->Arg(5)->Arg(500)->Unit(benchmark::kMillisecond);

// range(0): rows; range(1): 0 type III, 1 type II from X'X, 2 type II from the covariance.
void BM_ProductTables(benchmark::State& state) {
  namespace h = veltra::formula::hypotheses;
  const auto n = static_cast<std::size_t>(state.range(0));
  const Lowered lowered = product_model(n);
  const auto kept = first_columns(std::min(n, lowered.p));
  std::vector<std::vector<double>> vcov;
  if (state.range(1) == 2) {
    vcov.assign(lowered.p, std::vector<double>(lowered.p, 0.0));
    for (std::size_t j = 0; j < lowered.p; ++j) {
      vcov[j][j] = 1.0 + 0.01 * static_cast<double>(j % 7);
    }
    for (std::size_t j = 1; j < lowered.p; ++j) vcov[j][j - 1] = vcov[j - 1][j] = 0.1;
  }
  for (auto _ : state) {
    std::vector<h::TermHypothesis> hs;
    switch (state.range(1)) {
      case 0:
        hs = h::type3_with(lowered, kept, h::zapsmall);
        break;
      case 1:
        hs = h::type2_xtx(lowered, kept);
        break;
      default:
        hs = h::type2_vcov(lowered, kept, vcov);
    }
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_ProductTables)
    ->ArgsProduct({{5, 500}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
