// Packed-row fits through the GLMM road with the closed-form gradient against the same fits
// without a gradient (stop code 4 at the first gradient request, then the derivative-free
// stages): the same optimum.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fit/glmm_road.h"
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

}  // namespace
}  // namespace veltra::glmm::assembled
