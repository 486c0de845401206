// ln_phi_poly_fill: against mpmath (tests/reference/ln_phi_table.py: a grid of step 1/64 over
// [-38, 9.5], every interval bound with its two neighbouring doubles, seeded draws), on the
// machine's path and on the forced row form; the two forms bit for bit; the ends of the range,
// the clamps, NaN and infinities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "common/reference.h"
#include "simd_transcendental/forms.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::simd_transcendental {
namespace {

using test::bits;
using test::hex;
using test::table_ulp_error;
using test::ulp_of;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> poly_of(std::vector<double> v) {
  ln_phi_poly_fill(v);
  return v;
}

// Relative accuracy where ln Phi is not tiny, absolute accuracy in the far right tail.
constexpr double kRelativeUpTo = 5.0;
constexpr double kUlpBound = 2.0;
constexpr double kTailAbsolute = 1e-22;

TEST(LnPhiPoly, WithinBoundOfMpmathOnTheGrid) {
  const testing::Columns t = testing::read_csv("simd_transcendental/ln_phi_table.csv");
  const std::vector<double>& xs = t.at("x");
  ASSERT_GT(xs.size(), 6000u);
  test::on_each_form([&] {
    const std::vector<double> got = poly_of(xs);
    double worst_ulp = 0.0, at_ulp = 0.0, worst_abs = 0.0, at_abs = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double want = t.at("ln_phi")[i];
      if (xs[i] < -38.0) continue;  // clamped to -38 by design (EndsClampsAndSpecials)
      if (xs[i] <= kRelativeUpTo) {
        const double e = table_ulp_error(got[i], want, t.at("remainder_ulp")[i]);
        if (e > worst_ulp) worst_ulp = e, at_ulp = xs[i];
        EXPECT_LE(e, kUlpBound) << hex(xs[i]);
      } else {
        const double e = std::fabs(got[i] - want);
        if (e > worst_abs) worst_abs = e, at_abs = xs[i];
        EXPECT_LE(e, kTailAbsolute) << hex(xs[i]);
      }
    }
    std::cout << "[ accuracy ] ln_phi_poly: worst " << worst_ulp << " ulp at x = " << at_ulp
              << " (x <= 5); worst " << worst_abs << " absolute at x = " << at_abs << " (x > 5)"
              << std::endl;
  });
}

// The forms agree bit for bit at every length where the packs of six registers (12 values), the
// single registers and the odd last element meet, with the table's arguments in every lane
// position.
TEST(LnPhiPoly, TwoLaneEqualsRowBitwise) {
  const testing::Columns t = testing::read_csv("simd_transcendental/ln_phi_table.csv");
  std::vector<double> xs = t.at("x");
  for (double v : {0.0, -0.0, -38.0, 9.5, -40.0, 12.0, 1e300, -1e300, kInf, -kInf, -37.99, 9.49})
    xs.push_back(v);
  std::mt19937_64 rng(7);
  std::shuffle(xs.begin(), xs.end(), rng);
  for (std::size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 12u, 13u, 14u, 15u, 17u, 24u, 25u, 128u}) {
    for (std::size_t start = 0; start + len <= xs.size(); start += 61 + len) {
      const std::vector<double> in(xs.begin() + static_cast<std::ptrdiff_t>(start),
                                   xs.begin() + static_cast<std::ptrdiff_t>(start + len));
      const std::vector<double> machine = poly_of(in);
      std::vector<double> row;
      {
        test::RowForm forced;
        row = poly_of(in);
      }
      for (std::size_t i = 0; i < len; ++i)
        ASSERT_EQ(bits(machine[i]), bits(row[i])) << "x = " << hex(in[i]) << ", length " << len;
    }
  }
}

TEST(LnPhiPoly, EndsClampsAndSpecials) {
  test::on_each_form([] {
    const double at_low = poly_of({-38.0})[0];
    const double at_high = poly_of({9.5})[0];
    // mpmath: ln Phi(-38) = -726.5572160188201301, ln Phi(9.5) = -1.04945150753626075e-21.
    EXPECT_NEAR(at_low, -726.5572160188201, 1e-12);
    EXPECT_NEAR(at_high, -1.0494515075362607e-21, 1e-30);
    const std::vector<double> got =
        poly_of({-38.5, -1e300, -kInf, 9.75, 1e300, kInf, kNaN, -kNaN, 0.0, -0.0});
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(got[i]), bits(at_low)) << i;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(bits(got[i]), bits(at_high)) << i;
    EXPECT_TRUE(std::isnan(got[6]));
    EXPECT_TRUE(std::isnan(got[7]));
    EXPECT_EQ(bits(got[8]), bits(std::log(0.5)));
    EXPECT_EQ(bits(got[8]), bits(got[9]));
    // Every block in the middle of a loop and its NaN neighbours: a NaN spoils only its own lane.
    std::vector<double> mixed(11, 0.5);
    mixed[4] = kNaN;
    mixed[10] = kNaN;
    const std::vector<double> m = poly_of(mixed);
    for (std::size_t i = 0; i < m.size(); ++i)
      EXPECT_EQ(std::isnan(m[i]), i == 4 || i == 10) << i;
  });
}

// Non-decreasing across every interval bound: the neighbouring intervals meet within an ulp or
// so, never with a step down large enough to show in a difference of two values.
TEST(LnPhiPoly, IntervalsMeetAtTheirBounds) {
  test::on_each_form([] {
    for (int k = 1; k < 190; ++k) {
      const double b = -38.0 + 0.25 * k;
      const std::vector<double> v = poly_of({std::nextafter(b, -kInf), b, std::nextafter(b, kInf)});
      const double scale = std::max(ulp_of(v[1]), b > 5.0 ? kTailAbsolute : 0.0);
      EXPECT_LE(v[0] - v[1], 2.0 * scale) << b;
      EXPECT_LE(v[1] - v[2], 2.0 * scale) << b;
    }
  });
}

}  // namespace
}  // namespace veltra::simd_transcendental
