// Fits through the GLMM road with the closed-form gradient against the same fits with the
// central-difference gradient: the binary random-slope design (blocked layout) and the crossed
// binary design (structured layout) reach the same optimum with fewer Laplace solves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "fit/glmm_road.h"
#include "glmm/assemble_models.h"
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

TEST(ExactGradientFit, SameOptimumWithFewerSolves) {
  const std::vector<AsmModel> models = {blocked_model("glmm_deviance", "binary_slope"),
                                        structured_model("crossed_binary")};
  for (const AsmModel& m : models) {
    SCOPED_TRACE(m.name);
    const FitRun exact = fit_once(m, true);
    const FitRun central = fit_once(m, false);
    // Log-likelihood to 1e-6: the objective is -2 log L plus a constant.
    EXPECT_NEAR(exact.objective, central.objective, 2e-6);
    EXPECT_TRUE(exact.stop == 0 || exact.stop == 1 || exact.stop == 6) << int(exact.stop);
    EXPECT_LT(exact.search_solves, central.search_solves);
    std::printf("%s: gradient search Laplace solves %llu exact vs %llu central differences "
                "(gradients %llu vs %llu; fit evaluations %llu vs %llu; objective %.10f vs %.10f)\n",
                m.name.c_str(), static_cast<unsigned long long>(exact.search_solves),
                static_cast<unsigned long long>(central.search_solves),
                static_cast<unsigned long long>(exact.gradients), static_cast<unsigned long long>(central.gradients),
                static_cast<unsigned long long>(exact.evaluations),
                static_cast<unsigned long long>(central.evaluations), exact.objective, central.objective);
  }
}

}  // namespace
}  // namespace veltra::testing
