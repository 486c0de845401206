// The finishing of the GLMM outer optimisation seen through whole fits: the boundary refit runs
// and what it decides, the precision sum of the crossed layouts reaching the precision flag, and
// quadrature fits keeping the theta they optimised where a Laplace fit takes the canonical form
// of a pinned block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fit/glmm_road.h"
#include "glmm/assemble_models.h"
#include "glmm/finishing.h"
#include "glmm/fit_glmm.h"
#include "glmm/glmm_designs.h"
#include "glmm/outcome.h"
#include "optim/bobyqa.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra::testing {
namespace {

using glmm::workspace::kNaN;

// A Poisson random-slope design y ~ x + (1 + x | g) on the given rows (intercept and x columns,
// x also the slope column).
GlmmDesign slope_design(const std::string& name, std::vector<double> x, std::vector<double> y,
                        std::vector<std::uint32_t> g) {
  GlmmDesign d;
  d.name = name;
  d.family = spec::Family::poisson();
  d.n = y.size();
  d.p = 2;
  d.q = 2;
  d.n_theta = 3;
  for (std::uint32_t v : g) d.groups = std::max<std::size_t>(d.groups, v + 1);
  d.x.resize(static_cast<Eigen::Index>(d.n), 2);
  for (std::size_t i = 0; i < d.n; ++i) {
    d.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    d.x(static_cast<Eigen::Index>(i), 1) = x[i];
  }
  d.slopes = x;
  d.y = std::move(y);
  d.w.assign(d.n, 1.0);
  d.g = std::move(g);
  return d;
}

fit::glmm_road::GlmmView fit_design(glmm::workspace::GlmmWorkspace& ws, const GlmmDesign& d,
                                    const start::StartValues* start) {
  const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
  const fit::FitOptions options = fit::FitOptions::for_design(d.p);
  return fit::glmm_road::run_glmm_on(ws, linalg::view_of(d.x), d.y, d.n, d.p, kNaN, d.g, start,
                                     options, scaling);
}

// tests/reference/glmm_refit: a Poisson random-slope design whose slope variance is on the zero
// boundary (15,000 rows, so each coordinate is sharply determined). The joint search is held to
// its interpolation set and one step, from a warm start whose slope entry L11 = 0.03 is one trust
// radius from 0: the interpolation point at L11 = 0 is the lowest it sees, so it stops on its
// budget there, with the other coordinates where the start left them. The checks pin L11, their
// probes find a gain, and the refit (held to the same budget, L11 at 0) lowers the deviance by
// whole units: keeping its point or restoring the pinned start are clearly different fits.
TEST(FinishingFit, BoundaryRefitRunsAndKeepsItsLowerPoint) {
  const Columns data = read_csv("glmm_refit/refit.csv");
  std::vector<std::uint32_t> g;
  for (double v : data.at("g")) g.push_back(static_cast<std::uint32_t>(v));
  const GlmmDesign d = slope_design("refit", data.at("x"), data.at("y"), std::move(g));

  glmm::workspace::GlmmWorkspace ws = workspace_for(d);
  ws.grad_search_cold = ws.grad_search_warm = false;
  ws.profile_mode = 0;  // the joint road alone
  const std::size_t n_all = d.n_theta + d.p;
  optim::bobyqa::Config config = ws.joint_config;
  config.maxfun = 2 * n_all + 2;  // the interpolation set and one step
  ws.joint_config = config;
  auto solver = optim::bobyqa::Solver::build(n_all, config);
  ASSERT_TRUE(solver.has_value());
  ws.joint_solver = std::move(*solver);

  start::StartValues start;
  start.theta = {0.5, 0.0, 0.03};
  start.beta = {2.0, 0.3};
  const fit::glmm_road::GlmmView view = fit_design(ws, d, &start);
  const glmm::GlmmFit& out = view.outcome;
  const glmm::workspace::RefitRecord& refit = ws.last_refit;
  ASSERT_TRUE(refit.ran);
  EXPECT_TRUE(refit.kept);
  EXPECT_GT(refit.evaluations, 0u);
  EXPECT_GT(refit.start - refit.best, 1.0);
  // The fit reports the refitted point: its deviance is the refit's best, not the start's.
  EXPECT_NEAR(out.objective, refit.best, 1e-7 * std::abs(refit.best));
  EXPECT_LT(out.objective, refit.start - 1.0);
  // The slope entry stays at exactly 0 through the refit. The budget stop makes the fit one
  // without an optimum, so the record reports no boundary code of its own.
  EXPECT_EQ(ws.params[2], 0.0);
  EXPECT_EQ(out.converged, 0);
}

// A fit whose deviance alone is resolvable to 0.01 but whose crossed grouping carries a precision
// sum S beyond 2^52 / 100: counts near 10^13 give working weights near 10^13, and every row adds
// its weight times the crossed effect's theta squared (S is about 3e14 at the optimum's theta
// and larger at the start's, so the flag does not hang on how far the search gets at counts
// whose deviance differences are this hard to resolve). The flag is raised by S, so it needs the
// sum of the fit's own layout.
TEST(FinishingFit, PrecisionSumOfTheCrossedLayoutRaisesThePrecisionFlag) {
  AsmModel m = structured_model("crossed_poisson");
  std::mt19937_64 rng(50);
  std::normal_distribution<double> z;
  const std::uint32_t* e = m.codes[0].data();
  for (std::size_t i = 0; i < m.n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    double eta = std::log(1e13) + 0.1 * m.x(r, 1) - 0.05 * m.x(r, 2);
    eta += 0.3 * std::sin(1.7 * m.cluster[i] + 0.2) + 0.4 * std::cos(2.3 * e[i] + 0.5);
    const double mu = std::exp(eta);
    m.y[i] = std::round(mu + std::sqrt(mu) * z(rng));
  }
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      m.groupings, m.family.tag_code(), m.family.link_code(), m.p, m.n, 1,
      glmm::workspace::kLayoutStructured);
  ws.prior_weights = m.w;
  ws.has_prior_weights = 0;
  fit::FitOptions options = fit::FitOptions::for_design(m.p);
  fit::glmm_road::prep_glmm_design(ws, m.n, options, m.cluster, m.codes);
  const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(m.p);
  const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
      ws, linalg::view_of(m.x), m.y, m.n, m.p, kNaN, m.cluster, nullptr, options, scaling);
  const glmm::GlmmFit& out = view.outcome;
  const double s = glmm::precision_sum(ws, m.n);
  ASSERT_TRUE(std::isfinite(out.objective));
  EXPECT_FALSE(glmm::precision_limited(out.objective, 0.0));  // the deviance alone resolves 0.01
  EXPECT_GT(s * 0x1p-52, 0.01);
  EXPECT_EQ(out.precision_limited, 1);
}

