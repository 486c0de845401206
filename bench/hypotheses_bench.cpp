// Cost of the hypothesis matrices of one model (built once per per-term table): dominated by
// X'X over the rows, then by the per-term Doolittle factorisations (type II from X'X) or the
// Gram-Schmidt passes (type III).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numeric>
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

}  // namespace
