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

#include <Eigen/Core>

#include "glmm/exact_entry.h"
#include "glmm/laplace_deviance.h"
#include "glmm/workspace.h"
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
