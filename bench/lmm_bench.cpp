// Dense LMM kernel: cost of one deviance evaluation (and gradient) after the theta-free
// precomputation, and the cost of that precomputation (one pass over the rows plus the tables).
// Model: G = 1000 groups, random intercept and slope (q = 2), p = 5, n = 100000 rows.
#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "lmm/groupings.h"
#include "lmm/kernel/deviance.h"
#include "lmm/lmm_kernel.h"
#include "lmm/pg_grad.h"

namespace {

using namespace veltra;

// Simulated data and the grouping layout that matches them; x, y and g hold one entry or row per
// observation, in the same order.
struct Problem {
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  // Stays empty, since the model has a single grouping factor.
  std::vector<std::vector<std::uint32_t>> extra;
  lmm::LmmGroupings layout;
};

// Built once, on the first call, and then shared read-only by the benchmarks. Callers reach it
// before their timed loop, so the simulation is not measured.
const Problem& problem() {
  static const Problem prob = [] {
    const std::size_t n = 100000, p = 5, G = 1000;
    Problem pr;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> z;
    pr.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    std::vector<double> b0(G), b1(G);
    for (std::size_t k = 0; k < G; ++k) b0[k] = z(rng), b1[k] = 0.5 * z(rng);
    for (std::size_t i = 0; i < n; ++i) {
      // Groups are interleaved and balanced: rows 0, 1000, 2000 and so on belong to group 0, which
      // gives 100 rows per group.
      const auto gi = static_cast<std::uint32_t>(i % G);
      pr.g.push_back(gi);
      pr.x(static_cast<Eigen::Index>(i), 0) = 1.0;
      for (std::size_t j = 1; j < p; ++j) pr.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = z(rng) + 0.2 * static_cast<double>(j);
      const double x1 = pr.x(static_cast<Eigen::Index>(i), 1);
      pr.y.push_back(1.0 + 0.5 * x1 + b0[gi] + b1[gi] * x1 + z(rng));
    }
    spec::ReStructure re;
    re.primary_levels = static_cast<std::uint32_t>(G);
    // Column 1 of x carries the random slope, matching the b1 * x1 term in the simulated response.
    re.primary_slopes = {1};
    const std::vector<std::size_t> slopes{1};
    pr.layout = lmm::LmmGroupings::from_cluster_spec_ext(std::optional(re), n, slopes, {});
    return pr;
  }();
  return prob;
}

// Fills the kernel's statistics from the rows, then the theta-free tables. The reset lets
// BM_Precompute call this repeatedly on one kernel without counting the rows twice. The rotation
// has to follow the last row and precede both precomputations, which work from the rotated
// statistics.
void accumulate(lmm::LmmKernel& k, const Problem& pr) {
  auto& dk = k.dense();
  dk.stats->reset();
  dk.stats->add_rows_multi(linalg::view_of(pr.x), pr.y, pr.g, pr.extra, std::nullopt);
  dk.stats->rotate_to_kernel_basis();
  lmm::kernel::precompute_balanced_collapse(*dk.stats, *dk.scratch);
  lmm::kernel::precompute_group_regressions(*dk.stats, *dk.scratch);
}

// Gives each caller its own kernel, ready for deviance calls. The literal 5 must equal the column
// count p set in problem().
lmm::LmmKernel ready_kernel(lmm::Criterion crit) {
  const auto& pr = problem();
  auto k = lmm::LmmKernel::for_layout(5, pr.layout, crit);
  accumulate(k, pr);
  return k;
}

// One pass over the 100000 rows into the sufficient statistics, rotation into the kernel basis
// and both theta-free precomputations.
void BM_Precompute(benchmark::State& state) {
  const auto& pr = problem();
  auto k = lmm::LmmKernel::for_layout(5, pr.layout, lmm::Criterion::Reml);
  for (auto _ : state) {
    accumulate(k, pr);
    benchmark::DoNotOptimize(k.dense().scratch->n_regressions);
  }
  // The rate counter multiplies by the iteration count and divides by elapsed time, so 10 ms per
  // pass would show as 10 million rows/s.
  state.counters["rows/s"] = benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Precompute)->Unit(benchmark::kMillisecond);

// The theta-free tables alone (statistics already accumulated).
void BM_PrecomputeTablesOnly(benchmark::State& state) {
  auto k = ready_kernel(lmm::Criterion::Reml);
  auto& dk = k.dense();
  // No reset or row pass here: the loop leaves out the cost that grows with n and times the tables
  // on statistics accumulated once.
  for (auto _ : state) {
    lmm::kernel::precompute_balanced_collapse(*dk.stats, *dk.scratch);
    lmm::kernel::precompute_group_regressions(*dk.stats, *dk.scratch);
    benchmark::DoNotOptimize(dk.scratch->n_regressions);
  }
}
BENCHMARK(BM_PrecomputeTablesOnly)->Unit(benchmark::kMicrosecond);

// Three entries because q = 2 gives q(q + 1) / 2 = 3 covariance parameters; the gradient buffer
// below has the same length.
const std::vector<double> kTheta{0.9, -0.2, 0.4};

void BM_Deviance(benchmark::State& state) {
  auto k = ready_kernel(state.range(0) ? lmm::Criterion::Reml : lmm::Criterion::Ml);
  // A zero count would mean timing the other route under this name. After SkipWithError the
  // range-for loop runs no iterations, so no early return is needed.
  if (k.dense().scratch->n_regressions == 0) state.SkipWithError("group-regression route not in force");
  for (auto _ : state) benchmark::DoNotOptimize(k.deviance(kTheta));
  state.counters["evals/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Deviance)->Arg(1)->Arg(0)->ArgName("reml")->Unit(benchmark::kMicrosecond);

// The same evaluation through the general family route.
void BM_DevianceFamilyRoute(benchmark::State& state) {
  auto k = ready_kernel(lmm::Criterion::Reml);
  // Must come after ready_kernel, whose precomputation sets this count. Only this benchmark's own
  // kernel is changed.
  k.dense().scratch->n_regressions = 0;
  for (auto _ : state) benchmark::DoNotOptimize(k.deviance(kTheta));
  state.counters["evals/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DevianceFamilyRoute)->Unit(benchmark::kMicrosecond);

void BM_DevianceAndGradient(benchmark::State& state) {
  auto k = ready_kernel(lmm::Criterion::Reml);
  std::vector<double> g(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k.deviance(kTheta));
    // The gradient call takes no theta, so it depends on what the deviance call just before it
    // left in the scratch. Keep the two in this order; the reported time covers the pair.
    benchmark::DoNotOptimize(lmm::pg_grad::pg_gradient(*k.dense().stats, *k.dense().scratch, g));
  }
  state.counters["evals/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DevianceAndGradient)->Unit(benchmark::kMicrosecond);

}  // namespace
