// Behaviour of LMM fits at the edges: a singular fit on the boundary, an exhausted evaluation
// budget, a fit whose deviance is never finite, the gradient stage, and warm starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "fit/fit.h"
#include "fit/options.h"
#include "ids/ids.h"
#include "linalg/view.h"
#include "lmm/fit.h"
#include "lmm/groupings.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/workspace.h"
#include "spec/model.h"
#include "standardize/standardize.h"

namespace veltra {
namespace {

// Normal draws from a fixed generator (Box-Muller), the same on every platform.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : gen_(seed) {}
  double normal() {
    const double u1 = (static_cast<double>(gen_() >> 11) + 0.5) * 0x1p-53;
    const double u2 = static_cast<double>(gen_() >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 gen_;
};

struct Data {
  std::vector<double> x;  // n x 2 row-major: intercept, covariate
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::size_t n = 0;
};

// G groups of m rows; y = 1 + 0.5 x + b_g (+ b'_g x) + e.
Data simulate(std::size_t groups, std::size_t m, double sd_intercept, double sd_slope,
              std::uint64_t seed) {
  Draws d(seed);
  Data out;
  for (std::size_t g = 0; g < groups; ++g) {
    const double b0 = sd_intercept * d.normal();
    const double b1 = sd_slope * d.normal();
    for (std::size_t i = 0; i < m; ++i) {
      const double x = d.normal();
      out.x.push_back(1.0);
      out.x.push_back(x);
      out.y.push_back(1.0 + 0.5 * x + b0 + b1 * x + d.normal());
      out.g.push_back(static_cast<std::uint32_t>(g));
    }
  }
  out.n = out.y.size();
  return out;
}

spec::ModelSpec model_with(std::vector<std::uint32_t> slopes) {
  spec::ModelSpec model;
  model.re = spec::ReStructure{};
  model.re->primary_slopes = std::move(slopes);
  model.family = spec::Family::gaussian();
  return model;
}

fit::FitOptions options_for(bool reml) {
  fit::FitOptions o = fit::FitOptions::for_design(2);
  o.reml = reml ? fit::kRemlYes : fit::kRemlNo;
  o.satterthwaite = false;
  return o;
}

fit::Fit fit_data(const Data& d, const spec::ModelSpec& model, const fit::FitOptions& options,
                  const std::optional<start::StartValues>& start = std::nullopt) {
  ids::GroupIds ids;
  ids.primary = d.g;
  return fit::fit_warm(d.x, d.y, d.n, 2, model, ids, start, options);
}

TEST(LmmFitEdges, ZeroBetweenGroupVarianceEndsExactlyOnTheBoundary) {
  // Within every group both the covariate and the noise are centred, so every group mean of y
  // is exactly the intercept: the random-intercept variance estimate is 0.
  Data d = simulate(12, 6, 0.0, 0.0, 11);
  for (std::size_t g = 0; g < 12; ++g) {
    double mx = 0.0, me = 0.0;
    for (std::size_t i = g * 6; i < g * 6 + 6; ++i) {
      mx += d.x[2 * i + 1] / 6.0;
      me += (d.y[i] - 1.0 - 0.5 * d.x[2 * i + 1]) / 6.0;
    }
    for (std::size_t i = g * 6; i < g * 6 + 6; ++i) {
      const double e = d.y[i] - 1.0 - 0.5 * d.x[2 * i + 1] - me;
      d.x[2 * i + 1] -= mx;
      d.y[i] = 1.0 + 0.5 * d.x[2 * i + 1] + e;
    }
  }
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    const fit::Fit f = fit_data(d, model_with({}), options_for(reml));
    EXPECT_TRUE(f.diagnostics.converged);
    ASSERT_EQ(f.tau2.size(), 1u);
    EXPECT_EQ(f.tau2[0], 0.0);
    EXPECT_EQ(f.varcorr[0][0], 0.0);
    EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryAt);
    EXPECT_TRUE(f.diagnostics.singular);
    EXPECT_EQ(f.diagnostics.pinned, (std::vector<std::vector<bool>>{{true}}));
    // With no random-effect variance the modes are all zero and the fit is least squares.
    for (double b : f.ranef) EXPECT_EQ(b, 0.0);
    EXPECT_TRUE(std::isfinite(f.loglik));
  }
}

TEST(LmmFitEdges, InteriorFitHasNoPinnedList) {
  const Data d = simulate(15, 8, 1.0, 0.0, 12);
  const fit::Fit f = fit_data(d, model_with({}), options_for(true));
  EXPECT_TRUE(f.diagnostics.converged);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryInterior);
  EXPECT_TRUE(f.diagnostics.pinned.empty());
  EXPECT_FALSE(f.diagnostics.singular);
  // No gradient stage for a single theta entry.
  EXPECT_EQ(f.diagnostics.outer_stop, fit::kOuterStopNone);
  EXPECT_EQ(f.diagnostics.n_grad, 0u);
  EXPECT_TRUE(std::isnan(f.diagnostics.outer_decrement));
}

