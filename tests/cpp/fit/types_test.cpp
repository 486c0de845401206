/*
 * Checks small value types and helpers that fits depend on: the count of covariance parameters,
 * family equality and text, option defaults with the criterion they lead to, and the names of
 * notes. Each test builds its values directly and runs no fit, so a failure points at the helper
 * itself.
 */
#include <gtest/gtest.h>

#include "fit/checks.h"
#include "fit/note.h"
#include "fit/options.h"
#include "spec/model.h"

namespace veltra {
namespace {

using spec::Family;

TEST(ThetaWidth, SumsPackedBlocksOverEveryGrouping) {
  EXPECT_EQ(fit::common::theta_width(nullptr), 0u);

  // A block over q terms packs q(q+1)/2 entries. The default structure has the intercept alone, so
  // q = 1 gives 1; two slopes make q = 3 and 3 * 4 / 2 = 6.
  spec::ReStructure intercept;
  EXPECT_EQ(fit::common::theta_width(&intercept), 1u);

  spec::ReStructure two_slopes;
  two_slopes.primary_slopes = {1, 2};
  EXPECT_EQ(fit::common::theta_width(&two_slopes), 6u);

  // (1 + x | g) + (1 | h) crossed + (1 | g/k) nested: 3 + 1 + 1.
  spec::ReStructure mixed;
  mixed.primary_slopes = {1};
  mixed.extra_groupings.push_back({{}, spec::Relation::Crossed, 1});
  mixed.extra_groupings.push_back({{}, spec::Relation::NestedWithin, 1});
  EXPECT_EQ(fit::common::theta_width(&mixed), 5u);
}

TEST(Family, EqualityReadsTheLinkOnlyWhereThereIsAChoice) {
  // The second field is the link code. Poisson and Gaussian ignore it, so 0 and 7 compare equal,
  // while binomial families differ by link.
  EXPECT_EQ((Family{spec::FamilyTag::Poisson, 0}), (Family{spec::FamilyTag::Poisson, 7}));
  EXPECT_EQ((Family{spec::FamilyTag::Gaussian, 0}), (Family{spec::FamilyTag::Gaussian, 3}));
  EXPECT_NE(Family::binomial(spec::BinomialLink::Logit),
            Family::binomial(spec::BinomialLink::Probit));
  // Both use a log link, so the family tag alone must tell them apart.
  EXPECT_NE(Family::gamma(spec::GammaLink::Log),
            Family::inverse_gaussian(spec::InverseGaussianLink::Log));
  // A stray code of 9 reads back as 0, because this family has no link to choose.
  EXPECT_EQ((Family{spec::FamilyTag::NegativeBinomial, 9}).link_code(), 0);
}

TEST(Family, DebugText) {
  struct Case {
    Family family;
    const char* text;
  };
  const Case cases[] = {
      {Family::gaussian(), "Gaussian"},
      {Family::binomial(spec::BinomialLink::Probit), "Binomial { link: Probit }"},
      {Family::binomial(spec::BinomialLink::Cloglog), "Binomial { link: Cloglog }"},
      {Family::poisson(), "Poisson { link: Log }"},
      {Family::gamma(spec::GammaLink::Inverse), "Gamma { link: Inverse }"},
      {Family::negative_binomial(), "NegativeBinomial { link: Log }"},
      {Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared),
       "InverseGaussian { link: InverseSquared }"},
      {Family::inverse_gaussian(spec::InverseGaussianLink::Log), "InverseGaussian { link: Log }"},
  };
  for (const Case& c : cases) EXPECT_EQ(spec::debug(c.family), c.text);
}

TEST(FitOptions, DefaultsAndCriterion) {
  const fit::FitOptions options = fit::FitOptions::for_design(3);
  EXPECT_EQ(options.targets, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(options.satterthwaite);
  // The "not given" value stays distinct from an explicit no; criterion_of resolves it from the
  // model.
  EXPECT_EQ(options.reml, fit::kRemlNotGiven);
  EXPECT_EQ(options.nagq, 1);
  EXPECT_EQ(options.wald_se, fit::kWaldSeHessian);
  EXPECT_FALSE(options.parallel_inner);

  // Only a Gaussian model with random effects has a choice here: REML unless the options say no. A
  // Poisson mixed model and a Gaussian model without random effects both give None under the same
  // options.
  spec::ModelSpec lmm{spec::ReStructure{}, Family::gaussian()};
  EXPECT_EQ(fit::criterion_of(options, lmm), fit::Criterion::Reml);
  fit::FitOptions ml = options;
  ml.reml = fit::kRemlNo;
  EXPECT_EQ(fit::criterion_of(ml, lmm), fit::Criterion::MaximumLikelihood);
  spec::ModelSpec glmm{spec::ReStructure{}, Family::poisson()};
  EXPECT_EQ(fit::criterion_of(options, glmm), fit::Criterion::None);
  spec::ModelSpec ols{std::nullopt, Family::gaussian()};
  EXPECT_EQ(fit::criterion_of(options, ols), fit::Criterion::None);
}

TEST(Note, KindTextFollowsVariantOrder) {
  EXPECT_EQ(fit::kind_text(fit::note::IllConditioned{{2}, 1e-13}), "ill_conditioned");
  EXPECT_EQ(fit::kind_text(fit::note::NonIntegerResponse{3}), "non_integer_response");
  EXPECT_EQ(fit::kind_text(fit::note::SatterthwaiteCurvature{}), "satterthwaite_curvature");
  EXPECT_EQ(fit::kind_text(fit::note::VarianceAtLimit{}), "variance_at_limit");
  // Pins the position in the variant, as the text follows that order: an alternative inserted
  // earlier would shift this index.
  EXPECT_EQ(fit::Note(fit::note::VarianceAtLimit{}).index(), 14u);
  EXPECT_EQ(fit::kind_text(fit::note::FailureCause{"log-likelihood is NaN", {}}), "failure_cause");
  EXPECT_EQ(fit::Note(fit::note::FailureCause{}).index(), 15u);
}

}  // namespace
}  // namespace veltra
