// The exact joint Hessian of the Laplace deviance against a finite-difference one.
//
// Model: binomial-logit (1 + x | g) with five fixed effects (P = 3 + 5 = 8) on 10,000 rows in 500
// groups (more rows than the row block, so the Hessian runs in row blocks). The finite-difference
// Hessian of P = 8 parameters needs 1 + 2P + 4 P (P - 1) / 2 = 129 Laplace evaluations; the
// benchmark times those 129 evaluations from the modes at the point (a lower bound of its cost)
// and one exact Hessian (the double re-solve and one dual pass of width 8).
//
// Run: build with -DVELTRA_BENCH=ON, then build/<dir>/bench/glmm_hessian_bench.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <sys/resource.h>

#include <Eigen/Core>

#include "glmm/derivative/dual_scratch.h"
#include "glmm/assembled/exact_entry.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"
#include "lmm/groupings.h"
#include "spec/model.h"

namespace {

using veltra::glmm::workspace::GlmmWorkspace;

constexpr std::size_t kRows = 10000, kGroups = 500, kFixed = 5;

struct Case {
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> extra;
  std::vector<double> point{0.8, 0.1, 0.3, -0.2, 0.5, 0.05, 0.05, 0.05};
  GlmmWorkspace ws;

  static GlmmWorkspace make_ws() {
    veltra::lmm::ReShape shape;
    shape.primary_levels = kGroups;
    auto gr = veltra::lmm::LmmGroupings::from_shape(shape, kRows, std::vector<std::size_t>{1}, {});
    const auto fam = veltra::spec::Family::binomial(veltra::spec::BinomialLink::Logit);
    return GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), kFixed, kRows,
                                         1, veltra::glmm::workspace::kLayoutBlocked);
  }

  Case() : x(kRows, kFixed), y(kRows), g(kRows), ws(make_ws()) {
    std::mt19937_64 rng(20261212);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> b0(kGroups), b1(kGroups);
    for (std::size_t k = 0; k < kGroups; ++k) {
      b0[k] = 0.8 * normal(rng);
      b1[k] = 0.1 * b0[k] / 0.8 + 0.3 * normal(rng);
    }
    std::vector<double> slopes(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      g[i] = static_cast<std::uint32_t>(i % kGroups);
      x(r, 0) = 1.0;
      for (Eigen::Index j = 1; j < static_cast<Eigen::Index>(kFixed); ++j) x(r, j) = normal(rng);
      slopes[i] = x(r, 1);
      const double eta = -0.2 + 0.5 * x(r, 1) + 0.05 * (x(r, 2) + x(r, 3) + x(r, 4)) + b0[g[i]] +
                         b1[g[i]] * x(r, 1);
      y[i] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
    }
    ws.z_slopes = slopes;
    std::copy(point.begin(), point.end(), ws.params.begin());
  }
};

Case& the_case() {
  static Case c;
  return c;
}