TEST(LmmFitEdges, ResponseReproducedByTheFixedEffectsGivesNoOptimum) {
  Data d = simulate(10, 5, 1.0, 0.0, 13);
  for (std::size_t i = 0; i < d.n; ++i) d.y[i] = 2.0 - 3.0 * d.x[2 * i + 1];
  const fit::Fit f = fit_data(d, model_with({}), options_for(true));
  EXPECT_FALSE(f.diagnostics.converged);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
  ASSERT_EQ(f.tau2.size(), 1u);
  EXPECT_TRUE(std::isnan(f.tau2[0]));
  EXPECT_TRUE(f.varcorr.empty());
  EXPECT_TRUE(f.ranef.empty());
  EXPECT_TRUE(f.fitted.empty());
  EXPECT_TRUE(std::isnan(f.loglik));
  EXPECT_EQ(f.df, 0u);
  for (double b : f.beta) EXPECT_TRUE(std::isnan(b));
  for (const auto& row : f.vcov) {
    for (double v : row) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(LmmFitEdges, GradientStageServesCorrelatedSlopes) {
  const Data d = simulate(20, 10, 1.0, 0.6, 14);
  const fit::Fit f = fit_data(d, model_with({1}), options_for(true));
  EXPECT_TRUE(f.diagnostics.converged);
  EXPECT_NE(f.diagnostics.outer_stop, fit::kOuterStopNone);
  EXPECT_GE(f.diagnostics.n_grad, 1u);
  EXPECT_GE(f.n_eval, f.diagnostics.n_grad);
}

TEST(LmmFitEdges, WarmStartAtTheOptimumReturnsTheSameFit) {
  // A slope column far from unit scale, so the start is mapped to the standardized scale.
  Data d = simulate(18, 9, 0.9, 0.5, 15);
  for (std::size_t i = 0; i < d.n; ++i) d.x[2 * i + 1] = 200.0 + 40.0 * d.x[2 * i + 1];
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    const fit::FitOptions options = options_for(reml);
    const fit::Fit cold = fit_data(d, model_with({1}), options);
    ASSERT_TRUE(cold.diagnostics.converged);
    // The caller-scale relative factor from the covariance: lower Cholesky of varcorr / sigma2.
    const std::vector<double>& v = cold.varcorr[0];
    const double s2 = cold.dispersion;
    const double l00 = std::sqrt(v[0] / s2);
    const double l10 = v[1] / s2 / l00;
    const double l11 = std::sqrt(v[2] / s2 - l10 * l10);
    start::StartValues start;
    start.beta = cold.beta;
    start.theta = {l00, l10, l11};
    const fit::Fit warm = fit_data(d, model_with({1}), options, start);
    EXPECT_TRUE(warm.diagnostics.converged);
    EXPECT_NEAR(warm.loglik, cold.loglik, 1e-8);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(warm.beta[j], cold.beta[j], 1e-6 * std::abs(cold.beta[j]));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(warm.varcorr[0][i], v[i], 1e-4 * std::abs(v[0]));
    }
  }
}

TEST(LmmFitEdges, ExhaustedBudgetGivesEstimatesButNoConvergence) {
  const Data d = simulate(12, 7, 1.0, 0.0, 16);
  lmm::ReShape shape;
  shape.primary_levels = 12;
  lmm::LmmGroupings layout = lmm::LmmGroupings::from_shape(shape, d.n, {}, {});
  lmm::LmmWorkspace ws = lmm::LmmWorkspace::build(2, std::move(layout), lmm::Criterion::Reml, 2);
  ws.optimizer_config.maxfun = 5;
  ws.optimizer_config.restart.reset();
  ws.cold_solver = *optim::bobyqa::Solver::build(1, ws.optimizer_config);
  lmm::kernel::LmmSuffStats& stats = *ws.kernel.dense().stats;
  stats.add_rows_multi(linalg::MatView::row_major(d.x.data(), d.n, 2, 2), d.y, d.g, {},
                       std::nullopt);
  ASSERT_TRUE(stats.rotate_to_kernel_basis());
  const std::vector<std::uint32_t> targets = {0, 1};
  const lmm::LmmFit r =
      lmm::fit_lmm(ws, targets, std::nullopt, standardize::ColumnScaling::identity_for(2));
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.evals, 5u);
  EXPECT_EQ(r.boundary, 2);
  EXPECT_EQ(r.snapped_mask, 0u);
  EXPECT_EQ(r.stop, lmm::kNoGradientStage);
  EXPECT_FALSE(r.fallback);
  EXPECT_TRUE(std::isfinite(r.deviance));
  EXPECT_TRUE(std::isfinite(r.sigma2));
  EXPECT_TRUE(std::isfinite(ws.recovery.beta[1]));
  EXPECT_TRUE(std::isfinite(ws.recovery.coef_var[1]));
  EXPECT_TRUE(std::isfinite(r.joint_wald));
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

// The budget formula is read once per process, so the fit runs in a fresh child process that
// sets LMM_MAX_FUN_FORMULA first. "0n0" asks for no evaluations at all; the budget is then the
// smallest the optimizer accepts (interpolation points + 1), far too few to converge.
TEST(LmmFitEdgesDeathTest, ZeroBudgetFormulaGivesAnUnconvergedFitNotAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Data d = simulate(14, 8, 1.0, 0.0, 17);
  auto run = [&d] {
    setenv("LMM_MAX_FUN_FORMULA", "0n0", 1);
    const fit::Fit f = fit_data(d, model_with({}), options_for(true));
    const bool ok = !f.diagnostics.converged &&
                    f.diagnostics.boundary == fit::kBoundaryNoOptimum && f.n_eval == 4 &&
                    std::isfinite(f.loglik) && std::isfinite(f.beta[1]) && f.df == 4 &&
                    f.ranef.empty();
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltra
