// Cost of the hypothesis matrices of one model (built once per per-term table): dominated by
// X'X over the rows, then by the per-term Doolittle factorisations (type II from X'X) or the
// Gram-Schmidt passes (type III). Then whole per-term tables (hypotheses, one test per term,
// assembly) against the least-squares fit they follow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formula/hypotheses/hypotheses.h"
#include "formula/materialize.h"
#include "formula/parse.h"
#include "orchestrate/flatten.h"
#include "orchestrate/request.h"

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

// The terms of two products of twelve names (a0 * ... * a11 + b0 * ... * b11: 8,190 terms, one
// column each, p = 8,191) on 3 rows with the first 3 columns kept, built directly rather than
// through a formula: the case the many-term tests bound by counts of work. The reference design
// holds exactly the kept columns.
Lowered two_products() {
  Lowered l;
  for (const char* prefix : {"a", "b"}) {
    std::vector<std::size_t> masks;
    for (std::size_t mask = 1; mask < (std::size_t{1} << 12); ++mask) masks.push_back(mask);
    std::stable_sort(masks.begin(), masks.end(), [](std::size_t x, std::size_t y) {
      return __builtin_popcountll(x) < __builtin_popcountll(y);
    });
    for (std::size_t mask : masks) {
      veltra::formula::materialize::FixedTerm term;
      for (int v = 0; v < 12; ++v) {
        if ((mask >> v & 1) == 0) continue;
        term.vars.push_back(prefix + std::to_string(v));
        term.label += (term.label.empty() ? "" : ":") + term.vars.back();
      }
      term.is_numeric.assign(term.vars.size(), true);
      l.terms.push_back(std::move(term));
    }
  }
  const std::size_t n = 3;
  const std::size_t kept = 3;
  l.n = n;
  l.p = l.terms.size() + 1;
  l.names.push_back("(Intercept)");
  for (std::size_t t = 0; t < l.terms.size(); ++t) {
    l.terms[t].start = t + 1;
    l.terms[t].end = t + 2;
    l.names.push_back(l.terms[t].label);
  }
  l.x.resize(n * l.p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < l.p; ++j) {
      l.x[i * l.p + j] = j == 0 ? 1.0 : std::sin(0.7 * static_cast<double>(i * l.p + j) + 0.3);
    }
  }
  l.rdx.names.assign(l.names.begin(), l.names.begin() + static_cast<long>(kept));
  for (std::size_t j = 0; j < kept; ++j) l.rdx.design_columns.push_back(static_cast<std::uint32_t>(j));
  l.rdx.cross =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(l.p), static_cast<Eigen::Index>(kept));
  for (std::size_t j = 0; j < l.p; ++j) {
    for (std::size_t c = 0; c < kept; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += l.x[i * l.p + j] * l.x[i * l.p + c];
      l.rdx.cross(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c)) = s;
    }
  }
  return l;
}

// range(0): 0 type III, 1 type II from X'X, 2 type II from the covariance. The counters report
// the work of one table (pairs of terms compared, terms adjusted for others).
void BM_TwoProductTables(benchmark::State& state) {
  namespace h = veltra::formula::hypotheses;
  const Lowered lowered = two_products();
  const std::vector<std::size_t> kept = {0, 1, 2};
  const std::vector<std::vector<double>> vcov = {{2.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 1.5}};
  h::WorkCount per_table;
  for (auto _ : state) {
    const h::WorkCount before = h::work_count();
    std::vector<h::TermHypothesis> hs;
    switch (state.range(0)) {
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
    per_table = {h::work_count().term_pairs - before.term_pairs,
                 h::work_count().adjusted_terms - before.adjusted_terms};
  }
  state.counters["term_pairs"] = static_cast<double>(per_table.term_pairs);
  state.counters["adjusted_terms"] = static_cast<double>(per_table.adjusted_terms);
}
BENCHMARK(BM_TwoProductTables)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A least-squares request with 20 fixed terms on 10,000 rows: eight covariates, four factors
// (4, 3, 5 and 2 levels) and eight interactions among them, p = 43.
constexpr std::size_t kTableRows = 10'000;
constexpr const char* kTwentyTerms =
    "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + a + b + c + d + a:b + a:x1 + b:x2 + c:x3 + "
    "d:x4 + a:d + x1:x2 + c:d";

const veltra::orchestrate::Prepared& twenty_terms() {
  static const veltra::orchestrate::Prepared prepared = [] {
    std::mt19937_64 rng(20261216);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t n = kTableRows;
    veltra::orchestrate::NumericColumnMap numeric;
    std::vector<double> y(n, 0.0);
    for (int v = 1; v <= 8; ++v) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = normal(rng);
        y[i] += 0.1 * v * x[i];
      }
      numeric.emplace_back("x" + std::to_string(v), std::move(x));
    }
    veltra::orchestrate::FactorColumnMap factors;
    const std::pair<const char*, std::uint32_t> levels[] = {{"a", 4}, {"b", 3}, {"c", 5}, {"d", 2}};
    for (const auto& [name, count] : levels) {
      veltra::orchestrate::FactorColumnData f;
      for (std::uint32_t l = 0; l < count; ++l) f.levels.push_back("l" + std::to_string(l));
      std::uniform_int_distribution<std::uint32_t> pick(0, count - 1);
      for (std::size_t i = 0; i < n; ++i) {
        f.codes.push_back(pick(rng));
        y[i] += 0.2 * f.codes.back();
      }
      factors.emplace_back(name, std::move(f));
    }
    for (double& v : y) v += normal(rng);
    numeric.emplace_back("y", std::move(y));
    auto table = veltra::orchestrate::table_of(std::move(numeric), std::move(factors));
    auto lowered = veltra::orchestrate::lower_with(
        kTwentyTerms, *table, veltra::spec::Family::gaussian(), "hessian", 1, std::nullopt,
        std::nullopt, std::nullopt, true, std::nullopt);
    return std::move(*lowered);
  }();
  return prepared;
}