// A Poisson design with a random slope and no random intercept (the counts at x = 0 are the same
// in every group, those at x = 1 vary by group), fitted from a start whose factor puts the
// slope's variance partly in the first column (L10 = 0.4): the intercept's entry L00 ends at 0,
// pinned, and the block's canonical form moves L10 into L11. The Laplace deviance
// depends on the covariance alone and takes that form; a quadrature deviance lays its nodes along
// the factor and keeps the factor it optimised, only its pinned set following the canonical form.
TEST(FinishingFit, QuadratureKeepsItsThetaWhereLaplaceTakesTheCanonicalBlock) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> z;
  const std::size_t groups = 30, per = 20;
  std::vector<double> x, y;
  std::vector<std::uint32_t> g;
  for (std::size_t k = 0; k < groups; ++k) {
    const double s = 0.3 + 0.6 * z(rng);
    for (std::size_t r = 0; r < per; ++r) {
      const bool plus = r % 2 == 0;
      x.push_back(plus ? 1.0 : 0.0);
      y.push_back(std::round(20.0 * std::exp(plus ? s : 0.0)));
      g.push_back(static_cast<std::uint32_t>(k));
    }
  }
  const GlmmDesign d = slope_design("slope only", x, y, g);
  start::StartValues start;
  start.theta = {0.0, 0.4, 0.3};
  std::vector<double> theta[2];
  std::uint64_t mask[2] = {0, 0};
  const std::uint8_t nodes[2] = {1, 5};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(nodes[k] == 1 ? "Laplace" : "quadrature");
    glmm::workspace::GlmmWorkspace ws = workspace_for(d, nodes[k]);
    const fit::glmm_road::GlmmView view = fit_design(ws, d, &start);
    EXPECT_EQ(view.outcome.boundary, 1);
    theta[k].assign(ws.params.begin(), ws.params.begin() + 3);
    mask[k] = view.outcome.pinned_mask;
  }
  // Laplace: the canonical factor (0, 0, sqrt(L10^2 + L11^2)).
  EXPECT_EQ(theta[0][0], 0.0);
  EXPECT_EQ(theta[0][1], 0.0);
  EXPECT_GT(theta[0][2], 0.1);
  EXPECT_EQ(mask[0], 1u);
  // Quadrature: L00 pinned at 0, the optimised L10 kept; the pinned set of the canonical form.
  EXPECT_EQ(theta[1][0], 0.0);
  EXPECT_GT(std::abs(theta[1][1]), 0.05);
  EXPECT_EQ(mask[1], 1u);
}

}  // namespace
}  // namespace veltra::testing
