// The Laplace deviance of the blocked layout against glmmTMB and lme4 on the simulated designs of
// tests/reference/glmm_deviance/ (see its README for the identity checked here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "family/likelihood.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"
#include "glmm/glmm_designs.h"

namespace veltra::glmm {
namespace {

using testing::GlmmDesign;

double rel_diff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1.0); }

const std::vector<GlmmDesign>& designs() {
  static const std::vector<GlmmDesign> d = testing::load_glmm_designs();
  return d;
}

double evaluate(workspace::GlmmWorkspace& ws, const GlmmDesign& d, std::span<const double> params) {
  const deviance::DevianceData data =
      deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  return deviance::laplace_deviance(ws, data, params, 0);
}

TEST(GlmmReference, EveryDesignIsRead) {
  ASSERT_EQ(designs().size(), 10u);
  for (const auto& d : designs()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.y.size(), d.n);
    EXPECT_GE(d.points.size(), 5u);
  }
}

// D_L = tmb_2fn - constant to 1e-7 relative at every point, started from a zero mode; where
// lme4 is a reference (canonical links), D_L + constant = lme4's deviance function as well.
// glmmTMB's inner solve ran to 1e-14, ours to the family default (1e-9 or 1e-8 relative
// change of the penalized deviance), which leaves about 1e-10 relative in the value.
TEST(GlmmReference, LaplaceDevianceMatchesGlmmTmbAndLme4FromAColdStart) {
  for (const auto& d : designs()) {
    auto ws = testing::workspace_for(d);
    for (std::size_t k = 0; k < d.points.size(); ++k) {
      SCOPED_TRACE(d.name + " point " + std::to_string(k));
      const auto& pt = d.points[k];
      testing::set_dispersion(ws, d, pt);
      std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
      const double dl = evaluate(ws, d, pt.params);
      EXPECT_LT(rel_diff(dl, pt.objective), 1e-7) << dl << " vs " << pt.objective;
      EXPECT_LT(rel_diff(dl + pt.constant, pt.tmb_2fn), 1e-7);
      if (!std::isnan(pt.lme4_dev)) {
        EXPECT_LT(rel_diff(dl + pt.constant, pt.lme4_dev), 1e-7);
      }
      EXPECT_EQ(ws.unconverged_solves, 0u);
      // The penalized deviance at the mode is kept and is below the Laplace deviance by the
      // log-determinant, which is positive.
      EXPECT_TRUE(std::isfinite(ws.pirls.last_pdev));
      EXPECT_LT(ws.pirls.last_pdev, dl);
    }
  }
}

// Warm starts (the mode left by the previous point) and cold starts (zero mode) converge to the
// same mode: the values agree to 1e-9 relative.
TEST(GlmmReference, WarmAndColdStartsAgree) {
  for (const auto& d : designs()) {
    auto warm = testing::workspace_for(d);
    auto cold = testing::workspace_for(d);
    for (std::size_t k = 0; k < d.points.size(); ++k) {
      SCOPED_TRACE(d.name + " point " + std::to_string(k));
      const auto& pt = d.points[k];
      testing::set_dispersion(warm, d, pt);
      testing::set_dispersion(cold, d, pt);
      std::fill(cold.pirls.u.begin(), cold.pirls.u.end(), 0.0);
      const double vw = evaluate(warm, d, pt.params);
      const double vc = evaluate(cold, d, pt.params);
      EXPECT_LT(rel_diff(vw, vc), 1e-9);
    }
  }
}

// The Gamma dispersion term of the outer objective is the README's constant: with it the
// engine's deviance becomes glmmTMB's -2 log-likelihood.
TEST(GlmmReference, GammaDispersionTermIsTheConstant) {
  for (const auto& d : designs()) {
    if (d.family.tag != spec::FamilyTag::Gamma) continue;
    double b = 0.0;
    for (double v : d.y) b += std::log(v);
    for (const auto& pt : d.points) {
      const double term = family::gamma_dispersion_term(std::nullopt, d.n, pt.log_disp, b);
      EXPECT_LT(rel_diff(term, pt.constant), 1e-12);
    }
  }
}

}  // namespace
}  // namespace veltra::glmm
