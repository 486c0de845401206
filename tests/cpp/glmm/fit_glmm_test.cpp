// glmm::fit_glmm through the road's run on the reference designs of tests/reference/glmm_deviance:
// the optimum against glmmTMB's (point 0 of each design), for every family and link of the
// blocked layout, including the log-dispersion coordinate of Gamma and the negative binomial.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <vector>

#include "fit/glmm_road.h"
#include "glmm/agq/gradient.h"
#include "glmm/outcome.h"
#include "glmm_designs.h"
#include "standardize/standardize.h"

namespace veltra::testing {
namespace {

using glmm::workspace::kNaN;

TEST(FitGlmm, ReachesGlmmTmbOptimumOnEveryDesign) {
  for (const GlmmDesign& d : load_glmm_designs()) {
    SCOPED_TRACE(d.name);
    glmm::workspace::GlmmWorkspace ws = workspace_for(d);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
    fit::FitOptions options = fit::FitOptions::for_design(d.p);
    if (d.has_offset) options.offset = d.offset;
    const double nb_start = d.family.tag == spec::FamilyTag::NegativeBinomial ? 1.0 : kNaN;
    const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
        ws, linalg::view_of(d.x), d.y, d.n, d.p, nb_start, d.g, nullptr, options, scaling);
    const glmm::GlmmFit& out = view.outcome;
    ASSERT_EQ(out.converged, 1);
    const GlmmPoint& tmb = d.points.at(0);
    // glmmTMB's own optimum (not polished): its -2 log L may sit a little above the minimum,
    // never below it by more than the inner solves' noise.
    const double want = d.has_disp ? tmb.tmb_2fn : tmb.tmb_2fn - tmb.constant;
    EXPECT_LE(out.objective, want + 1e-7 * std::abs(want));
    EXPECT_GE(out.objective, want - 1e-4);
    for (std::size_t j = 0; j < d.n_theta; ++j) {
      EXPECT_NEAR(std::abs(ws.params[j]), std::abs(tmb.params[j]), 2e-3) << "theta " << j;
    }
    for (std::size_t j = 0; j < d.p; ++j) {
      EXPECT_NEAR(ws.estimates.beta_estimate[j], tmb.params[d.n_theta + j], 2e-3) << "beta " << j;
    }
    if (d.family.tag == spec::FamilyTag::Gamma) {
      EXPECT_NEAR(std::log(ws.dispersion), tmb.log_disp, 2e-3);
    }
    if (d.family.tag == spec::FamilyTag::NegativeBinomial) {
      EXPECT_NEAR(std::log(view.nb_shape), tmb.log_disp, 2e-3);
    }
    // The standard errors came from the inverted Hessian.
    EXPECT_EQ(out.hessian_se_fallback, 0);
    EXPECT_EQ(out.se_unavailable, 0);
    for (double v : ws.estimates.coef_variance) EXPECT_GT(v, 0.0);
  }
}

// The covariance-only stage with the exact profile against the joint road (profile mode 0) on
// the same design: the same optimum, no fallback, fewer objective evaluations. The gradient
// search is switched off so that both fits take the BOBYQA stages.
TEST(FitGlmm, ExactProfileRoadMatchesTheJointRoadWithFewerEvaluations) {
  for (const GlmmDesign& d : load_glmm_designs()) {
    SCOPED_TRACE(d.name);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
    fit::FitOptions options = fit::FitOptions::for_design(d.p);
    if (d.has_offset) options.offset = d.offset;
    const double nb_start = d.family.tag == spec::FamilyTag::NegativeBinomial ? 1.0 : kNaN;
    glmm::GlmmFit road[2];
    for (int joint = 0; joint < 2; ++joint) {
      glmm::workspace::GlmmWorkspace ws = workspace_for(d);
      ASSERT_EQ(ws.profile_mode, 2);
      ws.grad_search_cold = ws.grad_search_warm = false;
      if (joint == 1) ws.profile_mode = 0;
      road[joint] = fit::glmm_road::run_glmm_on(ws, linalg::view_of(d.x), d.y, d.n, d.p, nb_start,
                                                d.g, nullptr, options, scaling)
                        .outcome;
      ASSERT_EQ(road[joint].converged, 1);
    }
    EXPECT_EQ(road[0].exact_profile_fallback, 0);
    EXPECT_NEAR(road[0].objective, road[1].objective, 2e-6);
    EXPECT_LT(road[0].evaluations, road[1].evaluations);
    std::printf("%-24s exact profile %4llu evaluations, joint %5llu, objective difference %.2e\n",
                d.name.c_str(), static_cast<unsigned long long>(road[0].evaluations),
                static_cast<unsigned long long>(road[1].evaluations),
                road[0].objective - road[1].objective);
  }
}

TEST(FitGlmm, HeldGammaDispersionIsNotEstimated) {
  for (const GlmmDesign& d : load_glmm_designs()) {
    if (d.family.tag != spec::FamilyTag::Gamma) continue;
    glmm::workspace::GlmmWorkspace ws = workspace_for(d);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
    fit::FitOptions options = fit::FitOptions::for_design(d.p);
    options.dispersion = 0.5;
    const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
        ws, linalg::view_of(d.x), d.y, d.n, d.p, kNaN, d.g, nullptr, options, scaling);
    ASSERT_EQ(view.outcome.converged, 1);
    EXPECT_EQ(ws.dispersion, 0.5);
    EXPECT_EQ(ws.params[d.n_theta + d.p], std::log(0.5));
  }
}

}  // namespace
}  // namespace veltra::testing

