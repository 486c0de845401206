/*
 * Checks how the names in a parsed formula are matched to the columns a data set has. Each table
 * case is parsed once, then run through `referenced_columns`, `unresolved_columns` and a local
 * helper built on `push_resolved`. All results are compared as vectors, so the order of names
 * counts as well as their presence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/materialize.h"

namespace veltra::formula::materialize {
namespace {

using Names = std::vector<std::string>;

parse::ParsedFormula parsed(std::string_view formula) {
  // A failed parse is recorded without ending the test; the empty formula returned instead lets
  // the remaining cases run.
  auto f = parse::parse(formula);
  EXPECT_TRUE(f.has_value()) << formula;
  return f.value_or(parse::ParsedFormula{});
}

// numeric_only as formula_columns builds it: response side, then the offset.
Names numeric_only(const parse::ParsedFormula& f, const Names& available) {
  Names out;
  if (f.cbind) {
    // Call order sets output order: `cbind(s, f)` gives s, f here, while the used list has f
    // before s.
    push_resolved(out, f.cbind->first, available);
    push_resolved(out, f.cbind->second, available);
  } else {
    push_resolved(out, f.response, available);
  }
  // `offset(log(t))` adds t when that column is available and nothing when it is not.
  if (f.offset) push_resolved(out, *f.offset, available);
  return out;
}

TEST(FormulaColumns, UsedMissingAndNumericOnly) {
  struct Case {
    const char* formula;
    Names available;
    Names used;
    Names missing;
    Names numeric;
  } cases[] = {
      {"cbind(s, f) ~ log(dose) + (1|site) + offset(log(t))",
       {"s", "f", "dose", "site", "t"},
       {"dose", "f", "s", "site", "t"},
       {},
       {"s", "f", "t"}},
      {"cbind(s, f) ~ log(dose) + (1|site) + offset(log(t))",
       {"s", "f", "dose", "site"},
       {"dose", "f", "s", "site"},
       {"t"},
       {"s", "f"}},
      {"y ~ x + (1|a:b)", {"y", "x", "a"}, {"a", "x", "y"}, {"b"}, {"y"}},
      // A transform counts as itself when a column of that exact name exists.
      {"y ~ log(x)", {"y", "log(x)"}, {"log(x)", "y"}, {}, {"y"}},
      // Missing names once, at their first place; used names sorted.
      {"zz ~ q + q:w + (w + q | g)", {"g"}, {"g"}, {"zz", "q", "w"}, {}},
      {"y ~ x + (s | k) + (1 | g/h)", {"y", "x"}, {"x", "y"}, {"g", "h", "k", "s"}, {"y"}},
      {"x + z", {"x", "z"}, {"x", "z"}, {"explained_variable"}, {}},
      {"y ~ I(x^2) + sqrt(x)", {}, {}, {"y", "x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    parse::ParsedFormula f = parsed(c.formula);
    EXPECT_EQ(referenced_columns(f, c.available), c.used);
    EXPECT_EQ(unresolved_columns(f, c.available), c.missing);
    EXPECT_EQ(numeric_only(f, c.available), c.numeric);
  }
}

TEST(FormulaColumns, PushResolvedAppendsAtMostOneName) {
  Names available = {"x", "log(z)"};
  Names list;
  // With only x and `log(z)` available, `log(x)` falls back to x, `log(z)` matches whole, and w
  // and `exp(w)` add nothing.
  push_resolved(list, "log(x)", available);
  push_resolved(list, "log(z)", available);
  push_resolved(list, "w", available);
  push_resolved(list, "exp(w)", available);
  EXPECT_EQ(list, (Names{"x", "log(z)"}));
  push_resolved(list, "x", {});
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace veltra::formula::materialize
