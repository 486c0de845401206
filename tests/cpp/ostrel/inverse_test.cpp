#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/special/inverse.h"
#include "ostrel/reference_table.h"

namespace {

namespace inv = ostrel::special::inverse;
using ostrel_test::close_rel;
using ostrel_test::Table;

constexpr double kInf = std::numeric_limits<double>::infinity();

// 2e-15 relative: one Halley step leaves Acklam's 1e-9 start accurate to the rounding of erfc
// and of the step itself; the asymptotic refinement below 2^-1021 is as good.
TEST(Inverse, ErfcInvMatchesReference) {
  const Table t("erfc_inv.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE("y = " + t.text(i, "y"));
    const double want = t.num(i, "erfc_inv");
    const double got = inv::erfc_inv(t.num(i, "y"));
    if (want == 0.0) {
      EXPECT_EQ(got, 0.0);
    } else {
      EXPECT_PRED3(close_rel, got, want, 2e-15);
    }
  }
}

TEST(Inverse, NormalQuantileAndLimits) {
  constexpr double kSqrt2 = 1.4142135623730951;
  EXPECT_NEAR(-kSqrt2 * inv::erfc_inv(2 * 0.025), -1.959963984540054, 4e-15);
  EXPECT_NEAR(-kSqrt2 * inv::erfc_inv(2 * 0.975), 1.959963984540054, 4e-15);
  EXPECT_EQ(inv::erfc_inv(1.0), 0.0);
  EXPECT_EQ(inv::erfc_inv(0.0), kInf);
  EXPECT_EQ(inv::erfc_inv(-1.0), kInf);
  EXPECT_EQ(inv::erfc_inv(2.0), -kInf);
  EXPECT_EQ(inv::erfc_inv(3.0), -kInf);
  EXPECT_TRUE(std::isnan(inv::erfc_inv(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_NEAR(inv::norm_ppf_lower(1e-10), -6.3613409024040562, 1e-14);
}

// The region switches (p = 0.02425, 0.97575, and y = 2^-1021 for the log-space refinement) are
// continuous to rounding.
TEST(Inverse, SwitchesAreContinuous) {
  for (double y : {0.0485, 1.9515, 4.450147717014403e-308}) {
    SCOPED_TRACE(y);
    const double below = inv::erfc_inv(std::nextafter(y, 0.0));
    const double above = inv::erfc_inv(std::nextafter(y, 2.0));
    EXPECT_PRED3(close_rel, below, above, 4e-15);
  }
}

}  // namespace
