// Random formula texts built from grammar fragments: the parser must answer every one with a
// result or a ParseError, never a crash, a hang or another exception.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "formula/parse.h"
#include "formula/text.h"

namespace veltra::formula::parse {
namespace {

TEST(ParseFuzz, HundredThousandRandomTexts) {
  const std::vector<std::string> fragments = {
      "y",       "x",          "z",       "g",
      "h",       "a",          "b",       "_",
      "1",       "0",          "2",       "-1",
      "99",      "~",          "=",       "+",
      "-",       "*",          ":",       "::",
      "/",       "|",          "||",      "(",
      ")",       "(1|",        "(1+",     "(0+",
      "(-1+",    "|g)",        "/h)",     "^",
      "^2",      "I(",         "I(x^2)",  "log(",
      "sqrt(x)", "exp",        "offset(", "offset(t)",
      "cbind(",  "cbind(s,f)", ",",       " ",
      "  ",      "\t",         "\n",      "\u00a0",
      "\u3000",  "\u0177",     "\u00e9",  "\u0663",
      "\u6e29",  "\u2167",     "\u00b2",  ".",
      "$",       "\u2014",     "\u0302",  "\U0001F600",
      "(x|g)",   "(1|a:b)",    "(1|g/h)", "explained_variable",
      "a*b*c",   "d*e*f*g"};
  std::mt19937_64 rng(20261212);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);

  std::size_t accepted = 0;
  for (int iteration = 0; iteration < 100000; ++iteration) {
    std::string formula;
    for (int k = length(rng); k > 0; --k) formula += fragments[pick(rng)];
    SCOPED_TRACE(formula);
    std::expected<ParsedFormula, ParseError> parsed = std::unexpected(ParseError::empty());
    try {
      parsed = parse(formula);
    } catch (const std::exception& e) {
      FAIL() << "exception: " << e.what();
    }
    if (parsed) {
      ++accepted;
      // Every fixed name is one the materialization can resolve by the grammar's rules.
      for (const Term& term : parsed->fixed) {
        ASSERT_FALSE(term.names.empty());
        for (const std::string& name : term.names) {
          ASSERT_TRUE(is_identifier(name) || parse_transform(name).has_value()) << name;
        }
      }
      for (const RandomEffect& re : parsed->random) {
        ASSERT_FALSE(re.group.empty());
        ASSERT_EQ(re.kind == RandomEffect::Kind::Slopes, !re.slopes.empty());
      }
    } else {
      const ParseError& e = parsed.error();
      ASSERT_FALSE(e.display().empty());
      ASSERT_LE(e.position(), text::char_count(formula));
    }
  }
  // The fragments are meant to reach the accepting paths too, not only the refusals.
  EXPECT_GT(accepted, 1000u);
}

}  // namespace
}  // namespace veltra::formula::parse
