// The powers of two that least squares and the LMM divide prior weights by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit/weight_scale.h"

namespace veltra {
namespace {

using fit::weight_scale::power_of_four;
using fit::weight_scale::power_of_two;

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
      // Rows of 1e-300 are below 2^-52 of 1.5: they do not count.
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

TEST(WeightScale, ThePowerOfTwoOfTheLmm) {
  std::vector<double> ones_and_tiny(36, 1.0);
  for (std::size_t i = 1; i < ones_and_tiny.size(); i += 5) ones_and_tiny[i] = 1e-300;
  struct Case {
    const char* name;
    std::vector<double> w;
    double scale;
  };
  const std::vector<Case> cases = {
      {"all 8: every divided weight 1", std::vector<double>(4, 8.0), 8.0},
      // Mean log2 1.
      {"1 and 4", {1.0, 4.0}, 2.0},
      // Mean log2 0.5 rounds away from zero.
      {"1 and 2", {1.0, 2.0}, 2.0},
      // 1e-300 is below 2^-52 of 1; 1e-10 is not and counts as one row: (-33.2 + 0) / 2.
      {"1 and 1e-10", {1.0, 1e-10}, std::ldexp(1.0, -17)},
      // The plain mean of log2 w was -199: the others went to 2^199.
      {"a fifth of the rows at 1e-300", ones_and_tiny, 1.0},
      {"all 1e-300", std::vector<double>(3, 1e-300), std::ldexp(1.0, -997)},
      {"no positive weight", {0.0, -2.0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(power_of_two(c.w, c.w.size()), c.scale);
  }
}

TEST(WeightScale, TheThetaBoundIsTheSameModelsAtEveryScaleOfTheWeights) {
  using fit::weight_scale::theta_bound_factor;
  std::vector<double> w;
  // 10^(-3..3), spread by the golden ratio's fractional parts.
  for (int i = 0; i < 40; ++i) {
    const double t = i * 0.618034;
    w.push_back(std::pow(10.0, -3.0 + 6.0 * (t - std::floor(t))));
  }
  const std::size_t n = w.size();
  // Against the unscaled weights the bound is 1000 bound_factor sqrt(c / scale) for weights
  // times c divided by `scale`: the same at every c, bit for bit where c is a power of two, to
  // rounding elsewhere (and it moves with the power of two's rounding without the factor).
  const auto caller_bound = [&](double c, bool median) {
    std::vector<double> wc(w);
    for (double& v : wc) v *= c;
    std::vector<double> work(n);
    const double scale = median ? fit::weight_scale::median_power_of_two(wc, n, work)
                                : power_of_two(wc, n);
    return theta_bound_factor(wc, n, scale, median) * std::sqrt(c / scale);
  };
  for (bool median : {false, true}) {
    SCOPED_TRACE(median ? "median" : "geometric mean");
    const double one = caller_bound(1.0, median);
    EXPECT_EQ(caller_bound(std::ldexp(1.0, 300), median), one);
    EXPECT_EQ(caller_bound(0.25, median), one);
    for (double c : {3.7, 1e100, 1e-100}) EXPECT_NEAR(caller_bound(c, median), one, 1e-12 * one);
  }
  // Unit weights and no positive finite weight: 1.
  const std::vector<double> ones(5, 1.0);
  EXPECT_EQ(theta_bound_factor(ones, ones.size(), 1.0, false), 1.0);
  const std::vector<double> none = {0.0, -1.0};
  EXPECT_EQ(theta_bound_factor(none, none.size(), 1.0, true), 1.0);
}

}  // namespace
}  // namespace veltra
