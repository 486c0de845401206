#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/special/incomplete.h"
#include "ostrel/reference_table.h"

namespace {

namespace inc = ostrel::special::incomplete;
using ostrel_test::close_rel;
using ostrel_test::Table;

constexpr double kMinNormal = 2.2250738585072014e-308;

struct Tails {
  double p, q;
};

Tails plain_tails(double a, double x) {
  const inc::TailParts r = inc::gamma_pq(inc::kPlain, a, x);
  const double v = inc::split_value(r.mantissa, r.log_scale);
  return r.flag == 1 ? Tails{1.0 - v, v} : Tails{v, 1.0 - v};
}

double ln_p(double a, double x) {
  const inc::TailParts r = inc::gamma_pq(inc::kLnP, a, x);
  return inc::ln_from_parts(1u - r.flag, r.mantissa, r.log_scale);
}

double ln_q(double a, double x) {
  const inc::TailParts r = inc::gamma_pq(inc::kLnQ, a, x);
  return inc::ln_from_parts(r.flag, r.mantissa, r.log_scale);
}

// P, Q and their logarithms to 1e-12 relative over shapes 1e-3 .. 1e4 and x/a 1e-3 .. 1e3
// (values below the smallest normal double are checked through their logarithms).
TEST(IncompleteGamma, MatchesReference) {
  const Table t("gamma_inc.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double a = t.num(i, "a"), x = t.num(i, "x");
    SCOPED_TRACE("a = " + t.text(i, "a") + ", x = " + t.text(i, "x"));
    const Tails got = plain_tails(a, x);
    const double P = t.num(i, "P"), Q = t.num(i, "Q");
    if (P >= kMinNormal) {
      EXPECT_PRED3(close_rel, got.p, P, 1e-12);
    }
    if (Q >= kMinNormal) {
      EXPECT_PRED3(close_rel, got.q, Q, 1e-12);
    }
    EXPECT_PRED3(close_rel, ln_p(a, x), t.num(i, "lnP"), 1e-12);
    EXPECT_PRED3(close_rel, ln_q(a, x), t.num(i, "lnQ"), 1e-12);
  }
}

// Across the edges of Temme's region (a >= 100, |x - a| <= 0.4 a) the neighbouring doubles give
// tails that differ by their derivative times the step (d ln Q/dx ~ a/x - 1, d ln P/dx ~ a/x - 1)
// plus 1e-12 relative.
TEST(IncompleteGamma, ContinuousAcrossTemmeEdge) {
  for (double a : {100.0, 200.0, 1000.0, 1e4}) {
    for (double edge : {0.6 * a, 1.4 * a}) {
      SCOPED_TRACE(::testing::Message() << "a = " << a << ", x = " << edge);
      const double lo = std::nextafter(edge, 0.0), hi = std::nextafter(edge, 1e300);
      const double slope_step = std::fabs(a / edge - 1.0) * (hi - lo);
      // the smaller tail is Q above the mean and P below it
      const double small_lo = edge > a ? ln_q(a, lo) : ln_p(a, lo);
      const double small_hi = edge > a ? ln_q(a, hi) : ln_p(a, hi);
      EXPECT_NEAR(small_lo, small_hi, 1e-12 + slope_step);
      const double large_lo = edge > a ? ln_p(a, lo) : ln_q(a, lo);
      const double large_hi = edge > a ? ln_p(a, hi) : ln_q(a, hi);
      EXPECT_PRED3(close_rel, large_lo, large_hi, 1e-12 + slope_step);
    }
  }
  // a just below 100 leaves the region through the series / fraction
  EXPECT_PRED3(close_rel, ln_q(std::nextafter(100.0, 0.0), 100.0), ln_q(100.0, 100.0), 1e-12);
}

TEST(IncompleteGamma, RegionExamples) {
  // a = 1: P = 1 - e^-x through the series, the fraction and at the series' switch
  for (double x : {0.5, 3.0, 1.0999}) {
    SCOPED_TRACE(x);
    EXPECT_PRED3(close_rel, plain_tails(1.0, x).p, -std::expm1(-x), 1e-14);
  }
  // Temme region at a = x = 100: Q is the directly computed tail
  const inc::TailParts t = inc::gamma_pq(inc::kPlain, 100.0, 100.0);
  EXPECT_EQ(t.flag, 1);
  EXPECT_NEAR(inc::split_value(t.mantissa, t.log_scale), 0.48670120172085, 1e-12);
  // x = +inf: Q = 0
  const inc::TailParts inf = inc::gamma_pq(inc::kPlain, 2.0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf.flag, 1);
  EXPECT_EQ(inf.mantissa, 0.0);
  // a = 200, x = 60: series for P, the value lives in the log scale
  const inc::TailParts s = inc::gamma_pq(inc::kLnP, 200.0, 60.0);
  EXPECT_EQ(s.flag, 0);
  EXPECT_LT(s.log_scale, -100.0);
}

TEST(IncompleteGamma, SmallShapeSeriesFoldsPowerOnlyWhenAsked) {
  // a = 0.5, x = 1e-300: z = a ln x far below -16. Request kLnP keeps the log scale z; the plain
  // request folds x^a into the mantissa. Both mean P = 2 sqrt(x/pi) (1 - ...).
  const double want = 2.0 * std::sqrt(1e-300 / 3.141592653589793);
  const inc::TailParts keep = inc::gamma_pq(inc::kLnP, 0.5, 1e-300);
  const inc::TailParts fold = inc::gamma_pq(inc::kPlain, 0.5, 1e-300);
  EXPECT_EQ(keep.flag, 0);
  EXPECT_EQ(fold.flag, 0);
  EXPECT_NEAR(keep.log_scale, 0.5 * std::log(1e-300), 1e-12);
  EXPECT_EQ(fold.log_scale, 0.0);
  // the log scale carries the rounding of a ln x: accurate as a logarithm
  EXPECT_PRED3(close_rel, std::log(keep.mantissa) + keep.log_scale, std::log(want), 1e-15);
  EXPECT_PRED3(close_rel, fold.mantissa, want, 1e-14);
}

TEST(IncompleteGamma, SubnormalShape) {
  // Q(a, x) = a (E1(x) ...) -> a (w - ln x - gamma) for a -> 0: Q(1e-310, 0.5) = 1e-310 E1(0.5)
  const inc::TailParts r = inc::gamma_pq(inc::kPlain, 1e-310, 0.5);
  EXPECT_EQ(r.flag, 1);
  EXPECT_NEAR(r.log_scale, std::log(1e-310), 1e-12);
  EXPECT_PRED3(close_rel, r.mantissa, 0.5597735947761608, 1e-12);  // E1(0.5)
}

TEST(IncompleteGamma, EdgeArguments) {
  const Tails zero = plain_tails(2.5, 0.0);
  EXPECT_EQ(zero.p, 0.0);
  EXPECT_TRUE(std::isnan(plain_tails(2.5, std::numeric_limits<double>::quiet_NaN()).p));
  EXPECT_TRUE(std::isnan(plain_tails(0.5, std::numeric_limits<double>::quiet_NaN()).p));
}

}  // namespace
