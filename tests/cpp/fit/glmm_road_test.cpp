// The GLMM fit assembly from a hand-set workspace, the failure outcome and the degenerate fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "fit/glmm_road.h"
#include "glmm/outcome.h"
#include "glmm/workspace/workspace.h"
#include "lmm/groupings.h"

namespace veltra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Goes both to the workspace and to the assembly, so the two agree on the family.
constexpr std::uint8_t kPoisson = 2;

// Poisson (1 + x | g): 4 groups, 40 rows, p = 2; theta set by the caller.
glmm::workspace::GlmmWorkspace slope_workspace(std::vector<double> theta) {
  lmm::ReShape shape;
  shape.primary_levels = 4;
  // The list {1} gives column 1 a random slope beside the intercept: two effects a group, hence
  // three theta entries.
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      lmm::LmmGroupings::from_shape(shape, 40, std::vector<std::size_t>{1}, {}), kPoisson, 0, 2, 40,
      1, glmm::workspace::kLayoutBlocked);
  // Theta fills the front of params. The copy checks no bounds, so a caller passes exactly three
  // values.
  std::copy(theta.begin(), theta.end(), ws.params.begin());
  std::fill(ws.estimates.beta_estimate.begin(), ws.estimates.beta_estimate.end(), 0.25);
  return ws;
}

// Runs the assembly on a workspace no optimizer has touched, so what a test sees comes from the
// values it set. The view holds pointers to the workspace and the scaling, and both outlive the
// call.
fit::Fit assemble(glmm::workspace::GlmmWorkspace& ws, const glmm::GlmmFit& outcome) {
  static const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(2);
  const std::vector<double> y(40, 1.0);
  fit::FitOptions options;
  options.targets = {0, 1};
  const fit::glmm_road::GlmmView view{kNaN, &ws, &scaling, outcome};
  return fit::glmm_road::glmm_view_to_fit(view, y, 40, 2, kPoisson, options);
}

// An outcome that counts as a success away from the boundary; only the objective differs between
// callers.
glmm::GlmmFit converged_interior(double objective) {
  glmm::GlmmFit o;
  o.objective = objective;
  o.boundary = 0;
  o.converged = 1;
  return o;
}

TEST(GlmmViewToFit, PoissonLoglikDfAndDispersion) {
  auto ws = slope_workspace({1.0, 0.5, 0.8});
  // The objective is on the deviance scale: 100 enters the log-likelihood as -100 / 2 = -50,
  // before the saturated term.
  const fit::Fit f = assemble(ws, converged_interior(100.0));
  // Saturated Poisson log-likelihood of forty ones: 40 (1 ln 1 - 1 - ln 1!) = -40.
  EXPECT_NEAR(f.loglik, -50.0 - 40.0, 1e-12);
  // Three theta entries and two fixed effects; the Poisson dispersion is fixed at 1 and adds none.
  EXPECT_EQ(f.df, 3u + 2u);
  EXPECT_EQ(f.dispersion, 1.0);
  EXPECT_EQ(f.objective, fit::kObjectiveLaplace);
  EXPECT_EQ(f.tau2, (std::vector<double>{1.0, 0.5 * 0.5, 0.8 * 0.8}));
  EXPECT_FALSE(f.diagnostics.singular);
  // Four groups times two effects.
  EXPECT_EQ(f.ranef.size(), 8u);
}

TEST(GlmmViewToFit, SingularWhenADeviationIsNegligibleBesideTheLargest) {
  struct Case {
    const char* name;
    std::vector<double> theta;  // row norms of Lambda: the standard deviations
    bool singular;
  };
  // The test is relative: 0.0005 of the largest deviation counts as singular and 0.002 does not,
  // so the cutoff lies between. With all deviations zero there is no largest one to compare with,
  // and the fit is not flagged.
  for (const Case& c : {Case{"1 and 0.0005", {1.0, 0.0, 0.0005}, true},
                        Case{"1 and 0.002", {1.0, 0.0, 0.002}, false},
                        Case{"all zero", {0.0, 0.0, 0.0}, false}}) {
    SCOPED_TRACE(c.name);
    auto ws = slope_workspace(c.theta);
    EXPECT_EQ(assemble(ws, converged_interior(100.0)).diagnostics.singular, c.singular);
  }
}

TEST(GlmmViewToFit, FailedRunHasNoLikelihoodAndNoParameters) {
  auto ws = slope_workspace({1.0, 0.0, 1.0});
  glmm::GlmmFit failed;
  const std::vector<std::uint32_t> reported{0, 1};
  // Overwrites both the outcome and the workspace's estimates, so it must run before the assembly
  // reads them. The 7 comes back as the evaluation count.
  glmm::nan_fit(failed, ws.estimates, reported, 7, 1, 0);
  EXPECT_EQ(failed.boundary, 2);
  EXPECT_EQ(failed.converged, 0);
  EXPECT_EQ(failed.evaluations, 7u);
  EXPECT_EQ(failed.exact_profile_fallback, 1);
  EXPECT_TRUE(std::isinf(failed.objective));
  // The infinite objective must surface as a NaN log-likelihood, not as minus infinity.
  const fit::Fit f = assemble(ws, failed);
  EXPECT_TRUE(std::isnan(f.loglik));
  EXPECT_TRUE(std::isnan(f.dispersion));
  EXPECT_EQ(f.df, 0u);
  EXPECT_TRUE(f.ranef.empty());
  EXPECT_TRUE(f.varcorr.empty());
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
  // The coefficients started at 0.25, so NaN here shows that the failure replaced them.
  for (double b : f.beta) EXPECT_TRUE(std::isnan(b));
  for (double s : f.se) EXPECT_TRUE(std::isnan(s));
}

TEST(NanFit, EmptyFixedEffectsLeaveTheCovarianceAndAnOutOfRangeIndexIsAFault) {
  glmm::GlmmEstimates est = glmm::GlmmEstimates::for_shape(3, 0, 1);
  est.coef_covariance = Eigen::MatrixXd::Zero(2, 2);
  glmm::GlmmFit out;
  glmm::nan_fit(out, est, {}, 0, 0, 1);
  // NaN never compares equal, so one overwritten entry would fail this.
  EXPECT_EQ(est.coef_covariance, Eigen::MatrixXd::Zero(2, 2));
  EXPECT_EQ(out.gradient_search_fallback, 1);
  // Index 4 lies past the 2 x 2 covariance.
  const std::vector<std::uint32_t> beyond{4};
  EXPECT_THROW(glmm::nan_fit(out, est, beyond, 0, 0, 0), Fault);
}

TEST(DegenerateGlmmFit, NothingEstimated) {
  const fit::Fit f = fit::glmm_road::degenerate_glmm_fit(3, 2, 1, 1);
  EXPECT_EQ(f.beta.size(), 2u);
  EXPECT_TRUE(std::isnan(f.beta[0]) && std::isnan(f.tau2[0]) && std::isnan(f.loglik));
  EXPECT_FALSE(f.diagnostics.converged);
  EXPECT_EQ(f.df, 0u);
  EXPECT_EQ(f.objective, fit::kObjectiveLaplace);
  // The last argument picks the objective: 1 reports Laplace, which is quadrature with a single
  // node, and 3 reports adaptive quadrature.
  EXPECT_EQ(fit::glmm_road::degenerate_glmm_fit(3, 2, 1, 3).objective, fit::kObjectiveAgq);
}

}  // namespace
}  // namespace veltra
