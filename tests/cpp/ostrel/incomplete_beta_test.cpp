#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ostrel/special/incomplete.h"
#include "ostrel/reference_table.h"

namespace {

namespace inc = ostrel::special::incomplete;
using ostrel_test::close_rel;
using ostrel_test::Table;

// ln of the smaller tail from a kernel result: directly from the split value when the kernel
// returned that tail, as log1p(-v) of the other one otherwise.
double ln_smaller(const inc::TailParts& r, bool lower_is_smaller) {
  const bool holds_lower = r.flag == 0;
  if (holds_lower == lower_is_smaller) return std::log(r.mantissa) + r.log_scale;
  return std::log1p(-inc::split_value(r.mantissa, r.log_scale));
}

// The smaller tail to 1e-12 relative, for a, b over eleven shapes from 1e-10 to 1e5 and x across
// (0, 1), plus one case per route of the dispatcher and the subnormal rescalings. Compared as
// logarithms (which also covers tails below the smallest double): 1e-12 absolute, widened by four
// units in the last place of the logarithm where that is coarser (|ln I| above about 300).
double log_tolerance(double want) { return 1e-12 + 8.9e-16 * std::fabs(want); }

TEST(IncompleteBeta, SmallerTailMatchesReference) {
  const Table t("beta_inc.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double a = t.num(i, "a"), b = t.num(i, "b"), x = t.num(i, "x");
    SCOPED_TRACE("a = " + t.text(i, "a") + ", b = " + t.text(i, "b") + ", x = " + t.text(i, "x") +
                 " (" + t.text(i, "case") + ")");
    const double ln_lower = t.num(i, "lnI"), ln_upper = t.num(i, "ln_one_minus_I");
    const bool lower_is_smaller = ln_lower <= ln_upper;
    const double want = lower_is_smaller ? ln_lower : ln_upper;
    const inc::TailParts r = inc::betai_kernel(0, a, b, x, 1.0 - x);
    EXPECT_NEAR(ln_smaller(r, lower_is_smaller), want, log_tolerance(want));
    // With the log flag the direct prefactor may take its plain log form: the logarithm is
    // still right to 1e-12 relative.
    const inc::TailParts rl = inc::betai_kernel(1, a, b, x, 1.0 - x);
    EXPECT_NEAR(ln_smaller(rl, lower_is_smaller), want, 1e-12 * std::fmax(1.0, std::fabs(want)));
  }
}

TEST(IncompleteBeta, SymmetryAndSimpleValues) {
  const inc::TailParts half = inc::betai_kernel(0, 1.0, 1.0, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(inc::split_value(half.mantissa, half.log_scale), 0.5);
  // I_x(a, b) + I_y(b, a) = 1 through both orientations
  auto lower = [](double a, double b, double x) {
    const inc::TailParts r = inc::betai_kernel(0, a, b, x, 1.0 - x);
    const double v = inc::split_value(r.mantissa, r.log_scale);
    return r.flag == 0 ? v : 1.0 - v;
  };
  EXPECT_NEAR(lower(2.0, 3.0, 0.25) + lower(3.0, 2.0, 0.75), 1.0, 1e-15);
  EXPECT_NEAR(lower(2.0, 3.0, 0.25), 0.26171875, 1e-15);
}

// Which tail each route returns: the flag is part of the contract with the distributions.
TEST(IncompleteBeta, RouteFlags) {
  struct Case {
    double a, b, x;
    int flag;
    const char* route;
  };
  const Case cases[] = {
      {0.5, 0.5, 0.1, 0, "fraction, direct"},
      {0.5, 0.5, 0.6, 1, "fraction, swapped"},
      {0.1, 0.5, 0.4, 1, "series for y"},
      {0.5, 20.0, 0.2, 1, "BGRAT"},
      {0.5, 10.0, 0.2, 1, "BUP then BGRAT"},
      {300.0, 400.0, 0.43, 1, "BASYM, swapped"},
      {1e-310, 2.0, 0.3, 1, "subnormal a"},
      {1e-310, 1e-310, 0.3, 0, "both subnormal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(inc::betai_kernel(0, c.a, c.b, c.x, 1.0 - c.x).flag, c.flag);
  }
  const inc::TailParts both = inc::betai_kernel(0, 1e-310, 1e-310, 0.3, 0.7);
  EXPECT_EQ(both.mantissa, 0.5);
  // x = 0: I = 0, held as a log scale of -inf
  const inc::TailParts zero = inc::betai_kernel(0, 0.5, 2.0, 0.0, 1.0);
  EXPECT_EQ(inc::split_value(zero.mantissa, zero.log_scale), zero.flag == 0 ? 0.0 : 1.0);
}

TEST(IncompleteBeta, PrefactorAndFraction) {
  // brcomp(2, 3, 0.25) = 0.25^2 0.75^3 / B(2, 3) = 0.31640625
  const inc::Split p = inc::brcomp(1, 2.0, 3.0, 0.25, 0.75, 0.75);
  EXPECT_PRED3(close_rel, inc::split_value(p.m, p.s), 0.31640625, 4e-16);
  EXPECT_EQ(inc::brcomp(0, 2.0, 3.0, 0.25, 0.75, 0.75).m, 1.0);
  // An inconsistent y in the last bit: y is taken as 1 - x.
  const inc::Split q = inc::brcomp(1, 2.0, 3.0, 0.3, 0.7000000000000001, 0.5);
  EXPECT_PRED3(close_rel, inc::split_value(q.m, q.s), 0.3 * 0.3 * 0.343 * 12.0, 1e-15);
  // Mixed shapes with a subnormal B x: scaled by 2^64, value a tiny power of x.
  const inc::Split r = inc::brcomp(1, 0.5, 20.0, 1e-320, 1.0, 0.5);
  EXPECT_NEAR(std::log(r.m) + r.s, 0.5 * std::log(1e-320) - std::log(0.39881730689488101), 1e-12);
  // bfrac(5, 5, 0.3) = I_0.3(5, 5)
  const inc::Split f = inc::bfrac(1, 5.0, 5.0, 0.3, 0.7, 2.0);
  EXPECT_NEAR(inc::split_value(f.m, f.s), 0.09880866, 1e-8);
}

TEST(IncompleteBeta, AsymptoticExpansions) {
  // basym at the mean: x = 0.4 for (200, 300), lambda = 0: about one half, log scale 0
  const inc::Split s = inc::basym(200.0, 300.0, 0.0);
  EXPECT_EQ(s.s, 0.0);
  EXPECT_NEAR(s.m, 0.5, 0.02);
  // bgrat with z below the smallest normal double (x = 1): not usable
  EXPECT_EQ(inc::bgrat(60.0, 0.5, 1.0, 0.0, 0.0, 0.0).status, 0u);
  // bgrat(60, 0.5, 0.9): the fraction route of J; I_0.9(60, 0.5) by mpmath
  const inc::BgratResult g = inc::bgrat(60.0, 0.5, 0.9, 0.1, 0.0, 0.0);
  EXPECT_EQ(g.status, 1u);
  EXPECT_PRED3(close_rel, inc::split_value(g.mantissa, g.log_scale), 0.00038757670800621837, 1e-13);
}

}  // namespace

namespace {

// Shapes far beyond any degrees of freedom still give probabilities: the BASYM powers z^n would
// overflow above about 1e33 and the continued fraction's p + b/a near the largest double.
TEST(IncompleteBeta, ExtremeShapesStayFinite) {
  struct Case {
    double a, b, x;
  };
  const Case cases[] = {
      {8.6307987546203428e+202, 1.1302243412078972e+203, 0.42119124268247782},  // BASYM, f huge
      {1e40, 1.2e40, 0.4545},
      {0.5, 8.9e307, 1.1e-314},        // fraction with b near the largest double
      {1e3, 1e-315, 1.0},              // subnormal b at x = 1: I = 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b << ", " << c.x);
    const inc::TailParts r = inc::betai_kernel(0, c.a, c.b, c.x, 1.0 - c.x);
    const inc::TailParts s = inc::betai_kernel(0, c.b, c.a, 1.0 - c.x, c.x);
    const double v = inc::split_value(r.mantissa, r.log_scale);
    const double w = inc::split_value(s.mantissa, s.log_scale);
    ASSERT_FALSE(std::isnan(v));
    const double lower = r.flag == 0 ? v : 1.0 - v;
    const double upper = s.flag == 0 ? w : 1.0 - w;
    EXPECT_GE(lower, 0.0);
    EXPECT_LE(lower, 1.0);
    EXPECT_NEAR(lower + upper, 1.0, 1e-14);
  }
  const inc::TailParts one = inc::betai_kernel(0, 1e3, 1e-315, 1.0, 0.0);
  EXPECT_EQ(inc::split_value(one.mantissa, one.log_scale), one.flag == 0 ? 1.0 : 0.0);
}

}  // namespace
