// Adaptive-quadrature deviance evaluations of a random-intercept GLMM: 10,000 rows, 500 groups
// (binary logit and probit, Poisson), nagq 7 and 25, warm-started from the previous mode as
// inside an outer optimizer. Each case runs twice: with the closed-form node sums and with the
// row-by-row node loop forced (generic), both with a cached cluster row index and without one
// (node by node). Counters: evaluations per second, heap allocations per evaluation. The
// node_sums cases time the node sums alone (see there).
//
// Node sums alone, 2026-12-12, shared 8-core 2.6 GHz machine, generic / fast (medians of 5,
// all from one run):
//   logit    k 7: 2156 / 356 us (6.1x)    k 25: 6994 / 1054 us (6.6x)
//   Poisson  k 7: 1980 / 92 us (22x)      k 25: 6600 / 229 us (29x)   (clusters collapse)
//   probit   k 7: 2756 / 369 us (7.5x)    k 25: 9870 / 1075 us (9.2x)
// (before the table-driven log1p and the table ln Phi, medians of 5: logit 2134 / 481 us
// (4.4x) and 7231 / 1357 us (5.3x); probit 2827 / 988 us (2.9x) and 10120 / 3165 us (3.2x).)
// Logit: per (row, node) one log1p remains (a table-driven logarithm of 1 + t with the rounding
// error of 1 + t carried into its reduced argument, no division), about 45% of the fast time;
// the exponential is shared by a cluster's rows. Probit has no closed form in the shared shift:
// both loops need ln Phi per (row, node); the fast route's is a degree-11 table polynomial per
// value (ln_phi_poly_fill, about 60% of its time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "glmm/agq/agq.h"
#include "glmm/agq/fast.h"
#include "glmm/workspace/workspace.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;

constexpr std::size_t kRows = 10000;
constexpr std::size_t kGroups = 500;

struct Setup {
  spec::Family family;
  Eigen::MatrixXd x;
  std::vector<double> y, w, slopes;
  std::vector<std::uint32_t> g;
  glmm::workspace::GlmmWorkspace ws;
  glmm::agq::ClusterRowIndex index;
  std::vector<double> theta, beta;
};

Setup make(spec::Family fam, std::uint8_t nagq) {
  std::mt19937_64 rng(4242);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd x(kRows, 2);
  std::vector<double> y(kRows), w(kRows, 1.0);
  std::vector<std::uint32_t> g(kRows);
  std::vector<double> b(kGroups);
  for (double& v : b) v = 0.9 * normal(rng);
  const bool poisson = fam.tag == spec::FamilyTag::Poisson;
  for (std::size_t i = 0; i < kRows; ++i) {
    g[i] = static_cast<std::uint32_t>(i % kGroups);
    x(static_cast<Eigen::Index>(i), 0) = 1.0;
    x(static_cast<Eigen::Index>(i), 1) = normal(rng);
    const double eta = (poisson ? 0.3 : -0.4) + 0.6 * x(static_cast<Eigen::Index>(i), 1) + b[g[i]];
    if (poisson) {
      y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    } else {
      y[i] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
    }
  }
  lmm::ReShape shape;
  shape.primary_levels = kGroups;
  lmm::LmmGroupings groupings = lmm::LmmGroupings::from_shape(shape, kRows, {}, {});
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      std::move(groupings), fam.tag_code(), fam.link_code(), 2, kRows, nagq,
      glmm::workspace::kLayoutBlocked);
  ws.prior_weights = w;
  Setup s{fam, std::move(x), std::move(y), std::move(w), {}, std::move(g), std::move(ws), {},
          {0.9}, {poisson ? 0.3 : -0.4, 0.6}};
  s.index = glmm::agq::ClusterRowIndex::build(s.g, kGroups);
  return s;
}

