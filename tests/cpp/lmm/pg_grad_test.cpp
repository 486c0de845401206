/*
 * Compares the analytic gradient of the profiled deviance with finite differences of that same
 * deviance, under both REML and ML. The gradient call receives the statistics and the scratch but
 * no theta, so it works from what the preceding deviance evaluation left in the scratch.
 * Differencing evaluates the deviance at shifted points and replaces that state, so it has to run
 * either before the evaluation at the wanted theta or after the gradient has been taken. The
 * remaining checks cover zero columns of Lambda, failure returns and more groups than one chunk
 * holds.
 */
#include "lmm/pg_grad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lmm_fixture.h"

namespace veltra::lmm {
namespace {

using testing::Data;
using testing::Shape;

// Central differences with one Richardson step: error O(h^4).
std::vector<double> numeric_gradient(LmmKernel& k, std::vector<double> th) {
  std::vector<double> g(th.size());
  const double h = 1e-4;
  for (std::size_t i = 0; i < th.size(); ++i) {
    const double t0 = th[i];
    auto f = [&](double s) {
      th[i] = t0 + s;
      const double v = k.deviance(th);
      // Put back before returning, so that each evaluation shifts this one coordinate from its
      // original value.
      th[i] = t0;
      return v;
    };
    const double d1 = f(h) - f(-h);
    const double d2 = f(2 * h) - f(-2 * h);
    // By Taylor expansion d1 = 2h f' + h^3 f'''/3 and d2 = 4h f' + 8h^3 f'''/3, so 8 d1 - d2
    // leaves 12h f' and the cubic terms cancel.
    g[i] = (8.0 * d1 - d2) / (12.0 * h);
  }
  return g;
}

struct Case {
  const char* name;
  Shape shape;
  std::vector<int> sizes;
  bool weighted;
  // Each theta is the column-packed lower triangle of the primary block: 1, 3 or 6 entries for q =
  // 1, 2 or 3.
  std::vector<std::vector<double>> thetas;
};

TEST(PgGradient, MatchesCentralDifferences) {
  const std::vector<Case> cases = {
      {"q=1", {40, {}, {}}, {3, 8, 5}, false, {{0.5}, {1.3}, {3.0}}},
      {"q=2", {30, {1}, {}}, {4, 9, 12}, true,
       {{1.0, 0.0, 1.0}, {0.7, -0.4, 0.3}, {0.2, 0.9, 1.5}, {0.0, 0.5, 1.0}}},
      {"q=3", {35, {1, 2}, {}}, {5, 11}, false,
       {{1.0, 0.0, 0.0, 1.0, 0.0, 1.0}, {1.2, 0.3, -0.2, 0.6, 0.1, 0.4}}},
  };
  for (const auto& c : cases) {
    const Data d = testing::simulate(c.shape, 3, c.sizes, 31, c.weighted);
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      LmmKernel k = testing::make_kernel(c.shape, d, crit, {.intercept_regressions = true});
      // With no regressions pg_gradient returns true and a zero gradient, so the comparison needs
      // some to be present.
      ASSERT_GT(k.dense().scratch->n_regressions, 0u);
      for (const auto& th : c.thetas) {
        SCOPED_TRACE(std::string(c.name) + (crit == Criterion::Reml ? " REML" : " ML") +
                     " theta0=" + std::to_string(th[0]));
        const auto fd = numeric_gradient(k, th);
        // The differencing left the scratch at a shifted theta; this evaluation brings it back to
        // th for the gradient.
        ASSERT_TRUE(std::isfinite(k.deviance(th)));
        std::vector<double> g(th.size(), std::nan(""));
        ASSERT_TRUE(pg_grad::pg_gradient(*k.dense().stats, *k.dense().scratch, g));
        for (std::size_t i = 0; i < g.size(); ++i)
          EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(std::abs(fd[i]), 1.0)) << "entry " << i;
        // A second call after the same evaluation gives the same gradient.
        std::vector<double> again(th.size());
        ASSERT_TRUE(pg_grad::pg_gradient(*k.dense().stats, *k.dense().scratch, again));
        EXPECT_EQ(g, again);
      }
    }
  }
}

