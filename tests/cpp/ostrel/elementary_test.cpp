#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/dist/continuous.h"
#include "ostrel/special/elementary.h"
#include "ostrel/special/incomplete.h"
#include "ostrel/special/saddle.h"
#include "ostrel/reference_table.h"

namespace {

namespace el = ostrel::special::elementary;
namespace inc = ostrel::special::incomplete;
using ostrel_test::close_rel;
using ostrel_test::Table;

constexpr double kInf = std::numeric_limits<double>::infinity();

// 4e-15 relative: a few units in the last place, the accuracy of the reduction steps and of
// Stirling's series; holds near the zeros at 1 and 2 as well.
TEST(Elementary, LgammaMatchesReference) {
  const Table t("lgamma.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double x = t.num(i, "x");
    SCOPED_TRACE(t.text(i, "x"));
    EXPECT_PRED3(close_rel, el::lgamma(x), t.num(i, "lgamma"), 4e-15);
  }
}

TEST(Elementary, LbetaMatchesReference) {
  const Table t("lbeta.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double a = t.num(i, "a"), b = t.num(i, "b");
    SCOPED_TRACE(t.text(i, "a") + ", " + t.text(i, "b"));
    EXPECT_PRED3(close_rel, el::lbeta(a, b), t.num(i, "lbeta"), 4e-15);
    EXPECT_EQ(el::lbeta(a, b), el::lbeta(b, a));
  }
}

TEST(Elementary, LgammaSpecialValues) {
  EXPECT_EQ(el::lgamma(0.0), kInf);
  EXPECT_EQ(el::lgamma(-3.0), kInf);
  EXPECT_TRUE(std::isnan(el::lgamma(-0.5)));
  EXPECT_TRUE(std::isfinite(el::lgamma(-1.5)));
  EXPECT_TRUE(std::isnan(el::lgamma(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(el::lgamma(kInf), kInf);
  EXPECT_NEAR(el::lgamma(0.5), 0.5 * std::log(3.141592653589793), 1e-16);
  EXPECT_EQ(el::lbeta(1.0, 1.0), 0.0);
}

// The branch switches of lgamma, ln_gamma_1p and lbeta meet without a jump: values one ulp
// apart on either side differ by about the derivative times the step.
TEST(Elementary, SwitchesAreContinuous) {
  struct Case {
    const char* name;
    double (*f)(double);
    double at;
  };
  const Case cases[] = {
      {"lgamma 0.8", [](double x) { return el::lgamma(x); }, 0.8},
      {"lgamma 2.25", [](double x) { return el::lgamma(x); }, 2.25},
      {"lgamma 10", [](double x) { return el::lgamma(x); }, 10.0},
      {"ln_gamma_1p 0.7", [](double x) { return el::ln_gamma_1p(x); }, 0.7},
      {"lbeta(x, 16 - x) at 8", [](double x) { return el::lbeta(x, 16.0 - x); }, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double below = c.f(std::nextafter(c.at, 0.0));
    const double above = c.f(std::nextafter(c.at, kInf));
    EXPECT_NEAR(below, above, 2e-15 * std::fmax(1.0, std::fabs(above)));
  }
  // 7.9/8.1 (lgamma + algdiv) against 8/8 (the saddle-point form): smooth across.
  const double mid = el::lbeta(8.0, 8.0);
  const double side = el::lbeta(7.999999999, 8.000000001);
  EXPECT_NEAR(mid, side, 1e-12);
}

TEST(Elementary, AlgdivUnderflowSafeForm) {
  // ln(Gamma(10)/Gamma(10 + 1e-320)) = -1e-320 * digamma(10), subnormal but not zero.
  const double v = el::algdiv(1e-320, 10.0);
  EXPECT_LT(v, 0.0);
  EXPECT_NEAR(v / 1e-320, -2.251752589066721, 1e-3);  // coarse: v has a few significant bits
  EXPECT_PRED3(close_rel, el::algdiv(2.5, 10.0),
               el::lgamma(10.0) - el::lgamma(12.5), 1e-14);
}

TEST(Elementary, ReciprocalGamma) {
  EXPECT_DOUBLE_EQ(inc::rgamma_small(1.0), 1.0);
  EXPECT_DOUBLE_EQ(inc::rgamma_small(2.0), 1.0);
  EXPECT_PRED3(close_rel, inc::rgamma_small(0.5), 1.0 / std::sqrt(3.141592653589793), 2e-16);
  EXPECT_PRED3(close_rel, inc::rgamma_small(7.25), std::exp(-el::lgamma(7.25)), 1e-14);
  EXPECT_EQ(inc::rgamma_sum(1.5, 2.0), inc::rgamma_small(3.5));
  // 0.1 + 0.2 rounds; the correction keeps 1/Gamma of the exact sum.
  EXPECT_PRED3(close_rel, inc::rgamma_sum(0.1, 0.2), 0.33427275256419054, 2e-15);  // 1/Gamma(0.3)
}

TEST(Elementary, SaddleFunction) {
  namespace sd = ostrel::special::saddle;
  EXPECT_EQ(sd::rlog1_ratio(0.0, 1.0, 1.0), 0.0);
  // Each switch of the series (+-0.18, -0.39, 0.57, 0.6) agrees with e - log1p(e) computed in
  // long double, and e = 5 takes the ratio form.
  for (double e : {-0.6, -0.39, -0.3, -0.18, -0.05, 0.01, 0.18, 0.3, 0.57, 0.6}) {
    SCOPED_TRACE(e);
    for (double s : {std::nextafter(e, -1.0), e, std::nextafter(e, 1.0)}) {
      const long double ref = static_cast<long double>(s) - std::log1p(static_cast<long double>(s));
      EXPECT_PRED3(close_rel, sd::rlog1_ratio(s, 1.0 + s, 1.0), static_cast<double>(ref), 4e-15);
    }
  }
  EXPECT_DOUBLE_EQ(sd::rlog1_ratio(5.0, 12.0, 2.0), 5.0 - std::log(6.0));
}

TEST(Elementary, LogSpaceReaders) {
  EXPECT_EQ(inc::ln_from_parts(1, 0.0, -5.0), -kInf);
  EXPECT_EQ(inc::ln_from_parts(0, 0.5, std::log(2.0)), -kInf);
  EXPECT_DOUBLE_EQ(inc::ln_from_parts(1, 2.0, -800.0), std::log(2.0) - 800.0);
  // complement of a value far below the smallest double: log1p of it, exactly 0 here
  EXPECT_EQ(inc::ln_from_parts(0, 3.0, -800.0), -0.0);
  EXPECT_DOUBLE_EQ(inc::split_value(3.0, -720.0), 3.0 * std::exp(-720.0));
  namespace dc = ostrel::dist::continuous;
  EXPECT_PRED3(close_rel, dc::ln_1m_exp(-1e-20), std::log(1e-20), 1e-15);
  EXPECT_PRED3(close_rel, dc::ln_1m_exp(-50.0), -std::exp(-50.0), 1e-15);
  EXPECT_EQ(dc::ln_1m_exp(0.0), -kInf);
  EXPECT_TRUE(std::isnan(dc::ln_1m_exp(0.5)));
}

}  // namespace
