/*
 * Checks the layout computed from a random-effects description: the number of random effects,
 * where each grouping's block begins among them, and how the variance parameters are packed into
 * one vector. The tests fill in a description, build the layout with a sample size and slope
 * columns, and compare the offsets with hand-worked values. Two orders matter throughout: results
 * are listed in declaration order, while the nested block is placed ahead of the crossed ones.
 */
#include "lmm/groupings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fault.h"
#include "spec/model.h"

namespace veltra::lmm {
namespace {

using TestRe = spec::ReStructure;
constexpr auto kCrossed = spec::Relation::Crossed;
constexpr auto kNested = spec::Relation::NestedWithin;

using Sizes = std::vector<std::size_t>;

TEST(LmmGroupings, InterceptOnly) {
  TestRe re;
  re.primary_levels = 7;
  auto g = LmmGroupings::from_cluster_spec_ext(std::optional(re), 70, {}, {});
  EXPECT_EQ(g.q, 1u);
  EXPECT_EQ(g.n_groups, 7u);
  EXPECT_EQ(g.n_re, 7u);
  EXPECT_EQ(g.n_theta(), 1u);
  EXPECT_EQ(g.theta_diag, Sizes{0});
  EXPECT_EQ(g.theta_col_len, Sizes{1});
  EXPECT_FALSE(g.nested.has_value());
  EXPECT_EQ(g.np, 0u);
  auto sb = g.blind_theta_and_bounds();
  EXPECT_EQ(sb.start, std::vector<double>{1.0});
  EXPECT_EQ(sb.lower, std::vector<double>{-1000.0});
  EXPECT_EQ(sb.upper, std::vector<double>{1000.0});
}

TEST(LmmGroupings, SlopesCrossedBeforeNested) {
  // Primary q = 3, a crossed grouping with one slope declared before a nested intercept.
  TestRe re;
  re.primary_levels = 5;
  re.primary_slopes = {1, 2};
  re.extra_groupings = {{{3}, kCrossed, 4}, {{}, kNested, 2}};
  Sizes ps{1, 2};
  std::vector<Sizes> es{{3}};  // fewer lists than groupings: the rest come out empty
  auto g = LmmGroupings::from_cluster_spec_ext(std::optional(re), 100, ps, es);
  EXPECT_EQ(g.q, 3u);
  EXPECT_EQ(g.n_theta(), 10u);
  // Theta packs each lower triangle column by column. The 3 x 3 primary block takes entries 0 to
  // 5, the crossed 2 x 2 block 6 to 8 and the nested scalar 9, so a diagonal falls where each
  // column starts.
  EXPECT_EQ(g.theta_diag, (Sizes{0, 3, 5, 6, 8, 9}));
  EXPECT_EQ(g.theta_col_len, (Sizes{3, 2, 1, 2, 1, 1}));
  ASSERT_TRUE(g.nested.has_value());
  EXPECT_EQ(g.nested->theta_offset, 9u);
  EXPECT_EQ(g.nested->extra, 1u);
  EXPECT_EQ(g.np, 2u);
  ASSERT_EQ(g.crossed.size(), 1u);
  EXPECT_EQ(g.crossed[0].theta_offset, 6u);
  EXPECT_EQ(g.crossed[0].levels, 4u);
  // The primary stretch is 3 * 5 = 15 long, the nested block adds 5 * 2 = 10, and the crossed
  // block runs from 25 to 25 + 4 * 2 = 33.
  EXPECT_EQ(g.extra_offsets, (Sizes{3 * 5 + 5 * 2, 3 * 5}));
  EXPECT_EQ(g.n_re, 15u + 10u + 8u);
  EXPECT_TRUE(g.extra_slopes_any);
  EXPECT_EQ(g.extra_q, (Sizes{2, 1}));
  EXPECT_EQ(g.extra_slopes, (std::vector<Sizes>{{3}, {}}));
  auto sb = g.blind_theta_and_bounds();
  // The starting Lambda is the identity: ones at the positions in theta_diag, zeros between them.
  EXPECT_EQ(sb.start, (std::vector<double>{1, 0, 0, 1, 0, 1, 1, 0, 1, 1}));
  // The packed-index formula agrees with the diagonal directory.
  EXPECT_EQ(theta_index(0, 3, 1, 1), 3u);
  // Row 2 of column 1 lies one past that column's diagonal at 3.
  EXPECT_EQ(theta_index(0, 3, 2, 1), 4u);
  EXPECT_EQ(theta_index(0, 3, 2, 2), 5u);
  EXPECT_EQ(theta_index(6, 2, 1, 0), 7u);
}

TEST(LmmGroupings, DegenerateCountsAndBlockedPrimary) {
  TestRe re;
  re.primary_levels = 0;
  re.extra_groupings = {{{}, kCrossed, 0}, {{}, kNested, 0}};
  auto g = LmmGroupings::from_cluster_spec_ext(std::optional(re), 10, {}, {});
  EXPECT_EQ(g.n_groups, 1u);
  EXPECT_EQ(g.crossed[0].levels, 1u);
  EXPECT_EQ(g.np, 1u);
  // Zero counts are raised to one, which leaves one primary effect at 0, one nested slot at 1 and
  // one crossed level at 2.
  EXPECT_EQ(g.extra_offsets, (Sizes{2, 1}));
  EXPECT_FALSE(g.extra_slopes_any);

  TestRe blocked;
  blocked.primary_blocked = 1;
  blocked.primary_levels = 3;
  EXPECT_EQ(LmmGroupings::from_cluster_spec_ext(std::optional(blocked), 10, {}, {}).n_groups, 4u);
  EXPECT_THROW(LmmGroupings::from_cluster_spec_ext(std::optional<TestRe>(), 10, {}, {}), Fault);
  spec::ModelSpec fixed_only;
  EXPECT_THROW(LmmGroupings::from_cluster_spec_ext(fixed_only, 10, {}, {}), Fault);
}

TEST(LmmGroupings, ShapeRecordGivesTheSameLayout) {
  TestRe re;
  re.primary_levels = 5;
  re.extra_groupings = {{{3}, kCrossed, 4}, {{}, kNested, 2}};
  // The entries hold slope count, relation code and level count, so {1, 0, 4} stands for one
  // slope, crossed, 4 levels.
  ReShape shape{5, 0, {{1, 0, 4}, {0, 1, 2}}};
  Sizes ps{1, 2};
  const auto a = LmmGroupings::from_cluster_spec_ext(std::optional(re), 100, ps, {});
  const auto b = LmmGroupings::from_shape(std::optional(shape), 100, ps, {});
  EXPECT_EQ(a.theta_diag, b.theta_diag);
  EXPECT_EQ(a.extra_offsets, b.extra_offsets);
  EXPECT_EQ(a.n_re, b.n_re);
  EXPECT_EQ(a.np, b.np);
  EXPECT_EQ(a.extra_q, b.extra_q);
  EXPECT_THROW(LmmGroupings::from_shape(std::nullopt, 10, {}, {}), Fault);
}

TEST(LmmGroupings, CrossedOnlyStartsAfterThePrimaryStretch) {
  TestRe re;
  re.primary_levels = 6;
  re.primary_slopes = {0};
  re.extra_groupings = {{{}, kCrossed, 3}, {{}, kCrossed, 2}};
  Sizes ps{0};
  auto g = LmmGroupings::from_cluster_spec_ext(std::optional(re), 60, ps, {});
  // Without nested slots the crossed blocks follow the primary stretch of 2 * 6 = 12 directly: 3
  // levels from 12, then 2 from 15, ending at 17.
  EXPECT_EQ(g.extra_offsets, (Sizes{12, 15}));
  EXPECT_EQ(g.n_re, 17u);
  EXPECT_EQ(g.theta_diag, (Sizes{0, 2, 3, 4}));
}

}  // namespace
}  // namespace veltra::lmm