namespace veltra::testing {
namespace {

// Three covariance parameters: the gradient search settles the fit (a clean stop: "fdelta",
// "pgrad" or "noise_floor", more than one gradient) with fewer objective evaluations than the derivative-free stages
// reach the same optimum in when the gradient switches are cleared.
TEST(FitGlmm, GradientSearchNeedsFewerEvaluationsOnSlopeDesigns) {
  for (const GlmmDesign& d : load_glmm_designs()) {
    if (d.n_theta < 2) continue;
    SCOPED_TRACE(d.name);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
    const fit::FitOptions options = fit::FitOptions::for_design(d.p);
    double objective[2] = {0.0, 0.0};
    std::uint64_t evaluations[2] = {0, 0};
    for (int gradient = 0; gradient < 2; ++gradient) {
      glmm::workspace::GlmmWorkspace ws = workspace_for(d);
      if (gradient == 0) ws.grad_search_cold = ws.grad_search_warm = false;
      const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
          ws, linalg::view_of(d.x), d.y, d.n, d.p, kNaN, d.g, nullptr, options, scaling);
      ASSERT_EQ(view.outcome.converged, 1);
      objective[gradient] = view.outcome.objective;
      evaluations[gradient] = view.outcome.evaluations;
      if (gradient == 1) {
        const std::uint8_t stop = ws.last_stage.code;
        EXPECT_TRUE(stop == 0 || stop == 1 || stop == 6) << int(stop);
        EXPECT_GT(ws.last_stage.payload, 1u);
        EXPECT_EQ(view.outcome.gradient_search_fallback, 0);
      } else {
        EXPECT_EQ(ws.last_stage.code, 255);
      }
    }
    EXPECT_LE(objective[1], objective[0] + 1e-6);
    EXPECT_LT(evaluations[1], evaluations[0]);
    std::printf("%s: evaluations %llu with the gradient search, %llu without\n", d.name.c_str(),
                static_cast<unsigned long long>(evaluations[1]),
                static_cast<unsigned long long>(evaluations[0]));
  }
}

}  // namespace
}  // namespace veltra::testing

namespace veltra::testing {
namespace {

// Quadrature fits (7 nodes): with one random intercept and a family whose quadrature gradient
// is analytic (Poisson, binomial logit and probit), the gradient search runs on that gradient
// and settles the fit at the optimum of the derivative-free road with fewer evaluations. Every
// other design (slopes, cloglog, Gamma, negative binomial) has no analytic quadrature gradient:
// the search does not run and the joint stage fits as before.
TEST(FitGlmm, QuadratureGradientSearchRunsExactlyWhereItsGradientIsAnalytic) {
  constexpr std::uint8_t kNodes = 7;
  for (const GlmmDesign& d : load_glmm_designs()) {
    SCOPED_TRACE(d.name);
    const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(d.p);
    fit::FitOptions options = fit::FitOptions::for_design(d.p);
    options.nagq = kNodes;
    if (d.has_offset) options.offset = d.offset;
    const double nb_start = d.family.tag == spec::FamilyTag::NegativeBinomial ? 1.0 : kNaN;
    double objective[2] = {0.0, 0.0};
    std::uint64_t evaluations[2] = {0, 0};
    bool covered = false;
    for (int gradient = 0; gradient < 2; ++gradient) {
      glmm::workspace::GlmmWorkspace ws = workspace_for(d, kNodes);
      covered = glmm::agq_gradient::covers(ws);
      EXPECT_EQ(ws.grad_search_cold, covered);
      if (gradient == 0) ws.grad_search_cold = ws.grad_search_warm = false;
      const fit::glmm_road::GlmmView view = fit::glmm_road::run_glmm_on(
          ws, linalg::view_of(d.x), d.y, d.n, d.p, nb_start, d.g, nullptr, options, scaling);
      ASSERT_EQ(view.outcome.converged, 1);
      objective[gradient] = view.outcome.objective;
      evaluations[gradient] = view.outcome.evaluations;
      if (gradient == 1 && covered) {
        const std::uint8_t stop = ws.last_stage.code;
        EXPECT_TRUE(stop == 0 || stop == 1 || stop == 6) << int(stop);
        EXPECT_GT(ws.last_stage.payload, 1u);
        EXPECT_EQ(view.outcome.gradient_search_fallback, 0);
        ASSERT_TRUE(ws.agq_gradient.has_value());
        EXPECT_EQ(ws.agq_gradient->scratch.nagq, kNodes);
      } else {
        EXPECT_EQ(ws.last_stage.code, 255);
      }
    }
    // The derivative-free road stops within its trust radius of the optimum; the gradient road
    // must reach it or go lower.
    EXPECT_LE(objective[1], objective[0] + 1e-6);
    EXPECT_NEAR(objective[1], objective[0], 1e-4);
    if (covered) {
      EXPECT_LT(evaluations[1], evaluations[0]);
      std::printf("%-16s nagq 7: evaluations %llu with the gradient search, %llu without, "
                  "objective difference %.2e\n",
                  d.name.c_str(), static_cast<unsigned long long>(evaluations[1]),
                  static_cast<unsigned long long>(evaluations[0]), objective[1] - objective[0]);
    }
  }
}

}  // namespace
}  // namespace veltra::testing
