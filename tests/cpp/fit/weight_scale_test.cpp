// The power of four that least squares and the LMM divide prior weights by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit/weight_scale.h"

namespace veltra {
namespace {

using fit::weight_scale::power_of_four;

TEST(WeightScale, APowerOfFourNearTheRowsThatCarryTheWeight) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> ones_and_tiny(36, 1.5);
  for (std::size_t i = 1; i < ones_and_tiny.size(); i += 5) ones_and_tiny[i] = 1e-300;
  struct Case {
    const char* name;
    std::vector<double> w;
    double scale;
  };
  const std::vector<Case> cases = {
      {"unit weights", std::vector<double>(5, 1.0), 1.0},
      // log2 8 = 3: q = round(3.5 / 2) = 2.
      {"all 8", std::vector<double>(4, 8.0), 16.0},
      // 2^996 <= 1e300 < 2^997: q = round(996.5 / 2) = 498.
      {"all 1e300", std::vector<double>(3, 1e300), std::ldexp(1.0, 996)},
      {"all 1e-300", std::vector<double>(3, 1e-300), std::ldexp(1.0, -996)},
      // A row of 1e-300 counts by its share 1e-300 / 1.5, not as one row in n.
      {"a fifth of the rows at 1e-300", ones_and_tiny, 1.0},
      {"no positive finite weight", {0.0, -1.0, inf}, 1.0},
      // Subnormal weights: the exponent of 5e-324 is -1074; q is held at -500.
      {"subnormal", {5e-324, 5e-324}, std::ldexp(1.0, -1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double s = power_of_four(c.w, c.w.size());
    EXPECT_EQ(s, c.scale);
    // Always an even power of two, so its square root is one too.
    int e = 0;
    EXPECT_EQ(std::frexp(s, &e), 0.5);
    EXPECT_EQ((e - 1) % 2, 0);
  }
}

}  // namespace
}  // namespace veltra
