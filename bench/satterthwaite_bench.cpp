// Cost of the Satterthwaite pass next to the fit it follows, REML, on seeded data:
//   intercept: (1 | g), 50 groups x 20 rows, p = 2 (deviance route, K = 1);
//   slope:     (1 + x | g), 50 groups x 20 rows, p = 3 (gradient route, K = 3);
//   slope_big: (1 + x | g), 2,000 groups x 50 rows, p = 5 (gradient route, K = 3);
//   crossed:   (1 | g) + (1 | f), 2,000 rows, 30 x 40 levels, p = 2 (deviance route, K = 2);
//   crossed_sparse: (1 | g) + (1 | f), 2,400 rows, 40 x 600 levels, p = 2 (the sparse kernel,
//              deviance route, K = 2).
// BM_Fit/<design> times one whole fit without the pass (fit entry, accumulation, optimisation,
// estimates, assembly); BM_Pass/<design> times the pass alone on a fitted workspace (it leaves
// the kernel as it found it, so it can be repeated). Counters: the fit's deviance evaluations,
// and on the pass the heap allocations of one pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "fit/dispatch.h"
#include "fit/fit.h"
#include "../tests/cpp/common/counting_allocator.h"

namespace {

using namespace veltra;

struct Problem {
  std::size_t n = 0;
  std::size_t p = 0;
  std::vector<double> x;  // n x p row-major
  std::vector<double> y;
  ids::GroupIds ids;
  spec::ModelSpec model;
};

// groups x per_group rows (or n rows with a crossed grouping of `crossed` levels).
Problem make(std::size_t groups, std::size_t per_group, std::size_t p, bool slope,
             std::size_t crossed) {
  Problem d;
  d.n = groups * per_group;
  d.p = p;
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> bf(crossed);
  for (double& b : bf) b = 0.5 * normal(rng);
  std::vector<double> b0(groups), b1(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    b0[g] = 0.8 * normal(rng);
    b1[g] = 0.3 * b0[g] + 0.4 * normal(rng);
  }
  std::vector<std::uint32_t> f;
  for (std::size_t i = 0; i < d.n; ++i) {
    // Crossed designs draw both groupings at random; nested ones fill groups in order.
    const std::size_t g = crossed > 0 ? rng() % groups : i / per_group;
    double eta = 1.0 + b0[g];
    d.x.push_back(1.0);
    for (std::size_t j = 1; j < p; ++j) {
      const double v = normal(rng);
      d.x.push_back(v);
      eta += 0.1 * static_cast<double>(j) * v;
    }
    if (slope) eta += b1[g] * d.x[i * p + 1];
    if (crossed > 0) {
      f.push_back(static_cast<std::uint32_t>(rng() % crossed));
      eta += bf[f.back()];
    }
    d.y.push_back(eta + normal(rng));
    d.ids.primary.push_back(static_cast<std::uint32_t>(g));
  }
  d.model.re = spec::ReStructure{};
  d.model.re->primary_levels = static_cast<std::uint32_t>(groups);
  if (slope) d.model.re->primary_slopes = {1};
  if (crossed > 0) {
    spec::Grouping c;
    c.relation = spec::Relation::Crossed;
    c.levels = static_cast<std::uint32_t>(crossed);
    d.model.re->extra_groupings = {c};
    d.ids.extra = {f};
  }
  d.model.family = spec::Family::gaussian();
  return d;
}

fit::FitOptions options_for(const Problem& d) {
  fit::FitOptions o = fit::FitOptions::for_design(d.p);
  o.reml = fit::kRemlYes;
  o.satterthwaite = false;
  return o;
}

void fit_only(benchmark::State& state, const Problem& d) {
  const fit::FitOptions options = options_for(d);
  fit::Fit f;
  for (auto _ : state) {
    fit::core::FitWorkspace ws =
        fit::core::build_workspace(d.model, std::nullopt, d.n, d.p, options);
    fit::core::FitView view =
        fit::core::fit_on_hinted(ws, d.x, d.y, d.n, d.ids, std::nullopt, options);
    f = std::move(view).into_fit(d.x, d.y, d.ids, d.n, d.p, 0, options);
    benchmark::DoNotOptimize(f);
  }
  state.counters["n_eval"] = static_cast<double>(f.n_eval);
}

void pass_only(benchmark::State& state, const Problem& d) {
  fit::FitOptions options = options_for(d);
  fit::core::FitWorkspace ws = fit::core::build_workspace(d.model, std::nullopt, d.n, d.p, options);
  fit::core::FitView view =
      fit::core::fit_on_hinted(ws, d.x, d.y, d.n, d.ids, std::nullopt, options);
  const fit::Fit fitted = std::move(view).into_fit(d.x, d.y, d.ids, d.n, d.p, 0, options);
  options.satterthwaite = true;
  fit::Fit f = fitted;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f = fitted;
    state.ResumeTiming();
    const std::uint64_t before = testing::allocation_count();
    fit::core::attach_satterthwaite(ws, f, options);
    allocations = testing::allocation_count() - before;
    benchmark::DoNotOptimize(f);
  }
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["K"] = static_cast<double>(f.satterthwaite->jacobians.size());
  state.counters["gradient_route"] = f.satterthwaite->gradient_route ? 1.0 : 0.0;
}

const Problem& intercept() {
  static const Problem d = make(50, 20, 2, false, 0);
  return d;
}
const Problem& slope() {
  static const Problem d = make(50, 20, 3, true, 0);
  return d;
}
const Problem& slope_big() {
  static const Problem d = make(2000, 50, 5, true, 0);
  return d;
}
const Problem& crossed() {
  static const Problem d = make(30, 2000 / 30 + 1, 2, false, 40);
  return d;
}

const Problem& crossed_sparse() {
  static const Problem d = make(40, 60, 2, false, 600);
  return d;
}

void BM_Fit_intercept(benchmark::State& s) { fit_only(s, intercept()); }
void BM_Pass_intercept(benchmark::State& s) { pass_only(s, intercept()); }
void BM_Fit_slope(benchmark::State& s) { fit_only(s, slope()); }
void BM_Pass_slope(benchmark::State& s) { pass_only(s, slope()); }
void BM_Fit_slope_big(benchmark::State& s) { fit_only(s, slope_big()); }
void BM_Pass_slope_big(benchmark::State& s) { pass_only(s, slope_big()); }
void BM_Fit_crossed(benchmark::State& s) { fit_only(s, crossed()); }
void BM_Pass_crossed(benchmark::State& s) { pass_only(s, crossed()); }

void BM_Fit_crossed_sparse(benchmark::State& s) { fit_only(s, crossed_sparse()); }
void BM_Pass_crossed_sparse(benchmark::State& s) { pass_only(s, crossed_sparse()); }

BENCHMARK(BM_Fit_intercept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass_intercept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fit_slope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass_slope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fit_slope_big)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass_slope_big)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit_crossed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass_crossed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fit_crossed_sparse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass_crossed_sparse)->Unit(benchmark::kMicrosecond);

}  // namespace
