/*
 * Checks how family, link and test words turn into typed values or refusal messages. The tests are
 * tables of words with the expected result, and matching is exact, including letter case.
 */
#include "orchestrate/family.h"

#include <gtest/gtest.h>

namespace veltra::orchestrate {
namespace {

// Families are compared by tag and link code together, since binomial with logit and binomial with
// probit share a tag and differ only in the link.
TEST(FamilyFromStr, KnownWords) {
  using spec::Family;
  struct Case {
    const char* family;
    const char* link;
    Family expected;
  } cases[] = {
      {"gaussian", "identity", Family::gaussian()},
      {"gaussian", "logit", Family::gaussian()},  // the link word is not examined
      {"binomial", "logit", Family::binomial(spec::BinomialLink::Logit)},
      {"binomial", "probit", Family::binomial(spec::BinomialLink::Probit)},
      {"binomial", "cloglog", Family::binomial(spec::BinomialLink::Cloglog)},
      {"poisson", "log", Family::poisson()},
      {"gamma", "log", Family::gamma(spec::GammaLink::Log)},
      {"gamma", "inverse", Family::gamma(spec::GammaLink::Inverse)},
      {"negativebinomial", "log", Family::negative_binomial()},
      {"inversegaussian", "inverse_squared",
       Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared)},
      {"inversegaussian", "log", Family::inverse_gaussian(spec::InverseGaussianLink::Log)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + "/" + c.link);
    auto f = family_from_str(c.family, c.link);
    // An ASSERT leaves the whole test, so a refused row also skips the rows after it; the trace
    // names the pair that failed.
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->tag, c.expected.tag);
    EXPECT_EQ(f->link_code(), c.expected.link_code());
  }
}

// An unknown family is reported without its link, while a known family with a bad link names both.
// The offending word is quoted as given, so "Logit" keeps its capital in the message.
TEST(FamilyFromStr, Refusals) {
  struct Case {
    const char* family;
    const char* link;
    const char* message;
  } cases[] = {
      {"Gaussian", "identity", "unknown family \"Gaussian\""},
      {"poisson", "identity", "unsupported poisson link \"identity\""},
      {"binomial", "Logit", "unsupported binomial link \"Logit\""},
      {"gamma", "identity", "unsupported gamma link \"identity\""},
      {"negativebinomial", "sqrt", "unsupported negativebinomial link \"sqrt\""},
      {"inversegaussian", "1/mu^2", "unsupported inversegaussian link \"1/mu^2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto f = family_from_str(c.family, c.link);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), c.message);
  }
}

// The codes are 0 for auto, 1 for Wald and 2 for LRT; "lrt" in lower case is refused, not mapped
// to 2.
TEST(AnovaTestCode, ExactWords) {
  EXPECT_EQ(anova_test_code("auto").value(), 0);
  EXPECT_EQ(anova_test_code("Wald").value(), 1);
  EXPECT_EQ(anova_test_code("LRT").value(), 2);
  EXPECT_EQ(anova_test_code("lrt").error(), "anova_test must be \"auto\", \"Wald\" or \"LRT\", got \"lrt\"");
}

}  // namespace
}  // namespace veltra::orchestrate
