// The gradient of the Laplace deviance in the GLMM gradient search: one closed-form assembly at
// the mode of the last evaluation against one warm-started deviance evaluation, and whole fits
// through the GLMM road with the gradient and without it (the search then stops at once and the
// derivative-free stages do the work). Two seeded binary models of 10,000 rows: (1 + x | g) with 500 groups (blocked
// layout, P = 5) and (1 | subj) + (1 | item), 400 x 25 (structured layout, P = 4); the gradient
// search is switched on for the crossed model too. Counters: heap allocations per call; for the
// fits, the gradient search's Laplace solves.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "fit/glmm_road.h"
#include "glmm/grad_search.h"
#include "glmm/deviance/laplace.h"
#include "glmm/outcome.h"
#include "standardize/standardize.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;
namespace workspace = veltra::glmm::workspace;

struct Model {
  bool crossed = false;
  std::size_t n = 10000, p = 2, g = 0;
  Eigen::MatrixXd x;
  std::vector<double> y, w, slopes;
  std::vector<std::uint32_t> cluster;
  std::vector<std::vector<std::uint32_t>> codes;
  lmm::LmmGroupings groupings;
  std::vector<double> point;  // theta, beta
};

Model make_model(bool crossed) {
  Model m;
  m.crossed = crossed;
  m.g = crossed ? 400 : 500;
  const std::size_t items = 25;
  std::mt19937_64 rng(crossed ? 34101 : 34102);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b0(m.g), b1(m.g), c0(items);
  for (auto& v : b0) v = 0.8 * normal(rng);
  for (auto& v : b1) v = 0.4 * normal(rng);
  for (auto& v : c0) v = 0.5 * normal(rng);
  m.x.resize(static_cast<Eigen::Index>(m.n), 2);
  std::vector<std::uint32_t> item(m.n);
  for (std::size_t i = 0; i < m.n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    const std::size_t c = crossed ? i / items : i % m.g;
    item[i] = static_cast<std::uint32_t>(i % items);
    m.cluster.push_back(static_cast<std::uint32_t>(c));
    m.x(r, 0) = 1.0;
    m.x(r, 1) = normal(rng);
    double eta = -0.2 + 0.5 * m.x(r, 1) + b0[c];
    eta += crossed ? c0[item[i]] : b1[c] * m.x(r, 1);
    m.y.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
    m.w.push_back(1.0);
    if (!crossed) m.slopes.push_back(m.x(r, 1));
  }
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(m.g);
  std::vector<std::size_t> slope_cols;
  if (crossed) {
    shape.extra.push_back({0, 0, static_cast<std::uint32_t>(items)});
    m.codes.push_back(item);
    m.point = {0.8, 0.5, -0.2, 0.5};
  } else {
    slope_cols.push_back(1);
    m.point = {0.8, 0.05, 0.4, -0.2, 0.5};
  }
  m.groupings = lmm::LmmGroupings::from_shape(shape, m.n, slope_cols, {});
  return m;
}

const Model& model(bool crossed) {
  static const Model blocked = make_model(false);
  static const Model cross = make_model(true);
  return crossed ? cross : blocked;
}

workspace::GlmmWorkspace workspace_for(const Model& m) {
  auto ws = workspace::GlmmWorkspace::from_groupings(
      m.groupings, static_cast<std::uint8_t>(spec::FamilyTag::Binomial), 0, m.p, m.n, 1,
      m.crossed ? workspace::kLayoutStructured : workspace::kLayoutBlocked);
  ws.prior_weights = m.w;
  if (!m.crossed) ws.z_slopes = m.slopes;
  const fit::FitOptions options = fit::FitOptions::for_design(m.p);
  fit::glmm_road::prep_glmm_design(ws, m.n, options, m.cluster, m.codes);
  ws.grad_search_cold = ws.grad_search_warm = true;
  return ws;
}

// One deviance evaluation / one gradient at the model's point, through the gradient search.
void run_search(benchmark::State& state, int what) {
  const Model& m = model(state.range(0) != 0);
  workspace::GlmmWorkspace ws = workspace_for(m);
  const glmm::deviance::DevianceData data =
      glmm::deviance::deviance_data(ws, linalg::view_of(m.x), m.y, m.cluster);
  std::vector<double> failed;
  glmm::GradSearch search(ws, data, false, 1.0, 0.0, failed);
  std::vector<double> x = m.point, g(x.size());
  if (!search.evaluate(x).first) state.SkipWithError("evaluation failed");
  search.keep_mode();
  if (!search.evaluate(x).first || !search.gradient(g)) state.SkipWithError("gradient failed");
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    if (what == 0) {
      benchmark::DoNotOptimize(search.evaluate(x));
    } else {
      benchmark::DoNotOptimize(search.gradient(g));
    }
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_Deviance(benchmark::State& state) { run_search(state, 0); }
void BM_AssembledGradient(benchmark::State& state) { run_search(state, 1); }

// A whole fit through the GLMM road with the closed-form gradient (1) or without a gradient (0).
void BM_Fit(benchmark::State& state) {
  const Model& m = model(state.range(0) != 0);
  std::uint64_t solves = 0;
  double objective = 0.0;
  for (auto _ : state) {
    workspace::GlmmWorkspace ws = workspace_for(m);
    ws.exact_gradient = state.range(1) != 0;
    const fit::FitOptions options = fit::FitOptions::for_design(m.p);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(m.p);
    const auto view = fit::glmm_road::run_glmm_on(ws, linalg::view_of(m.x), m.y, m.n, m.p, workspace::kNaN,
                                                  m.cluster, nullptr, options, scaling);
    solves = ws.search_solves;
    objective = view.outcome.objective;
  }
  state.counters["search_solves"] = benchmark::Counter(static_cast<double>(solves));
  state.counters["objective"] = benchmark::Counter(objective);
}

BENCHMARK(BM_Deviance)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembledGradient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fit)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
