/*
 * Checks when two fitted models may be compared, which one is the larger, and which test results,
 * without running a fitter. The models are records filled by hand or, for the gamma pair, from
 * stored reference results, so a test can change one field and read the outcome. Nesting is tested
 * on formula texts alone; the comparison returns either an error with a text or a variant holding
 * an F test or a likelihood-ratio test with its notes. Argument order matters, because the texts
 * speak of the first and the second model. The last test works on column keys, which tell what the
 * larger fit adds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/reference.h"
#include "formula/anova/compare.h"

namespace veltra::formula::anova {
namespace {

using inference::lr::LrNote;
using inference::wald::LinearTest;
using inference::wald::Reference;

// A converged Gaussian ML fit of `formula` with one random intercept per grouping named.
Model mixed(const std::string& formula, double loglik, std::uint64_t npar,
            std::vector<std::pair<std::string, std::vector<std::string>>> groups,
            std::vector<std::vector<double>> varcorr) {
  // The record is filled so that two such models with nested formulas pass the checks; tests copy
  // it and then damage one field. The row count and the length of y must agree, both 4 here.
  Model m;
  m.formula = formula;
  m.loglik = loglik;
  m.npar = npar;
  m.nobs = 4;
  m.objective = fit::kObjectiveMaximumLikelihood;
  m.converged = true;
  m.re_groups = std::move(groups);
  m.varcorr = std::move(varcorr);
  // The third value is a positive zero on purpose: a later test swaps it for -0.0, which is equal
  // as a number but differs in its bits.
  m.y = {1.0, 2.0, 0.0, 4.0};
  // A likelihood fit is not compared through its residual sum of squares; NaN would carry through
  // to a statistic that used it.
  m.rss = NAN;
  return m;
}

// Starts from the likelihood record and overrides what a least-squares fit needs. The
// log-likelihood is -10 for every model built here, so a nonzero statistic between two of them has
// to come from the residual sums of squares.
Model least_squares(const std::string& formula, double rss, std::uint64_t npar) {
  Model m = mixed(formula, -10.0, npar, {}, {});
  m.objective = fit::kObjectiveLeastSquares;
  m.rss = rss;
  m.nobs = 20;
  // The row count was raised from 4 to 20, so y has to grow with it; equal values in both models
  // keep the response check quiet.
  m.y.assign(20, 1.0);
  return m;
}

// The text begins with the prefix (the rest of each refusal text is checked through Python).
#define VELTRA_EXPECT_PREFIX(text, prefix) EXPECT_EQ(std::string(text).substr(0, std::string(prefix).size()), prefix)

// std::get throws when the comparison holds an F test instead, so a wrong kind of test fails here
// rather than giving a misread number.
const LrTest& lr_of(const Comparison& c) { return std::get<LrTest>(c.test.kind); }

// Turns both outcomes into text, so one string comparison covers acceptance and refusal. The order
// of a and b is passed on unchanged, which decides who is called the first model in the message.
std::string refusal(const Model& a, const Model& b) {
  auto c = compare(a, b, 100, 1);
  return c ? std::string("accepted") : c.error().display();
}

// Covers both directions of nesting and both parts of the formula. Reordering an interaction, a:b
// against b:a, gives the same model, so neither side is larger; y ~ x - 1 loses the intercept, so
// y ~ x is the larger of that pair although its text is shorter.
TEST(Nesting, LargerAndDiffers) {
  struct Case {
    const char* f0;
    const char* f1;
    std::uint8_t larger;
    std::uint8_t differs;
  };
  const Case cases[] = {
      {"y ~ x", "y ~ x + (1 | g)", kLargerSecond, kDiffersRandom},
      {"y ~ x + z + (1 | g)", "y ~ x + (1 | g)", kLargerFirst, kDiffersFixed},
      {"y ~ x + (1 | g)", "y ~ x + z + (1 + w | g)", kLargerSecond, kDiffersBoth},
      {"y ~ a:b", "y ~ b:a", kLargerNeither, kDiffersFixed},
      {"y ~ x", "y ~ x - 1", kLargerFirst, kDiffersFixed},
      {"y ~ x + (1 | a:b)", "y ~ x + (1 | b:a)", kLargerNeither, kDiffersFixed},
      {"y ~ x + (1 | g)", "y ~ x + (1 + x | g)", kLargerSecond, kDiffersRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.f0) + " vs " + c.f1);
    auto n = nesting(c.f0, c.f1);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->larger, c.larger);
    // When neither formula is larger there is no difference to classify, so the value in the
    // table's last column is not checked for those cases.
    if (c.larger != kLargerNeither) {
      EXPECT_EQ(n->differs, c.differs);
    }
  }
}

TEST(Nesting, Refusals) {
  // Each formula has a fixed term the other lacks, x against z, so neither contains the other and
  // the error is the NotNested kind.
  auto not_nested = nesting("y ~ x + (1 | g)", "y ~ z + (1 | g)");
  ASSERT_FALSE(not_nested.has_value());
  EXPECT_TRUE(std::holds_alternative<CompareError::NotNested>(not_nested.error().kind));
  // The fixed parts agree here; the groupings g and h alone make the pair not nested.
  EXPECT_FALSE(nesting("y ~ x + (1 | g)", "y ~ x + (1 | h)").has_value());
  auto responses = nesting("y ~ x", "z ~ x");
  ASSERT_FALSE(responses.has_value());
  EXPECT_EQ(responses.error().display(),
            "the two formulas have different responses (y and z), so neither model is nested in "
            "the other. Compare two models of the same response.");
  // A parse failure is reported before the response check, the first formula's first.
  auto parse = nesting("z ~ x", "y ~ (x");
  ASSERT_FALSE(parse.has_value());
  // rfind with start position 0 can match only at the beginning of the text, so a result of 0
  // means the message starts with this phrase. The rest depends on the parser's own wording and is
  // left open.
  EXPECT_EQ(parse.error().display().rfind("the second model's formula does not parse: ", 0), 0u);
  // Both formulas are broken, which shows that the first one's failure is the one reported.
  parse = nesting("y ~ (x", "y ~ (z");
  EXPECT_EQ(parse.error().display().rfind("the first model's formula does not parse: ", 0), 0u);
}

TEST(Nesting, VariableSetsAndRandomParts) {
  // Names are split at the colons into a set: repeats merge, so a:a is just a, and an empty piece
  // between two colons stays as an empty name instead of being dropped.
  EXPECT_EQ(vars("a:b"), (VarSet{"a", "b"}));
  EXPECT_EQ(vars("a:a"), (VarSet{"a"}));
  EXPECT_EQ(vars("a::b"), (VarSet{"a", "", "b"}));
  EXPECT_EQ(vars("g"), (VarSet{"g"}));
  // A random part pairs a grouping's variable set with the variable sets of its slopes. An empty
  // second set stands for the random intercept alone.
  RandomPart intercept{{{"g"}, {}}};
  RandomPart slope{{{"g"}, {{"x"}}}};
  // Containment behaves like a subset relation: nothing is inside everything, the intercept is
  // inside the intercept with a slope, and the reverse fails because x is missing.
  EXPECT_TRUE(random_inside({}, {}));
  EXPECT_TRUE(random_inside({}, slope));
  EXPECT_FALSE(random_inside(intercept, {}));
  EXPECT_TRUE(random_inside(intercept, slope));
  EXPECT_FALSE(random_inside(slope, intercept));
  // The last term of a grouping wins.
  const std::vector<parse::RandomEffect> terms{parse::RandomEffect::with_slopes("g", {"x"}),
                                               parse::RandomEffect::intercept("g")};
  // The slope term for g comes first and the plain intercept second, so the later one replaces the
  // slopes and x disappears from the result.
  EXPECT_EQ(random_part(terms), intercept);
}

TEST(SameOrDefault, AbsentIsNCopiesOfTheDefault) {
  using V = std::optional<std::vector<double>>;
  // Two absent vectors agree without looking at the count or the default.
  EXPECT_TRUE(same_or_default(std::nullopt, std::nullopt, 3, 1.0));
  EXPECT_TRUE(same_or_default(V{{1.0, 1.0}}, std::nullopt, 2, 1.0));
  // The length counts as well as the values: three ones are not the two ones that an absent vector
  // stands for at n = 2.
  EXPECT_FALSE(same_or_default(V{{1.0, 1.0, 1.0}}, std::nullopt, 2, 1.0));
  // Values are compared as numbers, so 0.0 equals -0.0, unlike the bitwise check of the responses.
  // For the same reason NaN does not match NaN in the next check.
  EXPECT_TRUE(same_or_default(V{{0.0}}, V{{-0.0}}, 1, 0.0));
  EXPECT_FALSE(same_or_default(V{{NAN}}, V{{NAN}}, 1, 1.0));
  // With zero rows the default expands to an empty vector, so an empty vector and an absent one
  // agree.
  EXPECT_TRUE(same_or_default(V{std::vector<double>{}}, std::nullopt, 0, 1.0));
}

TEST(Compare, ChecksInOrder) {
  const Model a = mixed("y ~ x + (1 | g)", -10.0, 4, {{"g", {"(Intercept)"}}}, {{1.0}});
  const Model b = mixed("y ~ x + z + (1 | g)", -9.0, 5, {{"g", {"(Intercept)"}}}, {{1.0}});
  // The untouched pair has to be accepted first; otherwise the refusals below could come from the
  // base models and not from the field each step changes.
  ASSERT_EQ(refusal(a, b), "accepted");

  // Convergence comes before everything, even different rows and families.
  Model failed = b;
  // Three faults at once: not converged, other rows, another family. Only the convergence text may
  // come back, which fixes its place at the front.
  failed.converged = false;
  failed.nobs = 7;
  failed.family = spec::Family::poisson();
  VELTRA_EXPECT_PREFIX(refusal(failed, a),
            "the first model did not converge, so its log-likelihood is");
  // Variance blocks: the first model before the second.
  Model three_blocks = a;
  // One grouping with a random intercept needs one block, so three blocks do not fit the grouping
  // list.
  three_blocks.varcorr = {{1.0}, {1.0}, {1.0}};
  Model short_block = b;
  short_block.re_groups = {{"g", {"(Intercept)", "x"}}};
  // An intercept and a slope need a packed 2 x 2 triangle of three values: variance, covariance,
  // variance. With two values the block is too short.
  short_block.varcorr = {{1.0, 0.0}};
  VELTRA_EXPECT_PREFIX(refusal(three_blocks, short_block), "the first model's ra");
  VELTRA_EXPECT_PREFIX(refusal(a, short_block), "the second model's r");
  // Rows, then responses by bit pattern, then weights numerically.
  Model rows = b;
  // Only the count changes while y keeps its four values, so the refusal has to come from the row
  // check, ahead of the response check.
  rows.nobs = 5;
  VELTRA_EXPECT_PREFIX(refusal(a, rows), "the first model has 4 rows and the second has 5;");
  Model negative_zero = b;
  negative_zero.y[2] = -0.0;
  VELTRA_EXPECT_PREFIX(refusal(a, negative_zero), "the two models have different responses y ");
  Model weights = b;
  weights.weights = std::vector<double>{1.0, 1.0, 1.0, 1.0};
  // Unit weights mean the same as no weights, so this pair passes; changing one of them to 2 is
  // enough for a refusal.
  EXPECT_EQ(refusal(a, weights), "accepted");
  weights.weights->at(1) = 2.0;
  VELTRA_EXPECT_PREFIX(refusal(a, weights), "the two models were fitted with different wei");
  Model family = b;
  family.family = spec::Family::binomial(spec::BinomialLink::Probit);
  VELTRA_EXPECT_PREFIX(refusal(a, family),
            "the first model was fitted as gaussian with identity link and the second as binomial "
            "with");
  Model held = b;
  // Holding the dispersion in one model alone is a mismatch, whatever the value. The family and
  // link agree here, so this check is reached.
  held.dispersion_held = 0.25;
  VELTRA_EXPECT_PREFIX(refusal(a, held),
            "the first model does not hold the dispersion and the second holds the dispersion at "
            "0.");
}

TEST(Compare, MethodsAndContent) {
  Model reml0 = mixed("y ~ x + (1 | g)", -10.0, 4, {{"g", {"(Intercept)"}}}, {{1.0}});
  reml0.reml = true;
  reml0.objective = fit::kObjectiveReml;
  Model reml1 = reml0;
  reml1.formula = "y ~ x + (1 + x | g)";
  // The random slope adds two parameters to the four of the smaller model, its variance and its
  // covariance with the intercept, which gives 6.
  reml1.npar = 6;
  reml1.re_groups = {{"g", {"(Intercept)", "x"}}};
  // Packed lower triangle of the 2 x 2 block: intercept variance 1, covariance 0.1, slope variance
  // 0.5.
  reml1.varcorr = {{1.0, 0.1, 0.5}};
  Model ml1 = reml1;
  ml1.reml = false;
  ml1.objective = fit::kObjectiveMaximumLikelihood;
  VELTRA_EXPECT_PREFIX(refusal(reml0, ml1),
            "the first model was fitted by REML and the second by ML; a c");
  VELTRA_EXPECT_PREFIX(refusal(ml1, reml0),
            "the first model was fitted by ML and the second by REML; a c");
  // A model against itself gets past the method checks and is refused because nothing differs.
  VELTRA_EXPECT_PREFIX(refusal(reml0, reml0), "the two models have the same fixed and r");
  Model reml_fixed = reml0;
  // A restricted likelihood depends on the fixed-effects design, so two REML fits with different
  // fixed parts have no common scale. The next accepted pair differs in its random part alone.
  reml_fixed.formula = "y ~ x + z + (1 | g)";
  reml_fixed.npar = 5;
  VELTRA_EXPECT_PREFIX(refusal(reml0, reml_fixed),
            "the two models are REML fits with different fixed ");
  EXPECT_EQ(refusal(reml0, reml1), "accepted");
  // Least-squares pairs are never refused for their REML flags.
  Model ls0 = least_squares("y ~ x", 12.0, 3);
  Model ls1 = least_squares("y ~ x + z", 10.0, 4);
  // The flag is set on one side only; for mixed models that mismatch would be refused as REML
  // against ML.
  ls0.reml = true;
  EXPECT_EQ(refusal(ls0, ls1), "accepted");
  // A term whose columns were all aliased adds no parameter.
  ls1.npar = 3;
  EXPECT_EQ(refusal(ls0, ls1),
            "the two models have the same number of parameters (3), so there is nothing to test: "
            "the larger formula adds no parameter to the smaller one. Compare two models that "
            "differ by at least one parameter.");
}

TEST(Compare, DispersionIsWrittenInPlainDecimal) {
  // The error is built directly, so its wording is checked without a pair of models. A whole
  // number prints as 2, with no decimal point, and an absent value becomes a phrase of its own.
  CompareError e{CompareError::Dispersion{2.0, std::nullopt}};
  EXPECT_EQ(e.display(),
            "the first model holds the dispersion at 2 and the second does not hold the "
            "dispersion; a comparison needs the same held dispersion in both. Fit both models "
            "with the same held dispersion.");
  CompareError f{CompareError::FamilyLink{spec::Family::negative_binomial(),
                                          spec::Family::inverse_gaussian(
                                              spec::InverseGaussianLink::InverseSquared)}};
  VELTRA_EXPECT_PREFIX(f.display(),
            "the first model was fitted as negative binomial with log link and the second as "
            "inverse gaussian with inverse squared link;");
}

TEST(Case, LeastSquaresEdges) {
  const Model small = least_squares("y ~ x", 12.0, 3);
  Model big = least_squares("y ~ x + z", 0.0, 4);
  auto c = compare(small, big, 10, 1);
  ASSERT_TRUE(c.has_value());
  const auto& f = std::get<LinearTest>(c->test.kind);
  // With a residual sum of 0 in the larger model, F = ((12 - 0) / 1) / (0 / 17), which is
  // infinite, and its p-value is 0.
  EXPECT_EQ(f.statistic, HUGE_VAL);
  EXPECT_EQ(f.p_value, 0.0);
  // One added coefficient, and 20 rows less the three coefficients of the larger model leave 17
  // residual degrees of freedom.
  EXPECT_EQ(f.reference, Reference::f(1.0, 17.0, inference::wald::kDenDfResidual));
  // A larger model's rss above the smaller's is rounding (or a stored fit's tamper, which the
  // stored-fit reader refuses): F is 0, never negative.
  big.rss = 13.0;
  c = compare(small, big, 10, 1);
  // Unclamped, F would be ((12 - 13) / 1) / (13 / 17), about -1.31. Set to 0 it gives a p-value of
  // 1, and no note is added.
  EXPECT_EQ(std::get<LinearTest>(c->test.kind).statistic, 0.0);
  EXPECT_EQ(std::get<LinearTest>(c->test.kind).p_value, 1.0);
  EXPECT_TRUE(c->note_lines().empty());
  EXPECT_TRUE(c->sides[0].aic.has_value());
}

// Weights near 1e300 put both rss past the doubles; their sums on the weights over a shared
// power of two keep the F test (it was inf - inf, NaN).
TEST(Case, LeastSquaresSumsPastTheDoubles) {
  Model small = least_squares("y ~ x", HUGE_VAL, 3);
  Model big = least_squares("y ~ x + z", HUGE_VAL, 4);
  small.rss_scaled = 12.0;
  big.rss_scaled = 6.0;
  small.rss_exponent = big.rss_exponent = 1100;
  auto c = compare(small, big, 10, 1);
  ASSERT_TRUE(c.has_value());
  // From the scaled sums F = ((12 - 6) / 1) / (6 / 17) = 17. The shared factor 2^1100 cancels in
  // the ratio, so it never has to be formed.
  EXPECT_DOUBLE_EQ(std::get<LinearTest>(c->test.kind).statistic, 17.0);
  // Sums at different powers are not compared to each other: the caller-scale rss are.
  big.rss_exponent = 1099;
  c = compare(small, big, 10, 1);
  EXPECT_TRUE(std::isnan(std::get<LinearTest>(c->test.kind).statistic));
}

// Two nested gamma fits to the same data, the second adding z. The order of the members is the
// order in which the helper below fills them.
struct GammaPair {
  Model small;
  Model large;
};

GammaPair gamma_pair() {
  const testing::Reference ref("compare/results.txt");
  const testing::Columns data = testing::read_csv("compare/gamma.csv");
  // Builds one side from the stored results; the number picks the gamma0 or gamma1 entries, so the
  // names and the formula passed in must belong to that same stored fit.
  auto side = [&](int which, std::vector<std::string> names, const std::string& formula) {
    const std::string tag = "gamma" + std::to_string(which);
    Model m;
    m.formula = formula;
    m.family = spec::Family::gamma(spec::GammaLink::Log);
    m.loglik = ref.scalar(tag + "_loglik");
    m.npar = static_cast<std::uint64_t>(ref.scalar(tag + "_npar"));
    m.nobs = static_cast<std::uint64_t>(ref.scalar("gamma_nobs"));
    m.objective = fit::kObjectiveMaximumLikelihood;
    m.converged = true;
    m.y = data.at("y");
    m.rss = NAN;
    m.coef = ref[tag + "_coef"];
    const std::size_t p = m.coef.size();
    for (std::size_t i = 0; i < p; ++i) {
      // The covariance is stored flat, p values to a row. For p = 3, row 1 takes positions 3 to 5.
      m.vcov.emplace_back(ref[tag + "_vcov"].begin() + static_cast<long>(i * p),
                          ref[tag + "_vcov"].begin() + static_cast<long>((i + 1) * p));
    }
    // Numeric variables: each column's key is its variable with no level.
    for (const std::string& name : names) {
      m.columns.push_back(name == "(Intercept)" ? ColumnKey{} : ColumnKey{{name, ""}});
    }
    // The names are moved out, so this has to come after the loop that builds the column keys from
    // them.
    m.coef_names = std::move(names);
    m.aliased.assign(p, false);
    return m;
  };
  // The coefficient order fixes the positions used by the fallback test: 1 is x in both fits and 2
  // is z in the larger.
  return {side(0, {"(Intercept)", "x"}, "y ~ x"), side(1, {"(Intercept)", "x", "z"}, "y ~ x + z")};
}

TEST(Case, GammaWaldFMatchesCarLinearHypothesis) {
  const testing::Reference ref("compare/results.txt");
  const GammaPair g = gamma_pair();
  auto c = compare(g.small, g.large, 10, 1);
  ASSERT_TRUE(c.has_value());
  // A gamma pair with an estimated dispersion takes the Wald F and not the likelihood ratio; the
  // std::get below relies on that.
  ASSERT_TRUE(c->test.is_f());
  const auto& f = std::get<LinearTest>(c->test.kind);
  // The same covariance in, the same F out: only rounding separates the two computations.
  EXPECT_NEAR(f.statistic, ref.scalar("gamma_F"), 1e-8 * ref.scalar("gamma_F"));
  EXPECT_EQ(f.df, ref.scalar("gamma_df"));
  EXPECT_NEAR(f.p_value, ref.scalar("gamma_p"), 1e-8 * ref.scalar("gamma_p"));
  EXPECT_EQ(f.reference, Reference::f(ref.scalar("gamma_df"), ref.scalar("gamma_den_df"),
                                      inference::wald::kDenDfResidual));
}

TEST(Case, GammaFallsBackToTheLikelihoodRatio) {
  const GammaPair g = gamma_pair();
  const std::string unavailable =
      "The Wald F cannot be formed from the two fits' coefficients: it needs the smaller fit's "
      "coefficients, aliased columns dropped, among the larger fit's, at least one more left to "
      "test, and each fit's names, coefficients, covariance and aliased flags of one length. The "
      "likelihood-ratio test is used, with an asymptotic chi-squared reference.";
  Model renamed = g.small;
  // The name and the column key are changed together so the record stays consistent. The smaller
  // fit then has a coefficient the larger one lacks.
  renamed.coef_names[1] = "x2";
  renamed.columns[1] = ColumnKey{{"x2", ""}};
  Model aliased_only = g.large;
  // Position 2 is z, the one coefficient the larger fit adds. Once it is dropped as aliased there
  // is nothing left to test.
  aliased_only.aliased[2] = true;
  for (const auto& [name, small, large] :
       {std::tuple{"a coefficient the larger lacks", renamed, g.large},
        std::tuple{"only an aliased added coefficient", g.small, aliased_only}}) {
    SCOPED_TRACE(name);
    auto c = compare(small, large, 10, 1);
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE(c->test.is_f());
    EXPECT_EQ(lr_of(*c).notes.front(), LrNote{LrNote::WaldFUnavailable{}});
    EXPECT_EQ(c->note_lines(), std::vector<std::string>{unavailable});
    // The edits touch names and flags but not the parameter counts, so the fallback still has one
    // degree of freedom.
    EXPECT_EQ(lr_of(*c).reference, Reference::chisq(1));
  }
  // Stored names that read two ways with different tests: the note names them.
  Model unread = g.large;
  // Without column keys the names would have to be read from their text; the two names recorded as
  // ambiguous then appear in the note in place of the general explanation.
  unread.columns.clear();
  unread.two_ways = {"abc", "abd"};
  auto two = compare(g.small, unread, 10, 1);
  ASSERT_TRUE(two.has_value());
  ASSERT_FALSE(two->test.is_f());
  EXPECT_EQ(two->note_lines(),
            std::vector<std::string>{
                "The Wald F cannot be formed from the two fits' coefficients: the stored names "
                "\"abc\", \"abd\" read two ways as columns of the formula's terms, and the "
                "readings give different tests. The likelihood-ratio test is used, with an "
                "asymptotic chi-squared reference."});
  // A held dispersion never gets the Wald F, and no note.
  Model held_small = g.small;
  Model held_large = g.large;
  // Both sides hold the same value, so the dispersion check passes and the pair reaches the choice
  // of test.
  held_small.dispersion_held = held_large.dispersion_held = 0.5;
  auto c = compare(held_small, held_large, 10, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->test.is_f());
  EXPECT_TRUE(c->note_lines().empty());
}

TEST(Case, StatisticRulesAndNotes) {
  const Model base = mixed("y ~ x + (1 | g)", -10.0, 4, {{"g", {"(Intercept)"}}}, {{1.0}});
  Model bigger = mixed("y ~ x + z + (1 | g)", -10.0, 5, {{"g", {"(Intercept)"}}}, {{1.0}});
  // Round-off below zero: statistic 0 and no note; beyond -8e-05 a note.
  bigger.loglik = -10.0 - 2.5e-05;
  auto c = compare(base, bigger, 10, 1);
  EXPECT_EQ(lr_of(*c).statistic, 0.0);
  EXPECT_TRUE(c->note_lines().empty());
  Model below = bigger;
  below.loglik = -5e-05;
  Model zero = base;
  // With a log-likelihood of 0 on the smaller side, 2(l1 - l0) is -1e-4 with no subtraction error,
  // so the number prints cleanly in the note.
  zero.loglik = 0.0;
  c = compare(zero, below, 10, 1);
  EXPECT_EQ(lr_of(*c).statistic, 0.0);
  EXPECT_EQ(c->note_lines(),
            std::vector<std::string>{
                "The larger model did not reach its optimum: its log-likelihood is below the "
                "smaller model's by more than round-off, 2(l1 - l0) = -1e-4. The statistic is set "
                "to 0."});
  // A larger model with log-likelihood -inf: NaN, and the note names the larger model.
  Model collapsed = mixed("y ~ x + (1 | g)", -HUGE_VAL, 4, {{"g", {"(Intercept)"}}}, {{0.5}});
  Model no_random = mixed("y ~ x", -12.0, 3, {}, {});
  c = compare(no_random, collapsed, 10, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(std::isnan(lr_of(*c).statistic));
  EXPECT_TRUE(std::isnan(lr_of(*c).p_value));
  EXPECT_EQ(c->note_lines(),
            std::vector<std::string>{
                "The log-likelihood of the larger model is not finite (a fit that failed or "
                "collapsed), so the statistic and its p-value are NaN."});
  // Adding (1 | g) whose variance is exactly zero: statistic 0 whatever 2(l1 - l0) is, and the
  // chi-bar p-value 1/2 + 1/2.
  Model at_zero = mixed("y ~ x + (1 | g)", -20.0, 4, {{"g", {"(Intercept)"}}}, {{0.0}});
  // Here 2(l1 - l0) = 2(-20 + 12) = -16, far beyond round-off, yet no note about a missed optimum
  // appears: the zero variance makes the two models the same.
  c = compare(no_random, at_zero, 10, 1);
  EXPECT_EQ(lr_of(*c).statistic, 0.0);
  EXPECT_EQ(lr_of(*c).p_value, 1.0);
  EXPECT_EQ(c->note_lines(),
            std::vector<std::string>{"Conservative: the true p-value is usually smaller."});
  // Three added variance dimensions: the boundary is ignored.
  Model three = mixed("y ~ x + (1 + x | g)", -8.0, 6, {{"g", {"(Intercept)", "x"}}},
                      {{1.0, 0.2, 1.0}});
  c = compare(no_random, three, 10, 1);
  // The slope model adds an intercept variance, a covariance and a slope variance, and the counts
  // agree: 6 - 3 = 3.
  EXPECT_EQ(lr_of(*c).reference, Reference::chisq(3));
  EXPECT_EQ(c->note_lines(),
            std::vector<std::string>{"The random parts differ by more than one dimension: the "
                                     "chi-squared reference ignores the boundary; conservative."});
  // A second grouping in the larger model makes the chi-bar approximate.
  Model two_groups = mixed("y ~ x + (1 | g) + (1 | h)", -9.0, 5,
                           {{"g", {"(Intercept)"}}, {"h", {"(Intercept)"}}}, {{1.0}, {1.0}});
  c = compare(base, two_groups, 10, 1);
  EXPECT_EQ(c->note_lines().size(), 2u);
  EXPECT_EQ(lr_of(*c).reference, Reference::chibar(0));
}

TEST(Case, NodeCountsFollowTheCallOrder) {
  Model laplace = mixed("y ~ x + (1 | g)", -10.0, 3, {{"g", {"(Intercept)"}}}, {{1.0}});
  laplace.family = spec::Family::poisson();
  laplace.objective = fit::kObjectiveLaplace;
  // The Laplace approximation is quadrature with a single node, which is why it is listed as 1
  // beside the other fit's 5.
  laplace.objective_nodes = 1;
  Model agq = laplace;
  agq.formula = "y ~ x + z + (1 | g)";
  agq.npar = 4;
  agq.objective = fit::kObjectiveAgq;
  agq.objective_nodes = 5;
  auto c = compare(laplace, agq, 10, 1);
  ASSERT_TRUE(c.has_value());
  const std::vector<LrNote> expected{LrNote{LrNote::NodeCounts{1, 5}}};
  EXPECT_EQ(lr_of(*c).notes, expected);
  EXPECT_EQ(c->note_lines(), std::vector<std::string>{
                                 "The two fits use different quadrature node counts, 1 and 5; "
                                 "the likelihood-ratio test mixes two approximation errors."});
  EXPECT_EQ(lr_of(*c).objective, fit::kObjectiveAgq);
  // The same larger formula, now also with one node: equal counts leave nothing to warn about.
  Model laplace2 = agq;
  laplace2.objective = fit::kObjectiveLaplace;
  laplace2.objective_nodes = 1;
  EXPECT_TRUE(compare(laplace, laplace2, 10, 1)->note_lines().empty());
}


// Columns only: keys written "var=level" (a numeric variable "x="), ":" between variables.
Model keyed(const std::vector<std::string>& names, std::vector<bool> aliased) {
  Model m;
  for (const std::string& name : names) {
    ColumnKey key;
    std::size_t from = 0;
    while (from < name.size()) {
      std::size_t colon = name.find(':', from);
      // After the last part the search finds no colon, so the part runs to the end of the name and
      // the next start lies past it, which ends the loop.
      if (colon == std::string::npos) colon = name.size();
      const std::string part = name.substr(from, colon - from);
      const std::size_t eq = part.find('=');
      // "A=2" becomes the pair A and 2, and "x=" becomes x with an empty level. An empty name
      // skips the loop and leaves an empty key, the intercept.
      key.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      from = colon + 1;
    }
    // Sorting makes the key independent of the order in which the variables are written, so
    // "B=2:A=1" and "A=1:B=2" give equal keys.
    std::sort(key.begin(), key.end());
    m.columns.push_back(std::move(key));
  }
  m.aliased = std::move(aliased);
  return m;
}

TEST(AddedColumns, AcrossAliasingAndACodingInFull) {
  using Found = std::optional<std::vector<std::size_t>>;
  // y ~ A:B against y ~ A:B + z: the intercept and every cell, each fit aliasing another cell.
  const Model cells0 = keyed({"", "A=2:B=2", "A=1:B=2", "A=2:B=1", "A=1:B=1"},
                             {false, false, false, false, true});
  const Model cells1 = keyed({"", "z=", "A=1:B=1", "A=2:B=1", "A=1:B=2", "A=2:B=2"},
                             {false, false, false, false, false, true});
  // The kept cells differ, A=1:B=1 in one fit and A=2:B=2 in the other, but with the intercept
  // both sets span the same four cell means. Only z, at position 1, is new.
  EXPECT_EQ(added_columns(cells1, cells0), Found(std::vector<std::size_t>{1}));
  // Aliasing that the data make, not the coding: x2 = x1 + z is kept beside x1 in the smaller
  // fit and aliased in the larger, so the larger adds nothing to test.
  const Model plain0 = keyed({"", "x1=", "x2="}, {false, false, false});
  const Model plain1 = keyed({"", "z=", "x1=", "x2="}, {false, false, false, true});
  // Three columns are kept on each side and span the same space, so there is no added column even
  // though z is kept in the larger fit alone.
  EXPECT_EQ(added_columns(plain1, plain0), std::nullopt);
  // y ~ 0 + A + B against y ~ 0 + A * B, B from level 1 in one fit and from 2 in the other: A
  // coded in full spans the intercept.
  const Model full0 = keyed({"A=1", "A=2", "B=1"}, {false, false, false});
  const Model full1 = keyed({"A=1", "A=2", "B=2", "A=2:B=2"}, {false, false, false, false});
  // A=1 and A=2 sum to the constant, so B=1 equals the constant minus B=2 and is covered by the
  // larger fit. What remains is the interaction column at position 3.
  EXPECT_EQ(added_columns(full1, full0), Found(std::vector<std::size_t>{3}));
  // ... but not where the first factor enters with a numeric variable (y ~ 0 + x:A + B).
  const Model slope0 = keyed({"A=1:x=", "A=2:x=", "B=1"}, {false, false, false});
  const Model slope1 = keyed({"A=1:x=", "A=2:x=", "B=2", "z="}, {false, false, false, false});
  // Here the first two columns sum to x and not to the constant, so B=1 cannot be rebuilt from B=2
  // and the smaller fit is not contained in the larger.
  EXPECT_EQ(added_columns(slope1, slope0), std::nullopt);
}

}  // namespace
}  // namespace veltra::formula::anova
