// The packed layout's mode slopes and step deviance (glmm::se::packed_mode_slopes,
// glmm::se::packed_newton_deviance): the slopes predict the modes at a moved point to second
// order, the chord or Newton steps from that prediction give the full inner solve's deviance, and the
// difference Hessian built on them is the one of full inner solves from the saved modes.
// Designs of glmm_packed/: dense (poisson_slopes, 200 modes), sparse (binary_crossed, 1,140
// modes) and with prior weights (cbind_slope), at their first reference point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/reference.h"
#include "glmm/deviance/laplace.h"
#include "glmm/hessian_models.h"
#include "glmm/se/se.h"

namespace veltra::glmm {
namespace {

using assembled::testmodels::Model;

std::vector<double> first_point(const Model& m, const std::string& name) {
  const testing::Columns pts = testing::read_csv("glmm_packed/" + name + "_points.csv");
  std::vector<double> x;
  for (std::size_t j = 0; j < m.ws.n_theta; ++j) x.push_back(pts.at("theta_" + std::to_string(j))[0]);
  for (std::size_t j = 0; j < m.p; ++j) x.push_back(pts.at("beta_" + std::to_string(j))[0]);
  return x;
}

struct Solved {
  Model m;
  deviance::DevianceData data;
  std::vector<double> point, modes;
  double deviance = 0.0;

  explicit Solved(const std::string& name)
      : m(assembled::testmodels::packed_design(name)),
        data(deviance::deviance_data(m.ws, linalg::view_of(m.x), m.y, m.g)),
        point(first_point(m, name)) {
    m.ws.pirls_tol = 1e-12;
    deviance = deviance::laplace_deviance(m.ws, data, point, 0);
    modes.assign(m.ws.pirls.u.begin(), m.ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(m.ws.n_modes));
  }

  // The full inner solve at the point moved by h in coordinate k, from the point's modes.
  double full_at(std::size_t k, double h, std::vector<double>* modes_out = nullptr) {
    std::vector<double> at = point;
    at[k] += h;
    std::copy(modes.begin(), modes.end(), m.ws.pirls.u.begin());
    const double v = deviance::laplace_deviance(m.ws, data, at, 0);
    if (modes_out) modes_out->assign(m.ws.pirls.u.begin(), m.ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(m.ws.n_modes));
    return v;
  }
};

const char* const kDesigns[] = {"poisson_slopes", "binary_crossed", "cbind_slope"};

TEST(PackedModeSlopes, PredictTheModesOfAMovedPointToSecondOrder) {
  for (const char* name : kDesigns) {
    SCOPED_TRACE(name);
    Solved s(name);
    ASSERT_TRUE(std::isfinite(s.deviance));
    ASSERT_TRUE(se::packed_mode_slopes(s.m.ws, s.data, s.m.n));
    const Eigen::MatrixXd slopes = s.m.ws.se.mode_slopes;
    ASSERT_EQ(slopes.rows(), static_cast<Eigen::Index>(s.m.ws.n_modes));
    ASSERT_EQ(slopes.cols(), static_cast<Eigen::Index>(s.point.size()));
    for (std::size_t k = 0; k < s.point.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "parameter " << k);
      double err[2] = {0.0, 0.0}, moved = 0.0;
      const double hs[2] = {2e-3, 1e-3};
      for (int t = 0; t < 2; ++t) {
        std::vector<double> u;
        ASSERT_TRUE(std::isfinite(s.full_at(k, hs[t], &u)));
        for (std::size_t r = 0; r < u.size(); ++r) {
          const double predicted = s.modes[r] + hs[t] * slopes(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k));
          err[t] = std::max(err[t], std::fabs(u[r] - predicted));
          if (t == 1) moved = std::max(moved, std::fabs(u[r] - s.modes[r]));
        }
      }
      // First order: the prediction removes the move; second order: halving h quarters the rest.
      EXPECT_LT(err[1], 1e-2 * moved);
      EXPECT_GT(err[0] / err[1], 3.0);
      EXPECT_LT(err[0] / err[1], 5.0);
    }
  }
}

TEST(PackedNewtonDeviance, FromThePredictionItIsTheFullSolvesDeviance) {
  for (const char* name : kDesigns) {
    SCOPED_TRACE(name);
    Solved s(name);
    ASSERT_TRUE(se::packed_mode_slopes(s.m.ws, s.data, s.m.n));
    const Eigen::MatrixXd slopes = s.m.ws.se.mode_slopes;
    for (std::size_t k = 0; k < s.point.size(); ++k) {
      for (const double h : {1e-4, -1e-4, 1e-2}) {
        // Chord steps on the factor the last solve left (a nearby point's), or Newton steps
        // when no factor is at hand.
        for (const bool chord : {true, false}) {
          SCOPED_TRACE(::testing::Message() << "parameter " << k << ", h " << h
                                            << (chord ? ", chord" : ", Newton"));
          const double full = s.full_at(k, h);
          std::vector<double> at = s.point;
          at[k] += h;
          for (std::size_t r = 0; r < s.modes.size(); ++r)
            s.m.ws.pirls.u[r] = s.modes[r] + h * slopes(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k));
          if (!chord) {
            if (s.m.ws.packed.sparse) {
              s.m.ws.packed.sparse->factor_ok = false;
            } else {
              s.m.ws.packed.factor(0, 0) = 0.0;
            }
          }
          double v = std::numeric_limits<double>::quiet_NaN();
          ASSERT_TRUE(se::packed_newton_deviance(s.m.ws, s.data, at, v));
          EXPECT_NEAR(v, full, 1e-12 * std::fabs(full));
        }
      }
    }
    // From zero modes the steps either do not get there (false, value untouched) or give the
    // same deviance.
    for (std::size_t r = 0; r < s.modes.size(); ++r) s.m.ws.pirls.u[r] = 0.0;
    double v = -1.0;
    if (se::packed_newton_deviance(s.m.ws, s.data, s.point, v)) {
      EXPECT_NEAR(v, s.deviance, 1e-12 * std::fabs(s.deviance));
    } else {
      EXPECT_EQ(v, -1.0);
    }
  }
}

