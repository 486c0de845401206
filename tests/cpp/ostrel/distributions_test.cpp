#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/dist/continuous.h"
#include "ostrel/reference_table.h"

namespace {

namespace dc = ostrel::dist::continuous;
using ostrel_test::close_rel;
using ostrel_test::Table;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinNormal = 2.2250738585072014e-308;

// Survival functions to 1e-12 relative where they are normal doubles; their logarithms to
// 1e-12 relative everywhere (tails far below the smallest double included).
TEST(StudentT, SurvivalMatchesReference) {
  const Table t("student_t_sf.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double nu = t.num(i, "nu"), x = t.num(i, "t");
    SCOPED_TRACE("nu = " + t.text(i, "nu") + ", t = " + t.text(i, "t"));
    const double want = t.num(i, "sf");
    const dc::StudentT dist{nu};
    if (want >= kMinNormal) {
      EXPECT_PRED3(close_rel, dist.sf(x), want, 1e-12);
    }
    if (x > 0.0) {
      // the far tail through halves and its logarithm through the quantile's equation
      const dc::Halves h = dc::StudentT::halves(nu, x);
      EXPECT_DOUBLE_EQ(h.central + h.tail, 0.5);
      const auto far = dc::StudentT::far_tail_ln(nu, x, nu / (nu + x * x));
      if (far) {
        EXPECT_PRED3(close_rel, *far, t.num(i, "ln_sf"), 1e-12);
      }
    }
  }
}

// Quantiles from tail probabilities 0.4999 down to 1e-300, for 0.5 to 1e6 degrees of freedom:
// 2e-13 relative. The iteration stops on a 1e-14 relative step, but the equation compares
// logarithms, which resolve ln t only to its rounding: near t = 1e300 (ln t = 690) that is about
// 1e-13 relative in t. Away from such extremes the error is a few ulps.
TEST(StudentT, QuantileMatchesReference) {
  const Table t("student_t_quantile.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double nu = t.num(i, "nu"), p = t.num(i, "p");
    SCOPED_TRACE("nu = " + t.text(i, "nu") + ", p = " + t.text(i, "p"));
    EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(nu, p), t.num(i, "t"), 2e-13);
  }
}

TEST(StudentT, QuantileExamples) {
  // 10 df, tail 0.025: the value R's qt and mpmath give.
  EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(10.0, 0.025), 2.2281388519862739, 4e-16 * 4);
  EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(1.0, 0.025), 12.706204736174707, 1e-14);
  EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(1.0, 0.25), 1.0, 1e-14);
  EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(2.0, 0.025), std::sqrt(18.512820512820513), 1e-14);
  // large df: the expansion is returned as it is
  EXPECT_PRED3(close_rel, dc::StudentT::solve_tail(1e6, 0.025), 1.959966356814107, 1e-15);
  EXPECT_EQ(dc::StudentT::solve_tail(7.0, 0.5), 0.0);
  // both equations (p <= 0.25 and p > 0.25) agree with the survival function
  for (double p : {0.25, 0.3}) {
    SCOPED_TRACE(p);
    const double q = dc::StudentT::solve_tail(10.0, p);
    EXPECT_PRED3(close_rel, dc::StudentT{10.0}.sf(q), p, 1e-14);
  }
  // the limits
  EXPECT_EQ(dc::StudentT::solve_tail(5.0, 0.0), kInf);
  EXPECT_TRUE(std::isnan(dc::StudentT::solve_tail(5.0, 0.7)));
  EXPECT_TRUE(std::isnan(dc::StudentT::solve_tail(5.0, std::numeric_limits<double>::quiet_NaN())));
}

