// The Laplace deviance with the fixed effects profiled inside the inner solve against lme4
// (plain profile, nAGQ = 0) and against the minimum over beta of glmmTMB's Laplace objective
// (exact profile), on the simulated designs of tests/reference/glmm_profile/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "glmm/deviance/laplace.h"
#include "glmm/profile_designs.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm {
namespace {

using testing::ProfileDesign;

double rel_diff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1.0); }

const std::vector<ProfileDesign>& designs() {
  static const std::vector<ProfileDesign> d = testing::load_profile_designs();
  return d;
}

// The objective at theta with the fixed effects profiled (mode 1 or 2) from a zero start, or
// held at beta (mode 0); beta_out receives the profiled values.
double profiled(workspace::GlmmWorkspace& ws, const testing::GlmmDesign& d,
                std::span<const double> theta, std::span<const double> beta, std::uint8_t mode,
                std::vector<double>& beta_out) {
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  std::vector<double> params(theta.begin(), theta.end());
  params.insert(params.end(), beta.begin(), beta.end());
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
  if (mode != 0) std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
  const double v = deviance::laplace_deviance(ws, data, params, mode);
  beta_out = ws.beta;
  return v;
}

TEST(GlmmProfileReference, EveryDesignIsRead) {
  ASSERT_EQ(designs().size(), 8u);
  for (const auto& pd : designs()) {
    SCOPED_TRACE(pd.design.name);
    EXPECT_EQ(pd.design.y.size(), pd.design.n);
    EXPECT_GE(pd.points.size(), 2u);
  }
}

// lme4's nAGQ = 0 deviance moves beta in the same penalized IRLS: the values agree to 1e-8
// relative at the family's default inner tolerance and at a tight one (lme4's value takes its
// log-determinant from the weights of its last iteration, which leaves a few 1e-9); at the tight
// tolerance the fixed effects agree to 1e-6.
TEST(GlmmProfileReference, PlainProfileMatchesLme4NAgq0) {
  for (const auto& pd : designs()) {
    const auto& d = pd.design;
    for (std::size_t k = 0; k < pd.points.size(); ++k) {
      const auto& pt = pd.points[k];
      if (pt.exact) continue;
      SCOPED_TRACE(d.name + " point " + std::to_string(k));
      auto ws = testing::workspace_for(d);
      std::vector<double> beta;
      const double v = profiled(ws, d, pt.theta, {}, 1, beta);
      EXPECT_LT(rel_diff(v, pt.value), 1e-8) << v << " vs " << pt.value;
      EXPECT_EQ(ws.unconverged_solves, 0u);
      ws.pirls_tol = 1e-13;
      const double vt = profiled(ws, d, pt.theta, {}, 1, beta);
      EXPECT_LT(rel_diff(vt, pt.value), 1e-8);
      for (std::size_t j = 0; j < d.p; ++j) EXPECT_NEAR(beta[j], pt.beta[j], 1e-6) << "beta " << j;
    }
  }
}

// The exact profile is the minimum over beta of the held-beta Laplace deviance D: its value
// equals the reference minimum to 1e-8 relative, and the central-difference gradient of D at
// the returned beta is below 1e-5 (|D| + 1).
TEST(GlmmProfileReference, ExactProfileIsTheMinimumOverBeta) {
  for (const auto& pd : designs()) {
    const auto& d = pd.design;
    for (std::size_t k = 0; k < pd.points.size(); ++k) {
      const auto& pt = pd.points[k];
      if (!pt.exact) continue;
      SCOPED_TRACE(d.name + " point " + std::to_string(k));
      auto ws = testing::workspace_for(d);
      std::vector<double> beta, unused;
      const double v = profiled(ws, d, pt.theta, {}, 2, beta);
      EXPECT_LT(rel_diff(v, pt.value), 1e-8) << v << " vs " << pt.value;
      EXPECT_EQ(ws.unconverged_solves, 0u);
      ws.pirls_tol = 1e-14;
      const double held = profiled(ws, d, pt.theta, beta, 0, unused);
      EXPECT_LT(rel_diff(held, v), 1e-8);
      for (std::size_t j = 0; j < d.p; ++j) {
        const double h = 1e-4;
        std::vector<double> b = beta;
        b[j] = beta[j] + h;
        const double up = profiled(ws, d, pt.theta, b, 0, unused);
        b[j] = beta[j] - h;
        const double down = profiled(ws, d, pt.theta, b, 0, unused);
        EXPECT_LT(std::fabs((up - down) / (2.0 * h)), 1e-5 * (std::fabs(held) + 1.0)) << "beta " << j;
      }
    }
  }
}

}  // namespace
}  // namespace veltra::glmm

namespace veltra::glmm {
namespace {

// Without room for the row-major design copy the solve takes the column route (p <= 16) on the
// strided design; the profiled value and fixed effects are those of the cached-row route.
TEST(GlmmProfileReference, UncachedRowsGiveTheSameProfile) {
  for (const auto& pd : testing::load_profile_designs()) {
    const auto& d = pd.design;
    SCOPED_TRACE(d.name);
    for (std::uint8_t mode : {1, 2}) {
      auto cached = testing::workspace_for(d);
      auto uncached = testing::workspace_for(d);
      uncached.pirls.x_rows.clear();
      std::vector<double> b1, b2;
      const double v1 = profiled(cached, d, pd.points[0].theta, {}, mode, b1);
      const double v2 = profiled(uncached, d, pd.points[0].theta, {}, mode, b2);
      EXPECT_NEAR(v1, v2, 1e-9 * std::fabs(v1));
      for (std::size_t j = 0; j < d.p; ++j) EXPECT_NEAR(b1[j], b2[j], 1e-6);
    }
  }
}

}  // namespace
}  // namespace veltra::glmm