TEST(PackedDifferences, PredictedStartsGiveTheHessianOfFullSolves) {
  for (const char* name : kDesigns) {
    SCOPED_TRACE(name);
    Solved s(name);
    workspace::GlmmWorkspace& ws = s.m.ws;
    const std::size_t k = s.point.size();
    std::copy(s.point.begin(), s.point.end(), ws.se_center.begin());
    std::copy(s.modes.begin(), s.modes.end(), ws.se.saved_modes.begin());
    ws.se.warm_start = 1;
    ws.pirls_tol = 1e-9;
    const auto hessian = [&] {
      Eigen::MatrixXd h(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
      const double f0 = se::fd_eval(ws, s.data, {}, {});
      for (std::size_t i = 0; i < k; ++i) {
        const double hi = 1e-4 * std::max(std::fabs(s.point[i]), 1.0);
        for (std::size_t j = i; j < k; ++j) {
          const double hj = 1e-4 * std::max(std::fabs(s.point[j]), 1.0);
          double v;
          if (i == j) {
            const std::size_t idx[1] = {i};
            const double up[1] = {hi}, down[1] = {-hi};
            v = ((se::fd_eval(ws, s.data, idx, up) - (f0 + f0)) + se::fd_eval(ws, s.data, idx, down)) / (hi * hi);
          } else {
            v = se::mixed_diff(ws, s.data, i, j, hi, hj);
          }
          h(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
          h(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
        }
      }
      return h;
    };
    ws.se.predicted = 0;
    const Eigen::MatrixXd plain = hessian();
    ASSERT_TRUE(se::packed_mode_slopes(ws, s.data, s.m.n));
    ws.se.predicted = 1;
    const Eigen::MatrixXd predicted = hessian();
    ASSERT_TRUE(plain.allFinite() && predicted.allFinite());
    // Both are second differences of the same deviance to rounding; the differences amplify
    // rounding by 1 / h^2 = 1e8.
    EXPECT_LT((predicted - plain).cwiseAbs().maxCoeff(), 1e-6 * plain.cwiseAbs().maxCoeff());
  }
}

}  // namespace
}  // namespace veltra::glmm

namespace veltra::glmm {
namespace {

TEST(PackedDifferences, APredictionTheStepsCannotConvergeFallsBackToTheFullSolve) {
  // Slopes a hundred or a thousand times too long put the start far from the modes: at a step of
  // 1e-2 the bounded steps give up on most of these evaluations (two thirds of them at a hundred)
  // and the full inner solve from the optimum's modes gives the value; where the chord steps
  // still get there, their value is the same. A full solve started from the thousandfold
  // prediction itself diverged on some of these parameters.
  for (const char* name : kDesigns) {
    SCOPED_TRACE(name);
    Solved s(name);
    workspace::GlmmWorkspace& ws = s.m.ws;
    std::copy(s.point.begin(), s.point.end(), ws.se_center.begin());
    std::copy(s.modes.begin(), s.modes.end(), ws.se.saved_modes.begin());
    ws.se.warm_start = 1;
    ws.pirls_tol = 1e-9;
    ASSERT_TRUE(se::packed_mode_slopes(ws, s.data, s.m.n));
    for (const double stretch : {1e2, 1e3}) {
      for (std::size_t k = 0; k < s.point.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "slopes x " << stretch << ", parameter " << k);
        const std::size_t idx[1] = {k};
        const double step[1] = {1e-2 * std::max(std::fabs(s.point[k]), 1.0)};
        ws.se.predicted = 0;
        const double plain = se::fd_eval(ws, s.data, idx, step);
        ws.se.mode_slopes *= stretch;
        ws.se.predicted = 1;
        const std::size_t before = ws.se.evaluations;
        const double fallen = se::fd_eval(ws, s.data, idx, step);
        ws.se.mode_slopes /= stretch;
        ASSERT_TRUE(std::isfinite(plain));
        EXPECT_EQ(ws.se.evaluations, before + 1);
        EXPECT_NEAR(fallen, plain, 1e-9 * std::fabs(plain));
      }
    }
    ws.se.predicted = 0;
  }
}

}  // namespace
}  // namespace veltra::glmm
