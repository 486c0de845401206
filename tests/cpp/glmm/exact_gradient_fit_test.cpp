// Fits through the GLMM road with the closed-form gradient against the same fits without a
// gradient: the binary random-slope design (blocked layout) and the crossed binary design
// (structured layout). Without a gradient the search stops at its first gradient request with
// stop code 4 and the derivative-free stages reach the same optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "fit/glmm_road.h"
#include "glmm/assemble_models.h"
#include "glmm/fit_glmm.h"
#include "glmm/grad_search.h"
#include "glmm/outcome.h"
#include "standardize/standardize.h"

namespace veltra::testing {
namespace {

struct FitRun {
  double objective = 0.0;
  std::uint64_t search_solves = 0, evaluations = 0, gradients = 0;
  std::uint8_t stop = 255;
};

FitRun fit_once(const AsmModel& m, bool exact) {
  const std::uint8_t layout = m.structured ? glmm::workspace::kLayoutStructured : glmm::workspace::kLayoutBlocked;
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(m.groupings, m.family.tag_code(), m.family.link_code(),
                                                           m.p, m.n, 1, layout);
  ws.prior_weights = m.w;
  ws.has_prior_weights = m.weighted ? 1 : 0;
  if (m.q >= 2) ws.z_slopes = m.slopes;
  ws.exact_gradient = exact;
  // Switched on whatever the workspace's rule decides, so that both designs run the search.
  ws.grad_search_cold = ws.grad_search_warm = true;
  fit::FitOptions options = fit::FitOptions::for_design(m.p);
  if (m.weighted) options.weights = m.w;
  fit::glmm_road::prep_glmm_design(ws, m.n, options, m.cluster, m.codes);
  const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(m.p);
  const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
      ws, linalg::view_of(m.x), m.y, m.n, m.p, glmm::workspace::kNaN, m.cluster, nullptr, options, scaling);
  EXPECT_EQ(view.outcome.converged, 1);
  return {view.outcome.objective, ws.search_solves, view.outcome.evaluations, ws.last_stage.payload,
          ws.last_stage.code};
}

TEST(ExactGradientFit, WithoutAGradientTheSearchStopsAndTheOptimumStands) {
  const std::vector<AsmModel> models = {blocked_model("glmm_deviance", "binary_slope"),
                                        structured_model("crossed_binary")};
  for (const AsmModel& m : models) {
    SCOPED_TRACE(m.name);
    const FitRun exact = fit_once(m, true);
    const FitRun none = fit_once(m, false);
    // Log-likelihood to 1e-6: the objective is -2 log L plus a constant.
    EXPECT_NEAR(exact.objective, none.objective, 2e-6);
    EXPECT_TRUE(exact.stop == 0 || exact.stop == 1 || exact.stop == 6) << int(exact.stop);
    EXPECT_GT(exact.gradients, 1u);
    // grad_unavailable after the start value: one value, one failed gradient, no step.
    EXPECT_EQ(none.stop, 4);
    EXPECT_EQ(none.gradients, 1u);
    EXPECT_EQ(none.search_solves, 1u);
    std::printf("%s: closed-form gradient %llu search solves, %llu fit evaluations; without "
                "gradient %llu fit evaluations (objective %.10f vs %.10f)\n",
                m.name.c_str(), static_cast<unsigned long long>(exact.search_solves),
                static_cast<unsigned long long>(exact.evaluations),
                static_cast<unsigned long long>(none.evaluations), exact.objective, none.objective);
  }
}

// The precision sum S of the outcome's precision test after an evaluation, against the direct
// sum over the rows of the working weight times theta_e^2: every row of these designs has one
// entry of the intercept-only extra grouping (crossed or nested), whose Z Lambda value is its
// theta entry, the last one. The primary grouping never counts; the blocked layout has no other.
TEST(PrecisionSum, PackedAndStructuredAgainstTheDirectSum) {
  struct Case {
    const char* name;
    std::uint8_t layout;
  };
  const std::vector<Case> cases = {
      {"crossed_poisson", glmm::workspace::kLayoutStructured},
      {"crossed_poisson", glmm::workspace::kLayoutPacked},
      {"nested_poisson", glmm::workspace::kLayoutStructured},
      {"nested_poisson", glmm::workspace::kLayoutPacked},
      {"cbind_slope", glmm::workspace::kLayoutStructured},
      {"cbind_slope", glmm::workspace::kLayoutPacked},
      {"binary_slope", glmm::workspace::kLayoutBlocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " layout " + std::to_string(c.layout));
    const bool blocked = c.layout == glmm::workspace::kLayoutBlocked;
    const AsmModel m = blocked ? blocked_model("glmm_deviance", c.name) : structured_model(c.name);
    auto ws = glmm::workspace::GlmmWorkspace::from_groupings(m.groupings, m.family.tag_code(),
                                                             m.family.link_code(), m.p, m.n, 1, c.layout);
    ws.prior_weights = m.w;
    ws.has_prior_weights = m.weighted ? 1 : 0;
    if (m.q >= 2) ws.z_slopes = m.slopes;
    fit::FitOptions options = fit::FitOptions::for_design(m.p);
    if (m.weighted) options.weights = m.w;
    fit::glmm_road::prep_glmm_design(ws, m.n, options, m.cluster, m.codes);
    const glmm::deviance::DevianceData data =
        glmm::deviance::deviance_data(ws, linalg::view_of(m.x), m.y, m.cluster);
    const Columns pts = read_csv((blocked ? "glmm_deviance/" : "glmm_structured/") + m.name + "_points.csv");
    std::vector<double> x;
    for (std::size_t j = 0; j < m.n_theta(); ++j) x.push_back(pts.at("theta_" + std::to_string(j))[1]);
    for (std::size_t j = 0; j < m.p; ++j) x.push_back(pts.at("beta_" + std::to_string(j))[1]);
    ASSERT_TRUE(std::isfinite(glmm::deviance::laplace_deviance(ws, data, x, 0)));
    double direct = 0.0;
    if (!blocked) {
      const double theta_e = x[m.n_theta() - 1];
      for (std::size_t i = 0; i < m.n; ++i) direct += ws.pirls.weights[i] * theta_e * theta_e;
      ASSERT_GT(direct, 0.0);
    }
    EXPECT_NEAR(glmm::precision_sum(ws, m.n), direct, 1e-12 * direct);
  }
}

}  // namespace
}  // namespace veltra::testing
