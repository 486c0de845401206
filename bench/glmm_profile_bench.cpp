// Laplace deviance evaluations with the fixed effects profiled inside the inner solve
// (beta_mode 1: plain profile, 2: exact Laplace profile) against evaluations with them held
// (beta_mode 0), on the data of glmm_deviance_bench (100,000 rows, 2,000 groups, (1 | g) logit
// and (1 + x | g) Poisson) widened to p = 5 and p = 20 fixed-effect columns (the extra columns
// standard normal with effects 0.05). Each iteration evaluates at theta and at theta scaled by
// 1.01 in turn, every solve warm-started from the mode (and, profiled, the fixed effects) the
// previous one left, as inside the covariance-only stage. Counters: evaluations per second,
// heap allocations per evaluation, the objective at theta.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "glmm/laplace_deviance.h"
#include "glmm/workspace.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veltra;

constexpr std::size_t kRows = 100000;
constexpr std::size_t kGroups = 2000;

struct Case {
  const char* name;
  spec::Family family;
  std::size_t q;
  std::vector<double> theta;
  std::vector<double> beta;  // intercept, x
};

const Case kCases[] = {
    {"logit_q1", spec::Family::binomial(spec::BinomialLink::Logit), 1, {0.8}, {-0.5, 0.8}},
    {"poisson_q2", spec::Family::poisson(), 2, {0.5, 0.1, 0.3}, {0.3, 0.4}},
};

struct Data {
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::vector<double> beta;
};

// The generator of glmm_deviance_bench, with p - 2 further covariates.
Data generate(const Case& c, std::size_t p) {
  Data d{Eigen::MatrixXd(kRows, p), std::vector<double>(kRows), std::vector<std::uint32_t>(kRows), c.beta};
  d.beta.resize(p, 0.05);
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b0(kGroups), b1(kGroups);
  for (std::size_t k = 0; k < kGroups; ++k) {
    b0[k] = c.theta[0] * normal(rng);
    b1[k] = c.q == 2 ? c.theta[1] * b0[k] / c.theta[0] + c.theta[2] * normal(rng) : 0.0;
  }
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    d.g[i] = static_cast<std::uint32_t>(i % kGroups);
    d.x(r, 0) = 1.0;
    d.x(r, 1) = normal(rng);
    double eta = c.beta[0] + c.beta[1] * d.x(r, 1) + b0[d.g[i]] + b1[d.g[i]] * d.x(r, 1);
    for (std::size_t j = 2; j < p; ++j) {
      d.x(r, static_cast<Eigen::Index>(j)) = normal(rng);
      eta += 0.05 * d.x(r, static_cast<Eigen::Index>(j));
    }
    if (c.family.tag == spec::FamilyTag::Poisson) {
      d.y[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    } else {
      d.y[i] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
    }
  }
  return d;
}

// range(0): case; range(1): p; range(2): beta_mode.
void BM_ProfiledLaplace(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const auto p = static_cast<std::size_t>(state.range(1));
  const auto mode = static_cast<std::uint8_t>(state.range(2));
  const Data d = generate(c, p);
  lmm::ReShape shape;
  shape.primary_levels = kGroups;
  std::vector<std::size_t> slopes;
  if (c.q == 2) slopes.push_back(1);
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      lmm::LmmGroupings::from_shape(shape, kRows, slopes, {}), c.family.tag_code(),
      c.family.link_code(), p, kRows, 1, glmm::workspace::kLayoutBlocked);
  if (c.q == 2) ws.z_slopes.assign(d.x.col(1).data(), d.x.col(1).data() + kRows);
  const auto data = glmm::deviance::deviance_data(ws, veltra::linalg::view_of(d.x), d.y, d.g);

  std::vector<double> at = c.theta, moved = c.theta;
  for (double& t : moved) t *= 1.01;
  if (mode == 0) {
    at.insert(at.end(), d.beta.begin(), d.beta.end());
    moved.insert(moved.end(), d.beta.begin(), d.beta.end());
  } else {
    ws.beta = d.beta;
  }
  const double objective = glmm::deviance::laplace_deviance(ws, data, at, mode);

  const std::uint64_t allocations_before = g_allocations.load();
  for (int k = 0; k < 5; ++k) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, mode));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, mode));
  }
  const double allocations = static_cast<double>(g_allocations.load() - allocations_before) / 10.0;

  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, moved, mode));
    benchmark::DoNotOptimize(glmm::deviance::laplace_deviance(ws, data, at, mode));
    evaluations += 2;
  }
  state.counters["evals_per_s"] =
      benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] = allocations;
  state.counters["objective"] = objective;
  state.counters["unconverged"] = ws.unconverged_solves;
  state.SetLabel(c.name);
}
BENCHMARK(BM_ProfiledLaplace)
    ->ArgsProduct({{0, 1}, {5, 20}, {0, 1, 2}})
    ->ArgNames({"case", "p", "mode"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