TEST(StudentT, SurvivalProperties) {
  for (double nu : {0.3, 1.0, 4.5, 60.0}) {
    SCOPED_TRACE(nu);
    const dc::StudentT t{nu};
    EXPECT_EQ(t.sf(0.0), 0.5);
    EXPECT_NEAR(t.sf(-1.7), 1.0 - t.sf(1.7), 1e-16);
    EXPECT_EQ(t.sf(kInf), 0.0);
    EXPECT_EQ(t.sf(-kInf), 1.0);
    EXPECT_TRUE(std::isnan(t.sf(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(dc::StudentT::halves(nu, -2.0).tail, dc::StudentT::halves(nu, 2.0).tail);
  }
  EXPECT_DOUBLE_EQ(dc::StudentT{1.0}.sf(1.0), 0.25);
  // heavy tail of 0.01 df: x = 1e-310 is subnormal and the far-tail form answers
  EXPECT_PRED3(close_rel, dc::StudentT::halves(0.01, 1e154).tail, 0.013995146034306575, 1e-13);
  // far_tail_ln applies although x is normal: (a + 1.5) x = 4.95e-18
  EXPECT_TRUE(dc::StudentT::far_tail_ln(30.0, 1e10, 3e-19).has_value());
  EXPECT_FALSE(dc::StudentT::far_tail_ln(30.0, 10.0, 0.23).has_value());
}

// Degrees of freedom up to the largest double (contrast tests accept any finite positive df):
// the t tail is the normal tail there, and F with both df near the limit neither recurses
// without end nor returns NaN.
TEST(StudentT, HugeDegreesOfFreedomGiveTheNormalTail) {
  for (double nu : {1e300, 8.9e307, 1.7976931348623157e308}) {
    for (double t : {1e-3, 0.5, 2.0, 10.0}) {
      SCOPED_TRACE(::testing::Message() << "nu = " << nu << ", t = " << t);
      EXPECT_PRED3(close_rel, dc::StudentT{nu}.sf(t), 0.5 * std::erfc(t / std::sqrt(2.0)), 1e-13);
    }
  }
}

TEST(FisherF, HugeDegreesOfFreedom) {
  for (double d : {1e300, 1.7976931348623157e308}) {
    const dc::FisherF f{d, d};
    for (double x : {0.5, 1.0, 1.2, 3.0}) {
      SCOPED_TRACE(::testing::Message() << "d = " << d << ", x = " << x);
      const dc::CdfSf r = f.cdf_sf(x);
      EXPECT_NEAR(r.cdf + r.sf, 1.0, 1e-15);
      EXPECT_FALSE(std::isnan(f.ln_sf(x)));
      EXPECT_FALSE(std::isnan(f.ln_cdf(x)));
    }
  }
  // F(3, d2 -> inf) is chi-square(3)/3
  EXPECT_PRED3(close_rel, (dc::FisherF{3.0, 1.7976931348623157e308}.cdf_sf(2.0).sf),
               (dc::Gamma{1.5, 0.5}.sf(6.0)), 1e-13);
}

TEST(FisherF, MatchesReference) {
  const Table t("fisher_f.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double d1 = t.num(i, "d1"), d2 = t.num(i, "d2"), x = t.num(i, "x");
    SCOPED_TRACE("d1 = " + t.text(i, "d1") + ", d2 = " + t.text(i, "d2") + ", x = " + t.text(i, "x"));
    const dc::FisherF f{d1, d2};
    const dc::CdfSf got = f.cdf_sf(x);
    const double cdf = t.num(i, "cdf"), sf = t.num(i, "sf");
    if (cdf >= kMinNormal) {
      EXPECT_PRED3(close_rel, got.cdf, cdf, 1e-12);
    }
    if (sf >= kMinNormal) {
      EXPECT_PRED3(close_rel, got.sf, sf, 1e-12);
    }
    EXPECT_PRED3(close_rel, f.ln_cdf(x), t.num(i, "ln_cdf"), 1e-12);
    EXPECT_PRED3(close_rel, f.ln_sf(x), t.num(i, "ln_sf"), 1e-12);
  }
}

TEST(FisherF, Examples) {
  // F(1, nu) at t^2 is the two-sided t
  EXPECT_PRED3(close_rel, (dc::FisherF{1.0, 10.0}.cdf_sf(6.25).sf), 2.0 * dc::StudentT{10.0}.sf(2.5), 1e-14);
  // F(2, 2): cdf = x/(1 + x)
  const dc::CdfSf one = dc::FisherF{2.0, 2.0}.cdf_sf(1.0);
  EXPECT_DOUBLE_EQ(one.cdf, 0.5);
  EXPECT_DOUBLE_EQ(one.sf, 0.5);
  EXPECT_PRED3(close_rel, (dc::FisherF{2.0, 2.0}.cdf_sf(3.0).cdf), 0.75, 1e-15);
  // x = 0 and x = +inf
  const dc::CdfSf zero = dc::FisherF{3.0, 4.0}.cdf_sf(0.0);
  EXPECT_EQ(zero.cdf, 0.0);
  EXPECT_EQ(zero.sf, 1.0);
  const dc::CdfSf inf = dc::FisherF{3.0, 4.0}.cdf_sf(kInf);
  EXPECT_EQ(inf.cdf, 1.0);
  EXPECT_EQ(inf.sf, 0.0);
  EXPECT_TRUE(std::isnan(dc::FisherF{3.0, 4.0}.cdf_sf(std::numeric_limits<double>::quiet_NaN()).sf));
  // 1e308: d1 x overflows; sf underflows to 0 but its logarithm stays finite and right
  const dc::FisherF f55{5.0, 5.0};
  EXPECT_EQ(f55.cdf_sf(1e308).sf, 0.0);
  const double ln_sf = f55.ln_sf(1e308);
  EXPECT_TRUE(std::isfinite(ln_sf));
  EXPECT_LT(ln_sf, -1700.0);
  EXPECT_EQ(f55.ln_cdf(0.0), -kInf);
}

TEST(ChiSquare, GammaSurvivalMatchesReference) {
  const Table t("chisq.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double df = t.num(i, "df"), x = t.num(i, "x");
    SCOPED_TRACE("df = " + t.text(i, "df") + ", x = " + t.text(i, "x"));
    const dc::Gamma g{0.5 * df, 0.5};
    const double sf = t.num(i, "sf");
    if (sf >= kMinNormal) {
      EXPECT_PRED3(close_rel, g.sf(x), sf, 1e-12);
    }
    EXPECT_PRED3(close_rel, g.ln_cdf(x), t.num(i, "ln_cdf"), 1e-12);
  }
}

TEST(ChiSquare, Examples) {
  for (double x : {0.1, 2.0, 30.0}) {
    EXPECT_PRED3(close_rel, (dc::Gamma{1.0, 0.5}.sf(x)), std::exp(-x / 2), 1e-15);
  }
  EXPECT_NEAR((dc::Gamma{0.5, 0.5}.sf(3.841458820694124)), 0.05, 1e-15);
  EXPECT_EQ((dc::Gamma{2.5, 0.5}.sf(0.0)), 1.0);
  EXPECT_EQ((dc::Gamma{2.5, 0.5}.sf(-3.0)), 1.0);
  EXPECT_EQ((dc::Gamma{2.5, 0.5}.sf(kInf)), 0.0);
  EXPECT_EQ((dc::Gamma{0.0, 0.5}.sf(3.0)), 1.0);
  EXPECT_EQ((dc::Gamma{2.5, 0.5}.sf(1e-320)), 1.0);
  EXPECT_EQ((dc::Gamma{2.5, 0.5}.ln_cdf(0.0)), -kInf);
  // tiny shape and argument: d shape - ln Gamma(1 + shape)
  const double d = std::log(0.5e-20);
  EXPECT_PRED3(close_rel, (dc::Gamma{1e-3, 0.5}.ln_cdf(1e-20)), d * 1e-3 + 0.00057639359828336954, 1e-12);
}

}  // namespace
