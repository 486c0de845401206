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

namespace veltra::glmm {
namespace {

// An exact profile asked only for its side of two levels (as the look after a binomial optimum
// asks) lands on the side of both that the solve to the tolerance does, at every reference
// point; where a level lies within 1e-6 of the value, it is that solve's value.
TEST(GlmmProfileReference, ASolveAskedForItsSideFindsTheFullSolvesSide) {
  for (const auto& pd : designs()) {
    const auto& d = pd.design;
    for (std::size_t k = 0; k < pd.points.size(); ++k) {
      SCOPED_TRACE(d.name + " point " + std::to_string(k));
      auto ws = testing::workspace_for(d);
      std::vector<double> beta;
      // Each solve starts where the full one did, the curvature switch included.
      const std::uint8_t curvature_switch = ws.exact_profile.exact_flag;
      const double full = profiled(ws, d, pd.points[k].theta, {}, 2, beta);
      ASSERT_TRUE(std::isfinite(full));
      // (low, high) around the value: both above, straddling it, both below, one at it.
      const double rows[][2] = {{full + 3.0, full + 6.0}, {full - 2.0, full + 2.0},
                                {full - 6.0, full - 3.0}, {full - 1e-9, full + 3.0},
                                {full - 0.5, full + 1e-3}};
      for (const auto& row : rows) {
        const pirls::SideLevels levels{row[0], row[1]};
        deviance::DevianceBuffers buffers = deviance::deviance_buffers(ws);
        buffers.sides = &levels;
        const deviance::DevianceData data =
            deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
        std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
        std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
        ws.exact_profile.exact_flag = curvature_switch;
        std::uint32_t unconverged = 0;
        const bool nb = data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial);
        const double family_param = nb ? ws.nb_shape : ws.dispersion;
        const double v = deviance::laplace_deviance(
            data, 1, pd.points[k].theta, ws.beta, ws.pirls, family_param, ws.dispersion, 0.0,
            buffers, ws.weights_work, 2, false, unconverged);
        EXPECT_EQ(v < row[0], full < row[0]) << v << " vs " << full;
        EXPECT_EQ(v <= row[1], full <= row[1]) << v << " vs " << full;
        if (levels.distance(full) < 1e-6) EXPECT_EQ(v, full);
      }
    }
  }
}

// The changes of the last three clean steps that settle a value's side, and those that do not:
// a solve that creeps (changes of 0.03 with 2.5 still to fall), slides (halving steps with 18
// still to fall), or jumps (a rise of 2 after a fall of 195, with 34 still to fall).
TEST(GlmmProfileReference, SideLevelsSettleOnlyAConvergingSolve) {
  struct Row {
    double value, last, before, first;
    bool settled;
  };
  const pirls::SideLevels levels{67.54, 70.54};
  const Row rows[] = {
      {69.4171, 4e-4, -0.188, -1.94, false},   // the first change is past the nearer level
      {70.3708, 4.7e-4, 2e-3, -0.0435, true},  // converging, 0.17 from the ceiling
      {70.3708, 2e-3, -0.0435, -0.708, false},
      {69.9, 0.025, 0.027, 0.29, false},       // creeps
      {90.0, -0.81, -1.68, -5.8, false},       // slides
      {110.0, 2.1, -195.6, -5090.0, false},    // jumps
      {67.56, 2e-3, 1e-2, 0.1, false},         // 0.02 from the lower level
      {68.5407, -0.0266, -0.747, 4.23, false},  // the first change is past a level
  };
  for (const Row& r : rows) {
    EXPECT_EQ(levels.settled(r.value, r.last, r.before, r.first), r.settled) << r.value << " " << r.last;
  }
  EXPECT_TRUE(levels.agrees(70.37083, 70.37075));
  EXPECT_FALSE(levels.agrees(39.32, 43.46));
}

}  // namespace
}  // namespace veltra::glmm