TEST(PgGradient, BoundaryColumnOfLambda) {
  // A zero column of Lambda: the deviance is even in that column, the gradient there is 0, and
  // the other entries still match the differences.
  const Shape s{30, {1}, {}};
  const Data d = testing::simulate(s, 3, {6, 10}, 3);
  for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
    LmmKernel k = testing::make_kernel(s, d, crit);
    // Entries are (0,0), (1,0), (1,1) of Lambda: the first point zeroes the second column, the
    // second point the first column, the third both.
    for (const auto& th : std::vector<std::vector<double>>{{1.1, 0.4, 0.0}, {0.0, 0.0, 0.8}, {0.0, 0.0, 0.0}}) {
      SCOPED_TRACE(std::to_string(th[0]) + "," + std::to_string(th[2]));
      ASSERT_TRUE(std::isfinite(k.deviance(th)));
      std::vector<double> g(3);
      ASSERT_TRUE(pg_grad::pg_gradient(*k.dense().stats, *k.dense().scratch, g));
      // At a zero diagonal the differences also evaluate negative values, which the deviance has
      // to accept.
      const auto fd = numeric_gradient(k, th);
      ASSERT_TRUE(std::isfinite(k.deviance(th)));
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(std::abs(fd[i]), 1.0));
      if (th[2] == 0.0 && th[1] == 0.0 && th[0] == 0.0) {
        EXPECT_EQ(g, std::vector<double>(3, 0.0));
      }
      if (th[2] == 0.0) {
        EXPECT_EQ(g[2], 0.0);
      }
    }
  }
}

TEST(PgGradient, FailuresAndEmptyRoute) {
  const Shape s{10, {1}, {}};
  const Data d = testing::simulate(s, 3, {6}, 3);
  LmmKernel k = testing::make_kernel(s, d, Criterion::Reml);
  const std::vector<double> th{1.0, 0.2, 0.5};
  ASSERT_TRUE(std::isfinite(k.deviance(th)));
  auto& sc = *k.dense().scratch;
  // A non-finite entry anywhere in the caller's buffer: false.
  std::vector<double> g(4, std::numeric_limits<double>::infinity());
  // Theta has three entries, so the fourth slot keeps its infinity even when the gradient itself
  // is finite.
  EXPECT_FALSE(pg_grad::pg_gradient(*k.dense().stats, sc, g));
  // Too short an output buffer is a fault.
  std::vector<double> two(2);
  EXPECT_THROW(pg_grad::pg_gradient(*k.dense().stats, sc, two), Fault);
  // No groups: zero gradient.
  const auto saved = sc.n_regressions;
  sc.n_regressions = 0;
  std::vector<double> z(3, 7.0);
  EXPECT_TRUE(pg_grad::pg_gradient(*k.dense().stats, sc, z));
  EXPECT_EQ(z, std::vector<double>(3, 0.0));
  // Without this the calls below would take the empty route and return true.
  sc.n_regressions = saved;
  // r <= 0 or a non-positive pivot of L_X: false, output untouched.
  sc.xy_factor(3, 3) = 0.0;
  // With three design columns the factor is 4 x 4, and index 3 belongs to the response.
  std::vector<double> u(3, 5.0);
  EXPECT_FALSE(pg_grad::pg_gradient(*k.dense().stats, sc, u));
  EXPECT_EQ(u, std::vector<double>(3, 5.0));
  // A fresh evaluation rebuilds the factor and removes the zero set above, so the next failure
  // comes from the design pivot alone.
  ASSERT_TRUE(std::isfinite(k.deviance(th)));
  sc.xy_factor(1, 1) = -1.0;
  EXPECT_FALSE(pg_grad::pg_gradient(*k.dense().stats, sc, u));
}

TEST(PgGradient, ManyGroupsSpanSeveralChunks) {
  // 1200 groups: three chunks of at most 512 groups.
  const Shape s{1200, {1}, {}};
  const Data d = testing::simulate(s, 3, {5, 6}, 8);
  for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
    LmmKernel k = testing::make_kernel(s, d, crit);
    // 1200 = 512 + 512 + 176, so the sum takes in a partly filled last chunk too.
    ASSERT_EQ(k.dense().scratch->n_regressions, 1200u);
    const std::vector<double> th{0.9, -0.2, 0.4};
    ASSERT_TRUE(std::isfinite(k.deviance(th)));
    std::vector<double> g(3);
    ASSERT_TRUE(pg_grad::pg_gradient(*k.dense().stats, *k.dense().scratch, g));
    const auto fd = numeric_gradient(k, th);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g[i], fd[i], 1e-6 * std::max(std::abs(fd[i]), 1.0));
  }
}

}  // namespace
}  // namespace veltra::lmm
