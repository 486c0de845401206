// Random-effect lowering: group codes, slots, relations, dropped groupings, notes, and the
// labels of fitted random effects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit/checks.h"
#include "fit/fit.h"
#include "formula/materialize.h"

namespace veltra::formula::materialize {
namespace {

using Codes = std::vector<std::uint32_t>;
using Slots = std::vector<std::optional<std::string>>;

// Small tables are lowered with formulas that contain random terms, and the tests read back the
// group codes, the slot labels, the relation between groupings and the notes. In the expected
// results, codes index the slots of their grouping: the first surviving grouping fills
// ids.primary, and later ones fill ids.extra in the order written. The same slot labels then drive
// label_ranef, which cuts a flat vector of fitted values into labelled blocks. Most tests use
// lowered_ok, while those about refusals call lower and read the error.
constexpr std::uint8_t kGaussian = 0;
constexpr std::uint8_t kBinomial = 1;

// A parse failure is wrapped so that it displays like a lowering failure.
std::expected<Lowered, Error> lower(std::string_view formula, const Table& table,
                                    std::uint8_t family = kGaussian) {
  auto parsed = parse::parse(formula);
  if (!parsed) return std::unexpected(Error::parse(parsed.error()));
  return materialize(*parsed, table, family, 0);
}

// A failure is recorded and an empty Lowered returned, since ASSERT macros cannot be used in a
// function that returns a value. The formula is part of the message because one test may call this
// several times.
Lowered lowered_ok(std::string_view formula, const Table& table, std::uint8_t family = kGaussian) {
  auto l = lower(formula, table, family);
  EXPECT_TRUE(l.has_value()) << formula << ": " << (l ? "" : l.error().display());
  return l ? std::move(*l) : Lowered{};
}

// y and x numeric; the other columns are given per test.
Table with_columns(std::size_t n, std::vector<std::pair<std::string, Column>> extra) {
  // Column lengths must match n: y and x are generated to that length, and each test supplies
  // extra columns with n entries.
  Table t;
  t.n_rows = n;
  std::vector<double> y(n), x(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = std::sin(static_cast<double>(i) + 1.0);
    // Cycles through -1.5, -0.5, 0.5 and 1.5. The negative values also make log(x) non-finite,
    // which the refusal test relies on.
    x[i] = static_cast<double>(i % 4) - 1.5;
  }
  t.columns.emplace_back("y", Column::numeric(y));
  t.columns.emplace_back("x", Column::numeric(x));
  for (auto& c : extra) t.columns.push_back(std::move(c));
  return t;
}

// Gives null when the note is of another kind, so the pointer is checked before its fields are
// read.
const fit::note::UnusedGroupingLevels* unused(const fit::Note& n) {
  return std::get_if<fit::note::UnusedGroupingLevels>(&n);
}

// The factor declares three levels but only code 1 occurs. Levels in use decide, not levels
// declared, and with the only grouping gone the model has fixed effects alone.
TEST(LowerRandom, SingleLevelGroupingIsDroppedWithANote) {
  Table t = with_columns(4, {{"g", Column::factor({"a", "b", "c"}, {1, 1, 1, 1})}});
  Lowered l = lowered_ok("y ~ x + (1|g)", t);
  EXPECT_FALSE(l.spec.re.has_value());
  EXPECT_TRUE(l.ids.primary.empty());
  EXPECT_TRUE(l.re_groups.empty());
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_EQ(fit::kind_text(l.notes[0]), "single_level_grouping_dropped");
  EXPECT_EQ(std::get<fit::note::SingleLevelGroupingDropped>(l.notes[0]).group, "g");
}

TEST(LowerRandom, UnusedLevelsAndTrailingLevels) {
  Table t = with_columns(4, {{"g", Column::factor({"a", "b", "c", "d"}, {0, 2, 0, 2})}});
  Lowered l = lowered_ok("y ~ x + (1|g)", t);
  EXPECT_EQ(l.ids.primary, (Codes{0, 2, 0, 2}));
  // Slots reach up to the highest code in use, which is 2. So d is cut off, while b keeps an empty
  // slot because removing it would shift the code of c.
  EXPECT_EQ(l.re_groups[0].slots, (Slots{"a", "b", "c"}));
  ASSERT_EQ(l.notes.size(), 1u);
  ASSERT_NE(unused(l.notes[0]), nullptr);
  EXPECT_EQ(unused(l.notes[0])->group, "g");
  // Only the gap b is reported; the trailing level d is not.
  EXPECT_EQ(unused(l.notes[0])->levels, (std::vector<std::string>{"b"}));
}

TEST(LowerRandom, NumericGroupingColumns) {
  Table t = with_columns(
      4, {{"g", Column::numeric({3, 1, 3, 2})},
          {"m", Column::numeric({-0.0, 0.0, -2, 1e20})},
          {"half", Column::numeric({1, 1.5, 2, 2})},
          {"inf", Column::numeric({1, std::numeric_limits<double>::infinity(), 2, 2})}});
  Lowered l = lowered_ok("y ~ x + (1|g)", t);
  // Distinct values are sorted and numbered: 1, 2, 3 become 0, 1, 2, so the column 3, 1, 3, 2
  // gives 2, 0, 2, 1.
  EXPECT_EQ(l.ids.primary, (Codes{2, 0, 2, 1}));
  EXPECT_EQ(l.re_groups[0].slots, (Slots{"1", "2", "3"}));
  l = lowered_ok("y ~ x + (1|m)", t);
  // Negative and positive zero share one group labelled 0, and -2 sorts before it.
  EXPECT_EQ(l.ids.primary, (Codes{1, 1, 0, 2}));
  // 1e20 does not fit a 64-bit integer, yet its label is written out in full digits without an
  // exponent.
  EXPECT_EQ(l.re_groups[0].slots, (Slots{"-2", "0", "100000000000000000000"}));
  for (const char* f : {"y ~ x + (1|half)", "y ~ x + (1|inf)"}) {
    SCOPED_TRACE(f);
    auto refused = lower(f, t);
    ASSERT_FALSE(refused.has_value());
    // The text before the column name, up to and including the bar, is 11 characters long, and one
    // more is taken off for the closing parenthesis. For half that is 16 - 12 = 4 characters.
    std::string col = std::string(f).substr(11, std::string(f).size() - 12);
    EXPECT_EQ(
        refused.error().display(),
        "column '" + col + "' is not a factor or a column of whole numbers (grouping variable)");
  }
}

// Two of the four possible pairs occur, and only those get slots.
TEST(LowerRandom, InteractionGroupingSortsJoinedLabelsByBytes) {
  Table t = with_columns(4, {{"a", Column::factor({"a1", "a10"}, {0, 1, 0, 1})},
                             {"b", Column::factor({"b1", "b2"}, {1, 0, 1, 0})}});
  Lowered l = lowered_ok("y ~ x + (1|a:b)", t);
  EXPECT_EQ(l.re_groups[0].group, "a:b");
  // The third byte decides: '0' sorts before ':', so a10:b1 comes first although a1 is the earlier
  // level of its factor.
  EXPECT_EQ(l.re_groups[0].slots, (Slots{"a10:b1", "a1:b2"}));
  EXPECT_EQ(l.ids.primary, (Codes{1, 0, 1, 0}));
}

TEST(LowerRandom, NestedTermPadsInnerCodes) {
  // Classes 1 and 2 in school x, class 1 in school y.
  Table t = with_columns(
      3, {{"s", Column::factor({"x", "y"}, {0, 0, 1})}, {"c", Column::numeric({1, 2, 1})}});
  Lowered l = lowered_ok("y ~ 1 + (1|s/c)", t, kBinomial);
  ASSERT_TRUE(l.spec.re.has_value());
  ASSERT_EQ(l.spec.re->extra_groupings.size(), 1u);
  EXPECT_EQ(l.spec.re->extra_groupings[0].relation, spec::Relation::NestedWithin);
  EXPECT_EQ(l.ids.primary, (Codes{0, 0, 1}));
  // Each school gets as many slots as the largest school has classes, here 2. A code is school * 2
  // + class within school, so class 1 of school y is 1 * 2 + 0 = 2.
  EXPECT_EQ(l.ids.extra, (std::vector<Codes>{{0, 1, 2}}));
  EXPECT_EQ(l.re_groups[1].group, "s:c");
  // The last slot belongs to a second class in school y that does not exist. It holds no label,
  // but keeps the spacing regular.
  EXPECT_EQ(l.re_groups[1].slots, (Slots{"x:1", "x:2", "y:1", std::nullopt}));
}

TEST(LowerRandom, CrossedOrNestedByTheData) {
  // Every class label in exactly one school: nested, padded codes, unprefixed slots.
  Table nested =
      with_columns(6, {{"s", Column::factor({"x", "y"}, {0, 0, 0, 1, 1, 1})},
                       {"c", Column::factor({"c1", "c2", "c3", "c4"}, {0, 1, 1, 2, 3, 3})}});
  Lowered l = lowered_ok("y ~ x + (1|s) + (1|c)", nested);
  ASSERT_TRUE(l.spec.re.has_value());
  EXPECT_EQ(l.spec.re->extra_groupings[0].relation, spec::Relation::NestedWithin);
  EXPECT_EQ(l.ids.primary, (Codes{0, 0, 0, 1, 1, 1}));
  // Two schools with two classes each need 4 slots. c3 is the first class of school y, so its code
  // is 1 * 2 + 0 = 2, which here equals its own level code.
  EXPECT_EQ(l.ids.extra, (std::vector<Codes>{{0, 1, 1, 2, 3, 3}}));
  // The labels lack the school prefix because c was written as a grouping of its own, not as s/c.
  EXPECT_EQ(l.re_groups[1].slots, (Slots{"c1", "c2", "c3", "c4"}));

  // One class label shared by two schools: crossed, the column's own codes.
  Table crossed = with_columns(6, {{"s", Column::factor({"x", "y"}, {0, 0, 0, 1, 1, 1})},
                                   {"c", Column::factor({"c1", "c2", "c3"}, {0, 1, 1, 2, 0, 2})}});
  l = lowered_ok("y ~ x + (1|s) + (1|c)", crossed);
  // c1 occurs at row 0 in school x and at row 4 in school y, and one such label is enough to rule
  // out nesting.
  EXPECT_EQ(l.spec.re->extra_groupings[0].relation, spec::Relation::Crossed);
  EXPECT_EQ(l.ids.extra, (std::vector<Codes>{{0, 1, 1, 2, 0, 2}}));
  EXPECT_EQ(l.re_groups[1].slots, (Slots{"c1", "c2", "c3"}));

  // Nested labels, but padding would more than double the slots (K*P = 3*3 > 2*4): crossed.
  Table lopsided =
      with_columns(6, {{"s", Column::factor({"x", "y", "z"}, {0, 0, 0, 1, 2, 2})},
                       {"c", Column::factor({"c1", "c2", "c3", "c4"}, {0, 1, 2, 3, 3, 3})}});
  l = lowered_ok("y ~ x + (1|s) + (1|c)", lopsided);
  EXPECT_EQ(l.spec.re->extra_groupings[0].relation, spec::Relation::Crossed);
}

// b1 occurs under both a1 and a2, which makes b crossed, while k and m stay under a1 and p and q
// under a2.
TEST(LowerRandom, BlocksKeepDeclarationOrder) {
  // (1|a) + (x|b) + (1|c): b is crossed with a, c is nested in a by the data rule.
  Table t =
      with_columns(8, {{"a", Column::factor({"a1", "a2"}, {0, 0, 0, 0, 1, 1, 1, 1})},
                       {"b", Column::factor({"b1", "b2", "b3"}, {0, 1, 2, 0, 1, 2, 0, 1})},
                       {"c", Column::factor({"k", "m", "p", "q"}, {0, 0, 1, 1, 2, 2, 3, 3})}});
  Lowered l = lowered_ok("y ~ x + (1|a) + (x|b) + (1|c)", t);
  ASSERT_TRUE(l.spec.re.has_value());
  const spec::ReStructure& re = *l.spec.re;
  EXPECT_TRUE(re.primary_slopes.empty());
  ASSERT_EQ(re.extra_groupings.size(), 2u);
  // Slopes are stored as column numbers of the fixed design, not as names.
  EXPECT_EQ(re.extra_groupings[0].slopes, (Codes{1}));  // x is design column 1
  EXPECT_EQ(re.extra_groupings[0].relation, spec::Relation::Crossed);
  EXPECT_TRUE(re.extra_groupings[1].slopes.empty());
  EXPECT_EQ(re.extra_groupings[1].relation, spec::Relation::NestedWithin);
  EXPECT_EQ(re.primary_levels, 1u);
  EXPECT_EQ(re.primary_blocked, 0u);

  ASSERT_EQ(l.re_groups.size(), 3u);
  EXPECT_EQ(l.re_groups[0].group, "a");
  EXPECT_EQ(l.re_groups[1].group, "b");
  EXPECT_EQ(l.re_groups[1].terms, (std::vector<std::string>{"(Intercept)", "x"}));
  EXPECT_EQ(l.re_groups[1].slots, (Slots{"b1", "b2", "b3"}));
  EXPECT_EQ(l.re_groups[2].group, "c");
  EXPECT_EQ(l.re_groups[2].slots, (Slots{"k", "m", "p", "q"}));
  EXPECT_EQ(l.ids.primary, (Codes{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(l.ids.extra[0], (Codes{0, 1, 2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(l.ids.extra[1], (Codes{0, 0, 1, 1, 2, 2, 3, 3}));
  // Theta: a's 1 entry, then b's 3, then c's 1.
  EXPECT_EQ(fit::common::theta_width(&re), 5u);

  // A fit's per-block values come back under their own labels.
  std::vector<double> ranef;
  // Levels times terms per block: 2 x 1 for a, 3 x 2 for b and 4 x 1 for c, 12 values in all. Each
  // value equals its position, so the blocks below show where they were cut.
  for (int v = 0; v < 2 + 3 * 2 + 4; ++v) ranef.push_back(v);
  std::vector<std::size_t> levels = {2, 3, 4};
  auto blocks = label_ranef(ranef, levels, l.re_groups);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ((*blocks)[1].group, "b");
  // b starts after the 2 values of a and takes 6, which puts the start of c at 8.
  EXPECT_EQ((*blocks)[1].values, (std::vector<double>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ((*blocks)[2].levels, (std::vector<std::string>{"k", "m", "p", "q"}));
  EXPECT_EQ((*blocks)[2].values, (std::vector<double>{8, 9, 10, 11}));
}

TEST(LowerRandom, SlopeColumnsAndRefusals) {
  Table t = with_columns(6, {{"g", Column::factor({"g1", "g2", "g3"}, {0, 1, 2, 0, 1, 2})},
                             {"f", Column::factor({"A", "B", "C"}, {0, 0, 1, 1, 2, 2})},
                             {"z", Column::numeric({1, 2, 3, 4, 5, 6})}});
  Lowered l = lowered_ok("y ~ x + f + (f|g)", t);
  EXPECT_EQ(l.names, (std::vector<std::string>{"(Intercept)", "x", "fB", "fC"}));
  // A factor slope expands to the columns the factor has in the fixed design: fB is column 2 and
  // fC column 3.
  EXPECT_EQ(l.spec.re->primary_slopes, (Codes{2, 3}));
  EXPECT_EQ(l.re_groups[0].terms, (std::vector<std::string>{"(Intercept)", "fB", "fC"}));

  // z exists in the table in each case, so those refusals concern the model and not a missing
  // column. Appearing only inside x:z does not give z a fixed column of its own.
  struct Case {
    const char* formula;
    std::string text;
  } cases[] = {
      {"y ~ x + (z|g)", "random-slope variable 'z' is not a numeric fixed term in the design"},
      {"y ~ x + x:z + (z|g)",
       "random-slope variable 'z' is not a numeric fixed term in the design"},
      {"y ~ x + (1|q)", "unknown column: q"},
      // Grouping errors are found before slope errors, also for a term that would be dropped.
      {"y ~ x + (z|g) + (1|q)", "unknown column: q"},
      // The offset is read only after the random effects lowered.
      {"y ~ x + (1|q) + offset(log(x))", "unknown column: q"},
  };
  // Several formulas hold two errors, and the text shows which is met first. In the last one x
  // starts at -1.5, so the offset log(x) would be refused too if it were read before the grouping
  // q.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto refused = lower(c.formula, t);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.text);
  }
}

TEST(LowerRandom, FewRowsNote) {
  // 10 rows, 5 groups, (1 + x | g): q L = 10 random effects.
  std::vector<std::uint32_t> codes = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  Table t = with_columns(10, {{"g", Column::factor({"1", "2", "3", "4", "5"}, codes)},
                              {"b", Column::numeric({0, 1, 0, 1, 1, 0, 1, 0, 0, 1})}});
  Lowered l = lowered_ok("y ~ x + (1 + x | g)", t);
  // The note already appears when the number of random effects equals the number of rows, not only
  // when it exceeds it.
  ASSERT_EQ(l.notes.size(), 1u);
  auto* note = std::get_if<fit::note::FewRowsForRandomEffects>(&l.notes[0]);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(*note, (fit::note::FewRowsForRandomEffects{"1 + x", "g", 10, 10}));
  // Rows, groups and slopes are the same as above; only the response and the family differ, and
  // the binomial model gets no note.
  l = lowered_ok("b ~ x + (1 + x | g)", t, kBinomial);
  EXPECT_TRUE(l.notes.empty());
}

TEST(LowerRandom, NoteOrder) {
  // Dropped terms, then the primary's empty levels, then the extras', then few rows.
  Table t = with_columns(4, {{"one", Column::factor({"u"}, {0, 0, 0, 0})},
                             {"g", Column::factor({"a", "b", "c"}, {0, 2, 0, 2})},
                             {"h", Column::factor({"p", "q", "r"}, {0, 0, 2, 2})}});
  // Dropping the single-level grouping makes g the primary. Both remaining terms have two random
  // columns, so even their two used levels give 4 effects for 4 rows.
  Lowered l = lowered_ok("y ~ x + (1|one) + (x|g) + (x|h)", t);
  std::vector<std::string> kinds;
  for (const fit::Note& n : l.notes) kinds.emplace_back(fit::kind_text(n));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"single_level_grouping_dropped", "unused_grouping_levels",
                                      "unused_grouping_levels", "few_rows_for_random_effects",
                                      "few_rows_for_random_effects"}));
  EXPECT_EQ(unused(l.notes[1])->group, "g");
  EXPECT_EQ(unused(l.notes[2])->group, "h");
}

// The first grouping takes 3 x 2 = 6 values and the second 4 x 2 = 8, which makes the 14 below.
// Its padding slot counts towards that length.
TEST(LabelRanef, BlocksAndMismatches) {
  std::vector<ReGroupInfo> groups = {
      {"g", {"(Intercept)", "x"}, {"a", "b", "c"}},
      {"s:c", {"(Intercept)", "x"}, {"x:1", "x:2", "y:1", std::nullopt}},
  };
  std::vector<double> ranef;
  for (int v = 0; v < 14; ++v) ranef.push_back(v);
  std::vector<std::size_t> levels = {3, 4};
  auto blocks = label_ranef(ranef, levels, groups);
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0],
            (RanefBlock{"g", {"(Intercept)", "x"}, {"a", "b", "c"}, {0, 1, 2, 3, 4, 5}}));
  EXPECT_EQ((*blocks)[1].levels, (std::vector<std::string>{"x:1", "x:2", "y:1"}));
  // The unlabelled slot is left out together with its values 12 and 13. That these are the last
  // two shows that values run slot by slot, with the terms of one slot side by side.
  EXPECT_EQ((*blocks)[1].values, (std::vector<double>{6, 7, 8, 9, 10, 11}));

  // No values: nothing to compare.
  EXPECT_TRUE(label_ranef({}, levels, {})->empty());

  const std::string prefix =
      "the fit and the lowered random effects do not describe the same model: ";
  // The group count is compared before anything is cut: two level counts against one lowered
  // group.
  auto e = label_ranef(ranef, std::vector<std::size_t>{3, 4}, {groups[0]});
  EXPECT_EQ(e.error().display(), prefix + "fit has 2 grouping(s), the formula lowered 1");
  e = label_ranef(std::span<const double>(ranef).first(13), levels, groups);
  EXPECT_EQ(e.error().display(), prefix + "ranef holds 13 value(s), the lowered blocks span 14");
  // Three values match three levels with one term, so the missing slot label is the only mismatch.
  // The quote in the name must appear escaped in the message.
  std::vector<ReGroupInfo> odd = {{"g\"1", {"(Intercept)"}, {"a", "b"}}};
  e = label_ranef(std::vector<double>{1, 2, 3}, std::vector<std::size_t>{3}, odd);
  EXPECT_EQ(e.error().display(), prefix + "grouping \"g\\\"1\" has 2 slot label(s) for 3 level(s)");

  // The fit-record form reads `ranef` and `ranef_levels`.
  fit::Fit fit;
  fit.ranef = ranef;
  fit.ranef_levels = {3, 4};
  // blocks still holds the first successful result, because the refusals above were stored in e.
  EXPECT_EQ(label_ranef(fit, groups), blocks);
}

}  // namespace
}  // namespace veltra::formula::materialize