void run(benchmark::State& state, spec::Family fam, std::uint8_t nagq, bool generic,
         bool with_index) {
  Setup s = make(fam, nagq);
  const glmm::deviance::BlockedInputs in{fam, &s.ws.groupings, 0.0, 0.0, false, s.slopes,
                                         linalg::view_of(s.x), s.y, s.w, false, s.g,
                                         std::nullopt, kRows};
  std::vector<double> theta = s.theta, beta = s.beta;
  const glmm::agq::ClusterRowIndex* index = with_index ? &s.index : nullptr;
  double value = glmm::agq::agq_deviance<double>(in, theta, beta, s.ws.pirls, nullptr, nagq,
                                                 index, generic);
  const std::uint64_t before = g_allocations.load();
  std::size_t evals = 0;
  for (auto _ : state) {
    theta[0] = evals % 2 == 0 ? 0.9 * 1.01 : 0.9;
    value = glmm::agq::agq_deviance<double>(in, theta, beta, s.ws.pirls, nullptr, nagq, index,
                                            generic);
    benchmark::DoNotOptimize(value);
    ++evals;
  }
  state.counters["evals_per_s"] =
      benchmark::Counter(static_cast<double>(evals), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(evals);
  state.counters["deviance"] = value;
}

// The node sums alone, at the mode one evaluation left: the closed forms (agq_fast, with the
// cached index) against the row-by-row loop of the quadrature (cluster_node_sum over the same
// rule), so that the inner solve does not dilute the comparison. Counter: clusters per second.
void node_sums(benchmark::State& state, spec::Family fam, std::uint8_t nagq, bool generic) {
  Setup s = make(fam, nagq);
  const glmm::deviance::BlockedInputs in{fam, &s.ws.groupings, 0.0, 0.0, false, s.slopes,
                                         linalg::view_of(s.x), s.y, s.w, false, s.g,
                                         std::nullopt, kRows};
  std::vector<double> theta = s.theta, beta = s.beta;
  glmm::workspace::PirlsScratch<double>& pirls = s.ws.pirls;
  double value = glmm::agq::agq_deviance<double>(in, theta, beta, pirls, nullptr, nagq, &s.index);
  const std::vector<double> mode_terms(pirls.agq_work.begin(),
                                       pirls.agq_work.begin() + static_cast<std::ptrdiff_t>(kGroups));
  const glmm::agq::GhRule rule = glmm::agq::gh_rule(nagq);
  std::vector<double> grid;  // (z, ln w + z^2) per node
  for (std::size_t m = 0; m < nagq; ++m) {
    grid.push_back(rule.nodes[m]);
    grid.push_back(std::log(rule.weights[m]) + rule.nodes[m] * rule.nodes[m]);
  }
  const glmm::agq::NodeSumContext<double> ctx{fam,        0.0,         1,      nagq,
                                              grid,       pirls.u,     pirls.blocks,
                                              pirls.lambda, pirls.eta_fixed, s.slopes,
                                              s.y,        s.w,         mode_terms};
  const glmm::agq_fast::FastInputs fin{fam,
                                       0.0,
                                       std::span<const double>(pirls.eta).first(kRows),
                                       std::span<const double>(pirls.mu).first(kRows),
                                       s.y,
                                       s.w,
                                       std::span<const double>(pirls.eta_fixed).first(kRows),
                                       s.g,
                                       pirls.u,
                                       pirls.blocks,
                                       pirls.lambda[0],
                                       rule,
                                       kRows,
                                       kGroups};
  std::vector<double> sums(kGroups);
  std::span<double> work(pirls.agq_work);
  const std::span<double> fast_sums = work.subspan(3 * kGroups, kGroups);
  const std::uint64_t before = g_allocations.load();
  std::size_t calls = 0;
  for (auto _ : state) {
    if (generic) {
      for (std::size_t j = 0; j < kGroups; ++j)
        glmm::agq::cluster_node_sum<double>(ctx, s.index, j, &sums[j]);
      benchmark::DoNotOptimize(sums.data());
    } else {
      std::fill(fast_sums.begin(), fast_sums.end(), 0.0);
      if (glmm::agq_fast::route_of(fam) == glmm::agq_fast::Route::Probit) {
        glmm::agq_fast::probit_sums(fin, &s.index, pirls.agq_values, pirls.agq_clusters, work);
      } else {
        glmm::agq_fast::scalar_sums(fin,
                                    glmm::agq_fast::route_of(fam) == glmm::agq_fast::Route::Bounded,
                                    &s.index, pirls.agq_values, pirls.agq_clusters, work);
      }
      benchmark::DoNotOptimize(fast_sums.data());
    }
    ++calls;
  }
  double total = 0.0;
  for (std::size_t j = 0; j < kGroups; ++j) total += std::log(generic ? sums[j] : fast_sums[j]);
  state.counters["clusters_per_s"] = benchmark::Counter(
      static_cast<double>(calls * kGroups), benchmark::Counter::kIsRate);
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(calls);
  state.counters["sum_ln_S"] = total;
  benchmark::DoNotOptimize(value);
}

const spec::Family kLogit = spec::Family::binomial(spec::BinomialLink::Logit);
const spec::Family kProbit = spec::Family::binomial(spec::BinomialLink::Probit);
const spec::Family kPoisson = spec::Family::poisson();

}  // namespace

#define AGQ_CASE(NAME, FAM, K)                                                               \
  BENCHMARK_CAPTURE(run, NAME##_k##K##_fast_index, FAM, K, false, true)                      \
      ->Unit(benchmark::kMillisecond);                                                       \
  BENCHMARK_CAPTURE(run, NAME##_k##K##_generic_index, FAM, K, true, true)                    \
      ->Unit(benchmark::kMillisecond);                                                       \
  BENCHMARK_CAPTURE(run, NAME##_k##K##_fast_node_major, FAM, K, false, false)                \
      ->Unit(benchmark::kMillisecond);                                                       \
  BENCHMARK_CAPTURE(run, NAME##_k##K##_generic_node_major, FAM, K, true, false)              \
      ->Unit(benchmark::kMillisecond);

AGQ_CASE(logit, kLogit, 7)
AGQ_CASE(logit, kLogit, 25)
AGQ_CASE(probit, kProbit, 7)
AGQ_CASE(poisson, kPoisson, 7)
AGQ_CASE(poisson, kPoisson, 25)

#define NODE_SUM_CASE(NAME, FAM, K)                                                          \
  BENCHMARK_CAPTURE(node_sums, NAME##_k##K##_fast, FAM, K, false)                            \
      ->Unit(benchmark::kMicrosecond);                                                       \
  BENCHMARK_CAPTURE(node_sums, NAME##_k##K##_generic, FAM, K, true)                          \
      ->Unit(benchmark::kMicrosecond);

NODE_SUM_CASE(logit, kLogit, 7)
NODE_SUM_CASE(logit, kLogit, 25)
NODE_SUM_CASE(probit, kProbit, 7)
NODE_SUM_CASE(probit, kProbit, 25)
NODE_SUM_CASE(poisson, kPoisson, 7)
NODE_SUM_CASE(poisson, kPoisson, 25)
