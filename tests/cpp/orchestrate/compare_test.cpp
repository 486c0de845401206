#include "orchestrate/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {
namespace {

TEST(ObjectiveFromParts, ExactWordsAndCounts) {
  using Parts = std::pair<std::uint8_t, std::uint8_t>;
  EXPECT_EQ(objective_from_parts("least_squares", 0), (Parts{0, 0}));
  EXPECT_EQ(objective_from_parts("maximum_likelihood", 0), (Parts{1, 0}));
  EXPECT_EQ(objective_from_parts("reml", 0), (Parts{2, 0}));
  EXPECT_EQ(objective_from_parts("laplace", 1), (Parts{3, 1}));
  EXPECT_EQ(objective_from_parts("agq", 7), (Parts{4, 7}));
  EXPECT_EQ(objective_from_parts("laplace", 7).error(),
            "no fit stores the objective \"laplace\" with 7 quadrature nodes");
  EXPECT_EQ(objective_from_parts("agq", 1).error(),
            "no fit stores the objective \"agq\" with 1 quadrature node");
  EXPECT_EQ(objective_from_parts("REML", 0).error(),
            "no fit stores the objective \"REML\" with 0 quadrature nodes");
  // Quadrature runs on odd node counts from 3 to 25 only.
  EXPECT_EQ(objective_from_parts("agq", 3), (Parts{4, 3}));
  EXPECT_EQ(objective_from_parts("agq", 25), (Parts{4, 25}));
  for (std::uint8_t nodes : {2, 4, 24, 27, 255}) {
    SCOPED_TRACE(unsigned{nodes});
    EXPECT_EQ(objective_from_parts("agq", nodes).error(),
              "no fit stores the objective \"agq\" with " + std::to_string(nodes) +
                  " quadrature nodes");
  }
}

TEST(SameOffsetTerm, ComparesTheOffsetTexts) {
  EXPECT_TRUE(same_offset_term("y ~ x", "y ~ x + z"));
  EXPECT_TRUE(same_offset_term("y ~ x + offset(o)", "y ~ offset(o) + x"));
  EXPECT_FALSE(same_offset_term("y ~ x", "y ~ x + offset(o)"));
  EXPECT_FALSE(same_offset_term("y ~ x + offset(o)", "y ~ x + offset(log(o))"));
}

TEST(RunCompare, NsimIsCheckedBeforeTheFamily) {
  CompareRequest r;
  r.f0 = "y ~ x";
  r.f1 = "y ~ x + z";
  r.family = "nonsense";
  r.nsim = 0;
  EXPECT_EQ(run_compare(r).error(), "nsim must be a whole number from 1 to 1000000, got 0");
  r.nsim = 1000000;
  EXPECT_EQ(run_compare(r).error(), "unknown family \"nonsense\"");
}

formula::anova::Model stored_model(const std::string& formula, std::vector<std::string> names) {
  formula::anova::Model m;
  m.formula = formula;
  m.aliased.assign(names.size(), false);
  m.coef_names = std::move(names);
  return m;
}

// "age_groupold" reads as the level "old" of age_group or as the level "_groupold" of a factor
// age beside its level "": the smaller fit, whose names read one way, decides.
TEST(SettleStoredColumns, TheOtherFitDecidesANameThatReadsTwoWays) {
  using formula::anova::ColumnKey;
  auto small =
      stored_model("y ~ age_group + z", {"(Intercept)", "age_groupmid", "age_groupold", "z"});
  auto large = stored_model("y ~ age_group + age + z",
                            {"(Intercept)", "age_groupmid", "age_groupold", "age", "z"});
  auto r0 = stored_columns(small);
  auto r1 = stored_columns(large);
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->readings.size(), 1u);
  ASSERT_EQ(r1->readings.size(), 2u);
  EXPECT_EQ(r1->two_ways, std::vector<std::size_t>{2});
  settle_stored_columns(small, std::move(*r0), large, std::move(*r1));
  const std::vector<ColumnKey> expected = {{},
                                           {{"age_group", "mid"}},
                                           {{"age_group", "old"}},
                                           {{"age", ""}},
                                           {{"z", ""}}};
  EXPECT_EQ(large.columns, expected);
  EXPECT_EQ(small.columns.size(), 4u);
  EXPECT_TRUE(small.two_ways.empty() && large.two_ways.empty());
}