// The fit that the tables follow: validation, the least-squares solve and its assembly.
void BM_TwentyTermFit(benchmark::State& state) {
  const auto& prepared = twenty_terms();
  for (auto _ : state) {
    auto fit = veltra::orchestrate::fit_lowered(prepared, std::nullopt);
    benchmark::DoNotOptimize(fit);
  }
  state.counters["p"] = static_cast<double>(prepared.lowered.p);
}
BENCHMARK(BM_TwentyTermFit)->Unit(benchmark::kMillisecond);

// range(0): 0 the type III table, 1 the type II table, 2 both (what every fit builds);
// range(1): 0 F rows on the fit's residual df (as the fit is), 1 Wald chi-square rows (the
// record dropped and Wald rows asked for, the road of a fit without denominator df).
void BM_TwentyTermTables(benchmark::State& state) {
  const auto& prepared = twenty_terms();
  auto fit = *veltra::orchestrate::fit_lowered(prepared, std::nullopt);
  std::uint8_t kind = 0;
  if (state.range(1) == 1) {
    fit.satterthwaite.reset();
    kind = 1;
  }
  const bool type3 = state.range(0) != 1;
  const bool type2 = state.range(0) != 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    if (type3) {
      auto t = veltra::orchestrate::build_term_table(prepared, fit, true, kind);
      rows = std::get<veltra::formula::anova::TermTable>(t).rows.size();
      benchmark::DoNotOptimize(t);
    }
    if (type2) {
      auto t = veltra::orchestrate::build_term_table(prepared, fit, false, kind);
      rows = std::get<veltra::formula::anova::TermTable>(t).rows.size();
      benchmark::DoNotOptimize(t);
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TwentyTermTables)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// y ~ a0 * ... * a{k-1} with two-level factors on 500 rows: the fully coded design has 3^k
// columns but only 2^k cells, which X'Z and type III are built from.
struct FactorProduct {
  std::string formula;
  veltra::formula::materialize::Table table;
};

FactorProduct factor_product_data(int k) {
  std::mt19937_64 rng(20261213 + static_cast<std::uint64_t>(k));
  const std::size_t n = 500;
  veltra::orchestrate::FactorColumnMap factors;
  std::vector<double> y(n, 0.0);
  std::string formula = "y ~ a0";
  for (int v = 0; v < k; ++v) {
    veltra::orchestrate::FactorColumnData f;
    f.levels = {"0", "1"};
    for (std::size_t i = 0; i < n; ++i) {
      f.codes.push_back(static_cast<std::uint32_t>(rng() % 2));
      y[i] += 0.3 * (v % 3 - 1) * f.codes.back();
    }
    factors.emplace_back("a" + std::to_string(v), std::move(f));
    if (v > 0) formula += " * a" + std::to_string(v);
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double& v : y) v += normal(rng);
  veltra::orchestrate::NumericColumnMap numeric;
  numeric.emplace_back("y", std::move(y));
  return {formula, *veltra::orchestrate::table_of(std::move(numeric), std::move(factors))};
}

veltra::orchestrate::Prepared lower_product(const FactorProduct& data) {
  return std::move(*veltra::orchestrate::lower_with(
      data.formula, data.table, veltra::spec::Family::gaussian(), "hessian", 1, std::nullopt,
      std::nullopt, std::nullopt, true, std::nullopt));
}

// Lowering: the design, X'Z by cells. range(0) = k.
void BM_FactorProductLowering(benchmark::State& state) {
  const FactorProduct data = factor_product_data(static_cast<int>(state.range(0)));
  std::size_t cells = 0;
  std::size_t columns = 0;
  for (auto _ : state) {
    auto prepared = lower_product(data);
    cells = prepared.lowered.rdx.cells();
    columns = prepared.lowered.rdx.cols();
    benchmark::DoNotOptimize(prepared);
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["rdx_columns"] = static_cast<double>(columns);
}
BENCHMARK(BM_FactorProductLowering)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

// The type III table of the fitted model: hypotheses on the fit's kept columns, one F row each.
void BM_FactorProductType3Table(benchmark::State& state) {
  const auto prepared = lower_product(factor_product_data(static_cast<int>(state.range(0))));
  auto fit = *veltra::orchestrate::fit_lowered(prepared, std::nullopt);
  for (auto _ : state) {
    auto t = veltra::orchestrate::build_term_table(prepared, fit, true, 0);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_FactorProductType3Table)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
