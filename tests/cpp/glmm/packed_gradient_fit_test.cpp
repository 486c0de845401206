// Packed-row fits through the GLMM road with the closed-form gradient against the same fits
// without a gradient (stop code 4 at the first gradient request, then the derivative-free
// stages): the same optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "fit/glmm_road.h"
#include "glmm/finishing.h"
#include "glmm/hessian_models.h"
#include "standardize/standardize.h"

namespace veltra::glmm::assembled {
namespace {

using namespace testmodels;

struct FitRun {
  double objective = 0.0;
  std::uint64_t search_solves = 0, gradients = 0;
  std::uint8_t stop = 255;
};

FitRun fit_once(const std::string& name, bool exact) {
  Model m = packed_design(name);
  auto ws = GlmmWorkspace::from_groupings(m.ws.groupings, m.family.tag_code(), m.family.link_code(), m.p,
                                          m.n, 1, workspace::kLayoutPacked);
  ws.z_slopes = m.ws.z_slopes;
  ws.exact_gradient = exact;
  ws.grad_search_cold = ws.grad_search_warm = true;
  fit::FitOptions options = fit::FitOptions::for_design(m.p);
  if (m.ws.has_prior_weights) options.weights = m.ws.prior_weights;
  fit::glmm_road::prep_glmm_design(ws, m.n, options, m.g, m.extra);
  const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(m.p);
  const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
      ws, linalg::view_of(m.x), m.y, m.n, m.p, workspace::kNaN, m.g, nullptr, options, scaling);
  EXPECT_EQ(view.outcome.converged, 1);
  return {view.outcome.objective, ws.search_solves, ws.last_stage.payload, ws.last_stage.code};
}

TEST(PackedGradientFit, WithoutAGradientTheSearchStopsAndTheOptimumStands) {
  for (const char* name : {"poisson_slopes", "cbind_slope"}) {
    SCOPED_TRACE(name);
    const FitRun exact = fit_once(name, true);
    const FitRun none = fit_once(name, false);
    // Log-likelihood to 1e-6: the objective is -2 log L plus a constant.
    EXPECT_NEAR(exact.objective, none.objective, 2e-6);
    EXPECT_GT(exact.gradients, 1u);
    EXPECT_EQ(none.stop, 4);
    EXPECT_EQ(none.gradients, 1u);
    EXPECT_EQ(none.search_solves, 1u);
    std::printf("%s: closed-form gradient %llu search solves (%llu gradients); objective %.10f "
                "vs %.10f without gradient\n",
                name, static_cast<unsigned long long>(exact.search_solves),
                static_cast<unsigned long long>(exact.gradients), exact.objective, none.objective);
  }
}

// A seeded Poisson design y ~ x + (1 | g) + (1 + x | h), 20 g levels and 12 h levels over 400
// rows, whose h slope has no variance: its diagonal factor entry ends near 0.
Model zero_slope_design() {
  std::mt19937 rng(20261213);
  const auto uniform = [&rng] { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; };
  const auto normal = [&uniform] {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  };
  const std::size_t n = 400, G = 20, H = 12;
  std::vector<double> ug(G), uh(H);
  for (double& v : ug) v = 0.5 * normal();
  for (double& v : uh) v = 0.4 * normal();
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(G);
  shape.extra.push_back({1, 0u, static_cast<std::uint32_t>(H)});
  const spec::Family fam = spec::Family::poisson();
  const std::vector<std::vector<std::size_t>> extra_slopes{{1}};
  Model m(fam, GlmmWorkspace::from_groupings(lmm::LmmGroupings::from_shape(shape, n, {}, extra_slopes),
                                             fam.tag_code(), fam.link_code(), 2, n, 1, workspace::kLayoutPacked));
  m.n = n;
  m.p = 2;
  m.x.resize(static_cast<Eigen::Index>(n), 2);
  m.extra.resize(1);
  std::vector<double> slopes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto g = static_cast<std::uint32_t>(rng() % G), h = static_cast<std::uint32_t>(rng() % H);
    const double x = normal();
    const double mu = std::exp(0.5 + 0.4 * x + ug[g] + uh[h]);
    // Poisson by inversion.
    double u = uniform(), p = std::exp(-mu), cdf = p;
    double y = 0.0;
    while (u > cdf && y < 1000.0) {
      y += 1.0;
      p *= mu / y;
      cdf += p;
    }
    m.g.push_back(g);
    m.extra[0].push_back(h);
    m.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    m.x(static_cast<Eigen::Index>(i), 1) = x;
    m.y.push_back(y);
    slopes.push_back(x);
  }
  m.ws.prior_weights.assign(n, 1.0);
  m.ws.z_slopes = slopes;
  return m;
}

// Packed models with more than two covariance parameters run a covariance-only stage (plain
// profile) before the joint stage; the first joint run takes the polish solver (trust radius 0.1,
// built on first use) exactly when that stage left a diagonal theta entry below 0.01.
TEST(PackedGradientFit, FirstJointRunAfterTheCovarianceStagePolishesNearZero) {
  struct Case {
    const char* name;
    bool polish;
  };
  for (const Case& c : {Case{"poisson_slopes", false}, Case{"cbind_slope", false}, Case{"zero_slope", true}}) {
    SCOPED_TRACE(c.name);
    Model m = std::string(c.name) == "zero_slope" ? zero_slope_design() : packed_design(c.name);
    auto ws = GlmmWorkspace::from_groupings(m.ws.groupings, m.family.tag_code(), m.family.link_code(), m.p,
                                            m.n, 1, workspace::kLayoutPacked);
    ASSERT_EQ(ws.profile_mode, 1);
    ASSERT_FALSE(ws.grad_search_cold);
    ws.z_slopes = m.ws.z_slopes;
    fit::FitOptions options = fit::FitOptions::for_design(m.p);
    if (m.ws.has_prior_weights) options.weights = m.ws.prior_weights;
    fit::glmm_road::prep_glmm_design(ws, m.n, options, m.g, m.extra);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(m.p);
    const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
        ws, linalg::view_of(m.x), m.y, m.n, m.p, workspace::kNaN, m.g, nullptr, options, scaling);
    EXPECT_EQ(view.outcome.converged, 1);
    // The covariance stage's point stays in theta_params; the joint stage started from it.
    const std::span<const double> theta(ws.theta_params.data(), ws.n_theta);
    EXPECT_EQ(joint_run_polishes(ws.groupings, theta, false, true), c.polish);
    EXPECT_EQ(ws.warm_joint_solver.has_value(), c.polish);
  }
}

}  // namespace
}  // namespace veltra::glmm::assembled