// Two readings that both cover the other fit but test different columns: no columns, and the
// names that read two ways are kept for the note.
TEST(SettleStoredColumns, ReadingsWithDifferentTestsAreNamed) {
  using formula::anova::ColumnKey;
  auto small = stored_model("y ~ a", {"(Intercept)", "a1"});
  auto large = stored_model("y ~ a + b", {"(Intercept)", "a1", "a2"});
  StoredColumns r0;
  r0.table = {{}, {{"a", "1"}}, {{"a", "2"}}};
  r0.readings = {{0, 1}, {0, 2}};
  r0.two_ways = {1};
  StoredColumns r1;
  r1.table = {{}, {{"a", "1"}}, {{"a", "2"}}};
  r1.readings = {{0, 1, 2}};
  settle_stored_columns(small, std::move(r0), large, std::move(r1));
  EXPECT_TRUE(small.columns.empty());
  EXPECT_TRUE(large.columns.empty());
  EXPECT_EQ(small.two_ways, std::vector<std::string>{"a1"});
  EXPECT_TRUE(large.two_ways.empty());
}


// f with levels "1", "10", "11" beside f1 with "1", "11": the larger fit's names (coded from "11")
// read as f {1, 10} and f1 {11}, or as f {1} and f1 {0, 11}. Only the first is a coding of the
// smaller fit's f {10, 11} from another reference level; that pair was left to the refusal of
// "two estimated levels the other model's do not code".
TEST(SettleStoredColumns, ASmallerFitFromAnotherReferenceLevelDecides) {
  using formula::anova::ColumnKey;
  auto small = stored_model("y ~ f", {"(Intercept)", "f10", "f11"});
  auto large = stored_model("y ~ f + f1", {"(Intercept)", "f1", "f10", "f111"});
  auto r0 = stored_columns(small);
  auto r1 = stored_columns(large);
  ASSERT_TRUE(r0 && r1);
  ASSERT_GE(r1->readings.size(), 2u);
  settle_stored_columns(small, std::move(*r0), large, std::move(*r1));
  const std::vector<ColumnKey> expected = {{}, {{"f", "1"}}, {{"f", "10"}}, {{"f1", "11"}}};
  EXPECT_EQ(large.columns, expected);
  EXPECT_TRUE(check_stored_columns(small, large).has_value());
}

// y ~ f1 (f1 coded from "11": "f11" is its level "1") against y ~ f + f1: the larger names read
// as f {10, 11} and f1 {11}, or as f {10} and f1 {1, 11}. Both are codings of the smaller fit's
// columns, with different tests; in the second the larger fit's own reference of f1, a level with
// rows, would be one neither fit has room for.
TEST(SettleStoredColumns, ReferenceLevelsNoDataSetGivesYield) {
  using formula::anova::ColumnKey;
  auto small = stored_model("y ~ f1", {"(Intercept)", "f11"});
  auto large = stored_model("y ~ f + f1", {"(Intercept)", "f10", "f11", "f111"});
  auto r0 = stored_columns(small);
  auto r1 = stored_columns(large);
  ASSERT_TRUE(r0 && r1);
  settle_stored_columns(small, std::move(*r0), large, std::move(*r1));
  const std::vector<ColumnKey> expected = {{}, {{"f", "10"}}, {{"f", "11"}}, {{"f1", "11"}}};
  EXPECT_EQ(large.columns, expected);
  EXPECT_TRUE(large.two_ways.empty());
}

formula::anova::Model with_vcov(std::vector<std::vector<double>> vcov) {
  formula::anova::Model m;
  m.aliased.assign(vcov.size(), false);
  m.vcov = std::move(vcov);
  return m;
}

// The range of log det V under a relative rounding of its entries: around the determinant of a
// covariance whose correlation is 1 - 1e-12 (eigenvalues 2e-12 and 2: log det = log(4e-12 - 1e-24)
// of the correlations, times the variances 4 and 9), tight but holding it; with no low end where
// an eigenvalue is within the rounding of 0 (the stored entries of a covariance that a row of
// weight 1e60 leaves), whose high end is still above every determinant of nearby entries.
TEST(LogDetRange, HoldsTheDeterminantAndOpensWhereAnEigenvalueMayBeZero) {
  const double rho = 1.0 - 1e-12;
  const auto m = with_vcov({{4.0, 6.0 * rho}, {6.0 * rho, 9.0}});
  const double truth = std::log(36.0) + std::log((1.0 - rho) * (1.0 + rho));
  const detail::LogDetRange r = detail::log_det_range(m, 0x1p-52);
  EXPECT_LE(r.low, truth);
  EXPECT_GE(r.high, truth);
  EXPECT_LT(r.high - r.low, 0.01);
  const auto singular = with_vcov({{1.0, 1.0}, {1.0, 1.0}});
  const detail::LogDetRange s = detail::log_det_range(singular, 0x1p-52);
  EXPECT_EQ(s.low, -HUGE_VAL);
  EXPECT_TRUE(std::isfinite(s.high));
  EXPECT_GE(s.high, std::log(1e-15 * (2.0 - 1e-15)));
  EXPECT_TRUE(std::isnan(detail::log_det_range(with_vcov({{0.0}}), 0x1p-52).high));
}

}  // namespace
}  // namespace veltra::orchestrate
