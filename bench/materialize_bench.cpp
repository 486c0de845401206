// Cost of lowering a parsed formula against a data table (design, X'Z, group codes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include "formula/materialize.h"

namespace {

using veltra::formula::materialize::Column;
using veltra::formula::materialize::Table;

// The fixed seed gives the same table for the same n. Factor codes start at 0 and stay below the
// number of labels given to their column further down.
Table make_table(std::size_t n) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> y(n), x(n), z(n);
  std::vector<std::uint32_t> f(n), g(n), school(n), klass(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = normal(rng);
    x[i] = normal(rng);
    // The exponential keeps z above zero, so log(z) in the benchmarked formula stays finite.
    z[i] = std::exp(normal(rng));
    f[i] = static_cast<std::uint32_t>(rng() % 5);
    g[i] = static_cast<std::uint32_t>(rng() % 3);
    school[i] = static_cast<std::uint32_t>(i % 100);
    // Each school owns four consecutive codes: school 3 gets 12 to 15, and school 99 ends at 399,
    // the last of the 400 "C" labels. With n = 1000 a class holds 2.5 rows on average.
    klass[i] = static_cast<std::uint32_t>(school[i] * 4 + rng() % 4);  // nested in school
  }
  auto labels = [](std::size_t k, const char* prefix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  Table t;
  t.n_rows = n;
  t.columns.emplace_back("y", Column::numeric(y));
  t.columns.emplace_back("x", Column::numeric(x));
  t.columns.emplace_back("z", Column::numeric(z));
  t.columns.emplace_back("f", Column::factor(labels(5, "F"), f));
  t.columns.emplace_back("g", Column::factor(labels(3, "G"), g));
  t.columns.emplace_back("s", Column::factor(labels(100, "S"), school));
  t.columns.emplace_back("c", Column::factor(labels(400, "C"), klass));
  return t;
}

void BM_Materialize(benchmark::State& state) {
  Table table = make_table(static_cast<std::size_t>(state.range(0)));
  // Parsing and building the table happen once, before the loop, so the timing covers the lowering
  // alone.
  auto parsed = veltra::formula::parse::parse("y ~ x * f + z:g + log(z) + (1 + x | s) + (1 | c)");
  if (!parsed) {
    // SkipWithError does not leave the function, so the return is needed to keep the loop from
    // dereferencing an empty result.
    state.SkipWithError("formula does not parse");
    return;
  }
  for (auto _ : state) {
    auto lowered = veltra::formula::materialize::materialize(*parsed, table, 0, 0);
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_Materialize)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
