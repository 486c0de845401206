// The response scales and the run choice of the Gamma inverse-link restart search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit/glmm_road.h"

namespace veltra {
namespace {

using fit::glmm_road::choose_scaled_run;
using fit::glmm_road::inverse_link_scales;
using fit::glmm_road::ScaledRun;

TEST(InverseLinkScales, PowersOfTwoTowardsUnitLevel) {
  struct Case {
    double r, m, s0, a, b;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {5.0, 1.0, 1.0, 1.0, 1.0},                      // cluster means near 0.2
      {5.0, 0.01, 1.0, 1.0, 64.0},                    // smallest start eta 0.01
      {1e-3, 1.0, 4096.0, 4096.0, 1.0},               // responses in the thousands
      {0.0, 0.0, 1.0, 1.0, 1.0},                      // nothing positive
      {nan, -1.0, 1.0, 1.0, 1.0},
      {100.0, 200.0, 1.0 / 16, 1.0 / 16, 1.0 / 4},    // 100 is above 2^6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    const auto s = inverse_link_scales(c.r, c.m);
    EXPECT_EQ(s.s0, c.s0);
    EXPECT_EQ(s.a, c.a);
    EXPECT_EQ(s.b, c.b);
  }
}

TEST(ChooseScaledRun, ConvergedUnlessClearlyBeaten) {
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go to the earlier converged run.
  std::vector<ScaledRun> runs{{1, 10.0, 10.0, true}, {2, 10.0, 10.0, true}};
  EXPECT_EQ(choose_scaled_run(runs, inf), 0u);
  // A non-converged run whose best seen is clearly lower wins; a barely lower one does not.
  runs = {{1, 10.0, 10.0, true}, {64, inf, 9.0, false}};
  EXPECT_EQ(choose_scaled_run(runs, inf), 1u);
  runs = {{1, 10.0, 10.0, true}, {64, inf, 10.0 - 1e-6, false}};
  EXPECT_EQ(choose_scaled_run(runs, inf), 0u);
  // Every run failed: the smallest best seen, the earliest among equals.
  runs = {{1, inf, 12.0, false}, {2, inf, 11.0, false}, {4, inf, 11.0, false}};
  EXPECT_EQ(choose_scaled_run(runs, inf), 1u);
  // Only converged runs: the smallest objective.
  runs = {{1, 12.0, 12.0, true}, {2, 11.0, 11.0, true}};
  EXPECT_EQ(choose_scaled_run(runs, 5.0), 1u);
}

}  // namespace
}  // namespace veltra
