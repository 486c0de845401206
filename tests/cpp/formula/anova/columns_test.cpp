// What each coefficient is: the keys of a lowered design, and the same keys read back from its
// names against the formula alone, where level names make names of different terms coincide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/anova/compare.h"
#include "formula/materialize.h"
#include "formula/parse.h"

namespace veltra::formula::anova {
namespace {

using materialize::Column;
using materialize::Table;

// Eight rows: y and x numeric; ab, a, f and g factors whose level names make names collide
// ("ab" + "c" and "a" + "bc" are both "abc"); h has a level holding ":" and an empty level; "abx"
// numeric beside "ab" with a level "x".
Table table() {
  Table t;
  t.n_rows = 8;
  t.columns.emplace_back("y", Column::numeric({1, 3, 2, 5, 4, 6, 8, 7}));
  t.columns.emplace_back("x", Column::numeric({0.5, -1, 2, 0.25, 1, -2, 3, 0}));
  t.columns.emplace_back("abx", Column::numeric({1, 2, 1, 3, 2, 1, 4, 2}));
  t.columns.emplace_back("ab", Column::factor({"b0", "c", "x"}, {0, 1, 2, 0, 1, 2, 0, 1}));
  t.columns.emplace_back("a", Column::factor({"a0", "bc", "bx"}, {0, 0, 1, 1, 2, 2, 0, 1}));
  t.columns.emplace_back("f", Column::factor({"1", "2"}, {0, 1, 0, 1, 0, 1, 1, 0}));
  t.columns.emplace_back("g", Column::factor({"u", "v", "w"}, {0, 1, 2, 2, 1, 0, 0, 1}));
  t.columns.emplace_back("h", Column::factor({"p", "q:z", ""}, {0, 1, 2, 0, 1, 2, 1, 0}));
  return t;
}

TEST(ReadColumns, NamesReadBackAsTheDesignsColumns) {
  const char* formulas[] = {
      "y ~ ab + x",
      "y ~ ab * a + x",
      "y ~ ab + a + x",
      "y ~ a + ab",
      "y ~ 0 + ab + a",
      "y ~ ab:a",
      "y ~ x + ab:x",
      "y ~ abx + ab",
      "y ~ ab + abx + ab:abx",
      "y ~ f * g * a",
      "y ~ 0 + x + g:f",
      "y ~ h * g",
      "y ~ 1",
      "y ~ 0 + x",
  };
  const Table t = table();
  for (const char* formula : formulas) {
    SCOPED_TRACE(formula);
    auto parsed = parse::parse(formula);
    ASSERT_TRUE(parsed.has_value());
    auto lowered = materialize::materialize(*parsed, t, 0, 0);
    ASSERT_TRUE(lowered.has_value());
    const std::vector<ColumnKey> keys = column_keys(*lowered);
    ASSERT_EQ(keys.size(), lowered->names.size());
    const ColumnReading reading = read_columns(*parsed, lowered->names);
    ASSERT_EQ(reading.status, ColumnReading::Status::Read);
    EXPECT_EQ(reading.keys, keys);
  }
}

TEST(ReadColumns, CollidingNamesAreDifferentColumns) {
  auto parsed = parse::parse("y ~ ab + a + x");
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::string> names = {"(Intercept)", "abc", "abx", "abc", "abx", "x"};
  const ColumnReading reading = read_columns(*parsed, names);
  ASSERT_EQ(reading.status, ColumnReading::Status::Read);
  const std::vector<ColumnKey> expected = {
      {}, {{"ab", "c"}}, {{"ab", "x"}}, {{"a", "bc"}}, {{"a", "bx"}}, {{"x", ""}}};
  EXPECT_EQ(reading.keys, expected);
}

// Names that no fit of the formula writes: out of the formula's order, too few, no intercept.
TEST(ReadColumns, NamesOutOfTheFormulasOrderAreUnreadable) {
  struct Case {
    const char* formula;
    std::vector<std::string> names;
    std::size_t at;
  };
  const Case cases[] = {
      {"y ~ g + x", {"(Intercept)", "x", "gw", "gv"}, 1},
      {"y ~ g + x", {"x", "gv", "gw", "(Intercept)"}, 0},
      // (x:gv reads as a level ":gv" of x, so the reading fails one name later, at gw:x)
      {"y ~ g * x", {"(Intercept)", "gv", "gw", "x", "x:gv", "gw:x"}, 5},
      {"y ~ g * f", {"(Intercept)", "gv", "gw", "f2", "gw:f2", "gv:f2"}, 4},
      {"y ~ g + x", {"(Intercept)", "gv", "gw"}, 3},
      {"y ~ g + x", {"(Intercept)", "gv", "gw", "x", "z"}, 4},
      // (a level of one term twice: no run of g reaches past the repeat)
      {"y ~ g + x", {"(Intercept)", "gv", "gv", "x"}, 2},
      {"y ~ 0 + g + x", {"gu", "gv", "gw", "gu", "x"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto parsed = parse::parse(c.formula);
    ASSERT_TRUE(parsed.has_value());
    const ColumnReading reading = read_columns(*parsed, c.names);
    EXPECT_EQ(reading.status, ColumnReading::Status::Unreadable);
    EXPECT_EQ(reading.at, c.at);
  }
}

// Names that two readings fit and that give different columns are not guessed at: "ab" with the
// levels c and d beside "a" with bc and be, or with c beside bd, bc and be; a level "q:g" of h
// beside a factor g, which makes "hq:g:gv" both (q, :gv) and (q:g, v).
TEST(ReadColumns, NamesWithTwoReadingsAreAmbiguous) {
  struct Case {
    const char* formula;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"y ~ ab + a", {"(Intercept)", "abc", "abd", "abc", "abe"}},
      {"y ~ h * g", {"(Intercept)", "hq:g", "gv", "hq:g:gv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto parsed = parse::parse(c.formula);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(read_columns(*parsed, c.names).status, ColumnReading::Status::Ambiguous);
  }
}

}  // namespace
}  // namespace veltra::formula::anova
