// Adaptive-quadrature deviance evaluations of a random-intercept GLMM: 10,000 rows, 500 groups
// (binary logit and probit, Poisson), nagq 7 and 25, warm-started from the previous mode as
// inside an outer optimizer. Each case runs twice: with the closed-form node sums and with the
// row-by-row node loop forced (generic), both with a cached cluster row index and without one
// (node by node). Counters: evaluations per second, heap allocations per evaluation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "glmm/agq.h"
#include "glmm/workspace.h"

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