void BM_ExactHessian(benchmark::State& state) {
  Case& c = the_case();
  std::vector<double> grad(8);
  Eigen::MatrixXd h(8, 8);
  for (auto _ : state) {
    const std::uint8_t status = veltra::glmm::assembled::joint_hessian_columns(
        c.ws, veltra::linalg::view_of(c.x), c.y, c.g, c.extra, kFixed, kRows, grad,
        veltra::linalg::mut_view_of(h));
    if (status != 0) state.SkipWithError("exact Hessian not written");
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_ExactHessian)->Unit(benchmark::kMillisecond);

// The 129 Laplace evaluations of a finite-difference Hessian of 8 parameters, each warm-started
// from the modes at the point (steps of 1e-4).
void BM_FiniteDifferenceEvaluations(benchmark::State& state) {
  Case& c = the_case();
  const veltra::glmm::deviance::DevianceData data =
      veltra::glmm::deviance::deviance_data(c.ws, veltra::linalg::view_of(c.x), c.y, c.g);
  veltra::glmm::deviance::laplace_deviance(c.ws, data, c.point, 0);
  const std::vector<double> modes = c.ws.pirls.u;
  std::vector<double> probe = c.point;
  for (auto _ : state) {
    double sum = 0.0;
    for (int e = 0; e < 129; ++e) {
      probe = c.point;
      probe[static_cast<std::size_t>(e) % 8] += 1e-4;
      probe[static_cast<std::size_t>(e / 8) % 8] -= 1e-4;
      std::copy(modes.begin(), modes.end(), c.ws.pirls.u.begin());
      sum += veltra::glmm::deviance::laplace_deviance(c.ws, data, probe, 0);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_FiniteDifferenceEvaluations)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Bytes held by a vector.
template <class V>
double bytes(const V& v) {
  return static_cast<double>(v.capacity() * sizeof(typename V::value_type));
}

// The dual-number storage of the cached scratch of a width-4 Hessian.
double dual_bytes(veltra::glmm::derivative::GlmmDualScratch& s) {
  auto& b = s.as<veltra::dual::Dual<4>>();
  const auto& p = b.pirls;
  double sum = bytes(b.params) + bytes(b.beta) + bytes(b.dual_grad);
  for (const auto* v : {&p.eta, &p.mu, &p.weights, &p.eta_fixed, &p.row_aux, &p.zl_rows, &p.lambda, &p.u,
                        &p.u_prev, &p.rhs, &p.blocks, &p.agq_work})
    sum += bytes(*v);
  for (const auto* v : {&b.structured.blocks, &b.structured.coupling, &b.structured.tail,
                        &b.structured.zl_rows, &b.structured.extra_lambdas, &b.step.obs_blocks,
                        &b.step.cluster_blocks, &b.step.coupling, &b.step.tail, &b.step.step})
    sum += bytes(*v);
  const auto& a = b.asm_bufs;
  for (const auto* v : {&a.tail_inv, &a.tail_work, &a.grad, &a.grad_aux, &a.u_acc, &a.u_acc_aux,
                        &a.param_u, &a.u_rhs, &a.coupling, &a.blocks, &a.obs_blocks, &a.obs_coupling,
                        &a.obs_tail})
    sum += bytes(*v);
  if (b.stream) {
    const auto& r = *b.stream;
    for (const auto* v : {&r.range_eta, &r.range_mu, &r.range_weights, &r.range_scores, &r.range_zl,
                          &r.primary_lambda})
      sum += bytes(*v);
  }
  return sum;
}

// A crossed Poisson model (1 | subject) + (1 | item), 500 subjects by 40 items, n rows: the
// exact Hessian streams its dual rows in blocks of 4096, so the dual storage does not grow
// with n. Counters: the scratch's dual bytes and the process's peak resident set.
void BM_StructuredStreamedHessian(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::uint32_t kSubjects = 500, kItems = 40;
  veltra::lmm::ReShape shape;
  shape.primary_levels = kSubjects;
  shape.extra.push_back({0, 0u, kItems});
  auto gr = veltra::lmm::LmmGroupings::from_shape(shape, n, {}, {});
  const auto fam = veltra::spec::Family::poisson();
  GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), 2, n,
                                                   1, veltra::glmm::workspace::kLayoutStructured);
  Eigen::MatrixXd x(static_cast<Eigen::Index>(n), 2);
  std::vector<double> y(n);
  std::vector<std::uint32_t> g(n);
  std::vector<std::vector<std::uint32_t>> extra(1, std::vector<std::uint32_t>(n));
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> bs(kSubjects), bi(kItems);
  for (double& v : bs) v = 0.5 * normal(rng);
  for (double& v : bi) v = 0.3 * normal(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    g[i] = static_cast<std::uint32_t>(i % kSubjects);
    extra[0][i] = static_cast<std::uint32_t>((i / kSubjects + i * 7) % kItems);
    x(r, 0) = 1.0;
    x(r, 1) = normal(rng);
    y[i] = std::poisson_distribution<int>(std::exp(0.2 + 0.3 * x(r, 1) + bs[g[i]] + bi[extra[0][i]]))(rng);
  }
  ws.extra_codes = extra;
  const std::vector<double> point{0.5, 0.3, 0.2, 0.3};
  std::copy(point.begin(), point.end(), ws.params.begin());
  std::vector<double> grad(4);
  Eigen::MatrixXd h(4, 4);
  for (auto _ : state) {
    const std::uint8_t status = veltra::glmm::assembled::joint_hessian_columns(
        ws, veltra::linalg::view_of(x), y, g, extra, 2, n, grad, veltra::linalg::mut_view_of(h));
    if (status != 0) state.SkipWithError("exact Hessian not written");
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["dual_MiB"] = ws.dual_scratch ? dual_bytes(*ws.dual_scratch) / 1048576.0 : 0.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StructuredStreamedHessian)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
