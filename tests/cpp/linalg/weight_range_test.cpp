// weight_range and the tests built on it (fit::weight_scale's far_apart and spread, the GLM's
// gates): the largest and least positive finite weight, rows left out or broken skipped, and the
// edge at a power of two compared without rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit/weight_scale.h"
#include "linalg/weight_range.h"

namespace veltra::linalg {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  std::vector<double> w;
  double largest;
  double least;
  bool past_2p52;
  double spread;
};

TEST(WeightRange, LargestLeastAndTheEdgeAt2p52) {
  const Case cases[] = {
      {"exactly 2^52 apart", {1.0, 0x1p52, 3.0}, 0x1p52, 1.0, false, 0x1p52},
      {"one past 2^52", {1.0, 0x1p52 + 1.0}, 0x1p52 + 1.0, 1.0, true, 0x1p52 + 1.0},
      {"the edge at another scale", {3.0, 3.0 * 0x1p52}, 3.0 * 0x1p52, 3.0, false, 0x1p52},
      {"a row left out, broken weights", {0.0, -1.0, kNaN, kInf, 4.0, 2.0}, 4.0, 2.0, false, 2.0},
      {"a ratio past the doubles", {1e300, 1e-20, 1.0}, 1e300, 1e-20, true, kInf},
      {"no positive weight", {0.0, -2.0, kNaN}, 0.0, kInf, false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WeightRange r = weight_range(c.w);
    EXPECT_EQ(r.largest, c.largest);
    EXPECT_EQ(r.least, c.least);
    EXPECT_EQ(r.wider_than(0x1p52), c.past_2p52);
    EXPECT_EQ(fit::weight_scale::far_apart(c.w), c.past_2p52);
    EXPECT_EQ(r.spread(), c.spread);
    EXPECT_EQ(fit::weight_scale::spread(c.w), c.spread);
  }
}

}  // namespace
}  // namespace veltra::linalg
