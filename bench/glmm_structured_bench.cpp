// Warm-started Laplace deviance evaluations of crossed binary GLMMs, (1 | subj) + (1 | item),
// in the structured layout (subjects the primary grouping, items the crossed tail): 316 x 24
// (7,584 rows) and 5,000 x 400 at 100,000 rows, with the dense and the sparse tail. Each
// iteration evaluates at theta and at theta scaled by 1.01 in turn (fixed effects held), each
// solve starting from the mode the previous one left; the exact-profile cases evaluate the fit's
// objective with the fixed effects profiled on the Laplace objective. Seeded simulated data. Counters:
// evaluations per second, heap allocations per evaluation, peak resident memory (VmHWM, MB).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "glmm_bench_data.h"
#include "glmm/deviance/laplace.h"
#include "glmm/deviance/structured.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;
namespace workspace = veltra::glmm::workspace;
namespace deviance = veltra::glmm::deviance;
namespace pirls = veltra::glmm::pirls;

double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

struct Problem {
  std::size_t n = 0, subjects = 0, items = 0;
  Eigen::MatrixXd x;
  std::vector<double> y, w;
  std::vector<std::uint32_t> subj;
  std::vector<std::vector<std::uint32_t>> codes;
  lmm::LmmGroupings groupings;
  workspace::StructuredSchur schur;
  workspace::PirlsScratch<double> scratch;
  std::vector<double> blocks, coupling, tail, zl, lambdas;
  workspace::StructuredPattern pattern;

  Problem(std::size_t s, std::size_t it, std::size_t rows) : n(rows), subjects(s), items(it) {
    std::mt19937 rng(32);
    std::normal_distribution<double> norm;
    std::vector<double> bs(s), bi(it);
    for (double& v : bs) v = 0.9 * norm(rng);
    for (double& v : bi) v = 0.6 * norm(rng);
    x.resize(static_cast<Eigen::Index>(n), 2);
    codes.assign(1, std::vector<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t a = i % s;
      const std::size_t b = rows == s * it ? i / s : rng() % it;
      x(static_cast<Eigen::Index>(i), 0) = 1.0;
      x(static_cast<Eigen::Index>(i), 1) = static_cast<double>(b % 2);
      subj.push_back(static_cast<std::uint32_t>(a));
      codes[0][i] = static_cast<std::uint32_t>(b);
      const double eta = -0.3 + 0.6 * static_cast<double>(b % 2) + bs[a] + bi[b];
      y.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
      w.push_back(1.0);
    }
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(s);
    shape.extra.push_back({0, 0, static_cast<std::uint32_t>(it)});
    groupings = lmm::LmmGroupings::from_shape(shape, n, {}, {});
    scratch = workspace::PirlsScratch<double>::for_shape(n, groupings.n_re, 1, s, 1);
    blocks.assign(s + 1, 0.0);
    coupling.assign(6 * n + 1, 0.0);
    tail.assign(it * it + 1, 0.0);
    zl.assign(n + 1, 0.0);
    lambdas.assign(6, 0.0);
    pattern.extra_cols.assign(6 * n, 0);
    pattern.extra_counts.assign(n, 0);
    pattern.coupling_cols.assign(6 * n, 0);
    pattern.coupling_ptr.assign(s + 1, 0);
    pattern.extra_slots.assign(6 * n, 0);
    const std::vector<double> params = {0.9, 0.6};
    workspace::build_packed_m<double>(groupings, params, {}, codes, scratch.lambda, subj, zl, lambdas,
                                      pattern.extra_cols, pattern.extra_counts, n);
    pirls::build_coupling_csr(subj, pattern.extra_cols, pattern.extra_counts, s, n, pattern.coupling_cols,
                              pattern.coupling_ptr, pattern.extra_slots);
    schur = workspace::build_structured_schur(it, pattern.coupling_cols, pattern.coupling_ptr, 1);
  }

  double eval(std::span<const double> params, std::span<double> beta, bool sparse) {
    deviance::StructuredInputs in;
    in.family = spec::Family::binomial(spec::BinomialLink::Logit);
    in.groupings = &groupings;
    in.tolerance = 1e-9;
    in.tolerance_given = true;
    in.extra_codes = codes;
    in.x = linalg::view_of(x);
    in.y = y;
    in.prior_weights = w;
    in.cluster_ids = subj;
    in.n = n;
    in.sparse_tail = sparse ? &schur : nullptr;
    return deviance::structured_laplace_deviance<double>(in, params, beta, scratch,
                                                         {blocks, coupling, tail, zl, lambdas}, pattern, nullptr)
        .deviance;
  }
};

// Times eval(theta) at a and b in turn, each solve starting where the previous one left the
// modes; the deviance counter is the value at a.
template <class Eval>
void time_evaluations(benchmark::State& state, const Eval& eval) {
  const std::vector<double> a = {0.9, 0.6}, b = {0.909, 0.606};
  const double dev = eval(a);
  eval(b);
  std::uint64_t evals = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(eval(evals % 2 == 0 ? a : b));
    ++evals;
  }
  const std::uint64_t allocs = g_allocations.load() - before;
  state.counters["evals_per_s"] = benchmark::Counter(static_cast<double>(evals), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] = static_cast<double>(allocs) / static_cast<double>(evals == 0 ? 1 : evals);
  state.counters["deviance"] = dev;
  state.counters["peak_mb"] = peak_mb();
}

void run(benchmark::State& state, std::size_t s, std::size_t it, std::size_t rows, bool sparse) {
  Problem pb(s, it, rows);
  std::vector<double> beta = {-0.3, 0.6};
  time_evaluations(state, [&](const std::vector<double>& theta) { return pb.eval(theta, beta, sparse); });
}

// The fit's objective with the fixed effects profiled exactly on the Laplace objective (the
// covariance-only stage's evaluation), sparse tail, warm-started from the previous mode and beta.
void run_exact(benchmark::State& state, std::size_t s, std::size_t it, std::size_t rows) {
  Problem pb(s, it, rows);
  auto ws = workspace::GlmmWorkspace::from_groupings(lmm::LmmGroupings(pb.groupings),
                                                     spec::Family::binomial(spec::BinomialLink::Logit).tag_code(),
                                                     0, 2, pb.n, 1, workspace::kLayoutStructured);
  ws.extra_codes = pb.codes;
  workspace::prepare_structured_pattern(ws.pattern, ws.groupings, ws.extra_codes, pb.subj, pb.n);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(pb.x), pb.y, pb.subj);
  time_evaluations(state,
                   [&](const std::vector<double>& theta) { return deviance::laplace_deviance(ws, data, theta, 2); });
}

void BM_crossed_316x24_dense(benchmark::State& s) { run(s, 316, 24, 316 * 24, false); }
void BM_crossed_316x24_sparse(benchmark::State& s) { run(s, 316, 24, 316 * 24, true); }
void BM_crossed_100k_5000x400_dense(benchmark::State& s) { run(s, 5000, 400, 100000, false); }
void BM_crossed_100k_5000x400_sparse(benchmark::State& s) { run(s, 5000, 400, 100000, true); }
void BM_crossed_316x24_exact_profile(benchmark::State& s) { run_exact(s, 316, 24, 316 * 24); }
void BM_crossed_100k_5000x400_exact_profile(benchmark::State& s) { run_exact(s, 5000, 400, 100000); }

BENCHMARK(BM_crossed_316x24_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossed_316x24_sparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossed_100k_5000x400_dense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossed_100k_5000x400_sparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossed_316x24_exact_profile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossed_100k_5000x400_exact_profile)->Unit(benchmark::kMillisecond);

}  // namespace
