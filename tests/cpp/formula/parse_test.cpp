/*
 * Runs formula strings through the parser and compares what comes back: the exact refusal text, or
 * the response, intercept flag, fixed terms, random effects and offset. Most tests walk a table of
 * cases. Formulas expected to parse go through ok(), which records a failure and hands back an
 * empty result, and keys() turns the fixed terms into plain strings for comparison. Formulas
 * expected to be refused call parse() directly and read its error. The later tests take the helper
 * functions on their own, then very large inputs and malformed UTF-8. The tests share no mutable
 * state, so their order does not matter.
 */
#include "formula/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault.h"

namespace veltra::formula::parse {
namespace {

using Kind = RandomEffect::Kind;

// Uses EXPECT rather than ASSERT because a fatal assertion returns void and cannot stand in a
// function with a result. The streamed message is evaluated only when the check fails, so error()
// is not read from a successful parse.
ParsedFormula ok(std::string_view formula) {
  auto parsed = parse(formula);
  EXPECT_TRUE(parsed.has_value()) << formula << ": " << parsed.error().display();
  // After a refusal the caller gets an empty formula, so its own comparisons still run and fail
  // instead of reading a value that is not there.
  return parsed.value_or(ParsedFormula{});
}

// Keeps the order of the fixed part but loses the written order inside an interaction, since b:a
// and a:b share the key "a:b". A test that cares about the written order has to compare Term
// objects instead.
std::vector<std::string> keys(const ParsedFormula& f) {
  std::vector<std::string> out;
  for (const Term& t : f.fixed) out.push_back(t.key());
  return out;
}

const std::string kSuppressed =
    "a random slope requires a random intercept in this engine version; intercept suppression "
    "('0 +' / '-1 +') in a random-effects term is not supported \u2014 write '(x | g)' or "
    "'(1 + x | g)'";

// Positions count from 0 in the formula as typed, blanks included: in "y ~ x +" the '+' is
// character 6. Names and terms quoted in the messages have lost their blanks, so "offset(a + b)"
// is reported as 'a+b'. Several checks on whole terms report position 0 wherever the term stands,
// as "y ~ x.1" shows.
TEST(Parse, RefusalTextsAndPositions) {
  struct Case {
    const char* formula;
    std::string text;
  } cases[] = {
      {"", "formula is empty"},
      {"  ", "formula is empty"},
      {"\t\u3000\n", "formula is empty"},
      {"y ~", "formula is empty"},
      {"y ~ x +",
       "formula syntax error at position 6: the formula ends with '+': a term is missing after it"},
      {"y ~ x +   ",
       "formula syntax error at position 6: the formula ends with '+': a term is missing after it"},
      // Positions count characters: the two-byte response is one character.
      {"\u0177 ~ x +",
       "formula syntax error at position 6: the formula ends with '+': a term is missing after it"},
      {"y ~ x^2",
       "formula syntax error at position 5: '^' is accepted only in I(x^k), a power of one "
       "column; to cross terms, write them out (for example (a + b)^2 as a + b + a:b)"},
      {"y ~ I(x)^2",
       "formula syntax error at position 8: '^' is accepted only in I(x^k), a power of one "
       "column; to cross terms, write them out (for example (a + b)^2 as a + b + a:b)"},
      {"\u0177 ~ \u00e9 + (a + b)^2",
       "formula syntax error at position 15: '^' is accepted only in I(x^k), a power of one "
       "column; to cross terms, write them out (for example (a + b)^2 as a + b + a:b)"},
      {"y ~ x - z", "term removal with '-' is not supported"},
      {"cbind(s) ~ x",
       "formula syntax error at position 0: cbind() takes exactly two column names, got "
       "'cbind(s)'"},
      {"cbind(s, f, g) ~ x",
       "formula syntax error at position 0: cbind() takes exactly two column names, got "
       "'cbind(s,f,g)'"},
      {"log(y) ~ x",
       "formula syntax error at position 0: expected a response column name, got 'log(y)'"},
      // An invalid response is reported before a trailing '+'.
      {"log(y) ~ x +",
       "formula syntax error at position 0: expected a response column name, got 'log(y)'"},
      {"y ~ (1|g) + (x|g)", "duplicate grouping variable: g"},
      {"y ~ (x|g) + (1|g/h)", "duplicate grouping variable: g"},
      {"y ~ (1|a/b) + (1|a:b)", "duplicate grouping variable: a:b"},
      {"y ~ (1++|g)", "empty slope term for group g"},
      {"y ~ (0 + z | g)", kSuppressed},
      {"y ~ x + (-1 + z | g)", kSuppressed},
      {"y ~ (0|g)", kSuppressed},
      {"y ~ a::b", "formula syntax error at position 0: missing variable name in term 'a::b'"},
      {"y ~ a**b", "formula syntax error at position 0: missing variable name in term 'a**b'"},
      {"y ~ a:b*c", "formula syntax error at position 0: expected identifier, got 'a:b'"},
      {"y ~ x + offset(a) + offset(b)",
       "formula syntax error at position 0: at most one offset() term is allowed"},
      {"y ~ x + offset(a + b)",
       "formula syntax error at position 0: offset() takes a column name or a whitelisted "
       "transform of one, got 'a+b'"},
      {"y ~ x + offset()",
       "formula syntax error at position 0: offset() takes a column name or a whitelisted "
       "transform of one, got ''"},
      {"y ~ 1 + x - 1",
       "formula syntax error at position 0: the fixed part both writes the intercept (`1`) and "
       "removes it (`- 1` / `0`)"},
      {"y ~ 2", "formula syntax error at position 0: expected identifier, got '2'"},
      {"y ~ x.1", "formula syntax error at position 0: expected identifier, got 'x.1'"},
      {"y ~ I(x^1)", "formula syntax error at position 0: expected identifier, got 'I(x^1)'"},
      {"y ~ I(x^100)", "formula syntax error at position 0: expected identifier, got 'I(x^100)'"},
      {"y ~ (1|a/b/c)", "formula syntax error at position 0: expected identifier, got '(1|a/b/c)'"},
      {"y ~ (x||g)", "formula syntax error at position 0: expected identifier, got '(x||g)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto parsed = parse(c.formula);
    // Fatal, so that error() is not read from a formula that parsed. It also ends the test,
    // leaving the rest of the table unchecked.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), c.text);
  }
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so the 182 characters give
  // 184. It pins the wording separately from the comparisons above, which would still pass if the
  // constant and the parser changed together.
  EXPECT_EQ(kSuppressed.size(), 184u);
}

// Callers can branch on the kind and read the payload without taking the message apart. (1|a/b)
// already stands for the groups a and a:b, so the second term collides on a:b, and detail() holds
// just that name. In the second formula the '+' is byte 7 but character 6, and position() gives
// the character.
TEST(Parse, ErrorKindsCarryTheirPayload) {
  auto e = parse("y ~ (1|a/b) + (1|a:b)").error();
  EXPECT_EQ(e.kind(), ParseError::Kind::DuplicateGrouping);
  EXPECT_EQ(e.detail(), "a:b");
  e = parse("\u0177 ~ x +").error();
  EXPECT_EQ(e.kind(), ParseError::Kind::Syntax);
  EXPECT_EQ(e.position(), 6u);
}

// A formula with no left side, with or without '~', gets the response name "explained_variable".
// '=' separates the sides as '~' does, and blanks vanish even inside a name, so "my var" becomes
// "myvar".
TEST(Parse, ResponseSides) {
  struct Case {
    const char* formula;
    const char* response;
    // Whether the two column names are expected as a pair; the response text is filled in either
    // way.
    bool cbind;
  } cases[] = {
      {"x + z", "explained_variable", false},
      {"~ x + z", "explained_variable", false},
      {"y = x", "y", false},
      {"my var ~ x", "myvar", false},
      {"cbind(s, f) ~ x", "cbind(s,f)", true},
      {"\u00e9t\u00e9 ~ x", "\u00e9t\u00e9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    ParsedFormula f = ok(c.formula);
    EXPECT_EQ(f.response, c.response);
    EXPECT_EQ(f.cbind.has_value(), c.cbind);
  }
  ParsedFormula f = ok("cbind(s, f) ~ x");
  EXPECT_EQ(f.cbind, (std::pair<std::string, std::string>{"s", "f"}));
  EXPECT_EQ(ok("y = x").fixed, std::vector<Term>{Term::single("x")});
}

// The intercept is present unless 0 or -1 removes it, and its tokens leave no entry among the
// fixed terms. "- 1" is therefore accepted although removing any other term is refused. The 1s
// inside (1 + 1 | g) belong to the group, and the digits in x10 and a1 belong to the names.
TEST(Parse, InterceptTokens) {
  struct Case {
    const char* formula;
    bool intercept;
    std::vector<std::string> keys;
  } cases[] = {
      {"y ~ 0", false, {}},
      {"y ~ -1", false, {}},
      {"y ~ 1", true, {}},
      {"y ~ 0 + x", false, {"x"}},
      {"y ~ x - 1", false, {"x"}},
      {"y ~ + x ++ z", true, {"x", "z"}},
      // Repeated intercept tokens read as one, as every peer reads them.
      {"y ~ 1 + 1 + x", true, {"x"}},
      {"y ~ 1 + x + 1 + 1", true, {"x"}},
      {"y ~ 0 + 0 + x", false, {"x"}},
      {"y ~ x - 1 - 1", false, {"x"}},
      {"y ~ 1 + x + (1 + 1 | g)", true, {"x"}},
      {"y ~ x10 + a1", true, {"x10", "a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    ParsedFormula f = ok(c.formula);
    EXPECT_EQ(f.intercept, c.intercept);
    EXPECT_EQ(keys(f), c.keys);
  }
}

// A slope brings its intercept along, so (x|g), (1+x|g) and (x+1|g) give equal entries, and
// repeated slopes collapse. (1|g/h) becomes two entries, g and g:h, the second also naming its
// outer group g.
TEST(Parse, RandomEffectEntriesAndOrder) {
  struct Case {
    const char* formula;
    std::vector<RandomEffect> random;
  } cases[] = {
      {"y ~ (1|g)", {RandomEffect::intercept("g")}},
      {"y ~ (1|a:b)", {RandomEffect::intercept("a:b")}},
      {"y ~ (1|g/h)", {RandomEffect::intercept("g"), RandomEffect::intercept("g:h", "g")}},
      {"y ~ (1+x|g)", {RandomEffect::with_slopes("g", {"x"})}},
      {"y ~ (x|g)", {RandomEffect::with_slopes("g", {"x"})}},
      {"y ~ (x+z|g)", {RandomEffect::with_slopes("g", {"x", "z"})}},
      {"y ~ (1 + x + z | g)", {RandomEffect::with_slopes("g", {"x", "z"})}},
      {"y ~ (1+x+x|g)", {RandomEffect::with_slopes("g", {"x"})}},
      {"y ~ (x+1|g)", {RandomEffect::with_slopes("g", {"x"})}},
      {"y ~ (1+1|g)", {RandomEffect::intercept("g")}},
      {"y ~ (1 + log(x) | g)", {RandomEffect::with_slopes("g", {"log(x)"})}},
      // Written order survives extraction in different stages.
      {"y ~ (1|a) + (x|b) + (1|c)",
       {RandomEffect::intercept("a"), RandomEffect::with_slopes("b", {"x"}),
        RandomEffect::intercept("c")}},
      // Nested pairs come first, outer before inner; then the rest by position.
      {"y ~ (x|k) + (1|g/h)",
       {RandomEffect::intercept("g"), RandomEffect::intercept("g:h", "g"),
        RandomEffect::with_slopes("k", {"x"})}},
      {"y ~ (1|u:v) + (1|s/c) + (1+z|w) + (1|t)",
       {RandomEffect::intercept("s"), RandomEffect::intercept("s:c", "s"),
        RandomEffect::intercept("u:v"), RandomEffect::with_slopes("w", {"z"}),
        RandomEffect::intercept("t")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    ParsedFormula f = ok(c.formula);
    EXPECT_EQ(f.random, c.random);
    // None of the table's formulas has a fixed term, so anything found here would be a piece of a
    // random term left behind after extraction.
    EXPECT_TRUE(f.fixed.empty());
  }
  ParsedFormula f = ok("y ~ x + (1|g)");
  EXPECT_EQ(keys(f), std::vector<std::string>{"x"});
}

// A product expands to its single names first, then pairs, then triples. Within one size the last
// name changes slowest: a*b*c*d gives a:b, a:c, b:c and only then a:d, b:d, c:d. Duplicates are
// dropped by key, so b:a + a:b is one term and a:a is just a.
TEST(Parse, FixedTermsAndVariables) {
  struct Case {
    const char* formula;
    std::vector<std::string> keys;
    // Distinct columns in order of first appearance, with a transform such as log(x) counting as a
    // name of its own. Unlike the keys, they are not sorted: b:a gives b, then a.
    std::vector<std::string> variables;
  } cases[] = {
      {"y ~ x + z", {"x", "z"}, {"x", "z"}},
      {"y ~ a + a", {"a"}, {"a"}},
      {"y ~ log(x) + log(x)", {"log(x)"}, {"log(x)"}},
      {"y ~ b:a + a:b", {"a:b"}, {"b", "a"}},
      {"y ~ a*b + b:a", {"a", "b", "a:b"}, {"a", "b"}},
      {"y ~ a:a", {"a"}, {"a"}},
      {"y ~ a*a", {"a"}, {"a"}},
      {"y ~ a*b*c", {"a", "b", "c", "a:b", "a:c", "b:c", "a:b:c"}, {"a", "b", "c"}},
      {"y ~ a*b*c*d",
       {"a", "b", "c", "d", "a:b", "a:c", "b:c", "a:d", "b:d", "c:d", "a:b:c", "a:b:d", "a:c:d",
        "b:c:d", "a:b:c:d"},
       {"a", "b", "c", "d"}},
      {"y ~ x + a*b", {"x", "a", "b", "a:b"}, {"x", "a", "b"}},
      // Keys sort names by bytes, whatever order the product wrote them in.
      {"y ~ c*a", {"c", "a", "a:c"}, {"c", "a"}},
      {"y ~ log(x)*z", {"log(x)", "z", "log(x):z"}, {"log(x)", "z"}},
      {"y ~ I(x^2) + x", {"I(x^2)", "x"}, {"I(x^2)", "x"}},
      {"y ~ sqrt(x) + exp(w) + I(x^99)",
       {"sqrt(x)", "exp(w)", "I(x^99)"},
       {"sqrt(x)", "exp(w)", "I(x^99)"}},
      {"y ~ x + offset(log(t))", {"x"}, {"x"}},
      // Unicode letters and digits of any script.
      {"y ~ \u00e9t\u00e9 + \u0434\u043e\u0437\u0430 + x\u0663 + \u6e29\u5ea6:_z",
       {"\u00e9t\u00e9", "\u0434\u043e\u0437\u0430", "x\u0663", "_z:\u6e29\u5ea6"},
       {"\u00e9t\u00e9", "\u0434\u043e\u0437\u0430", "x\u0663", "\u6e29\u5ea6", "_z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    ParsedFormula f = ok(c.formula);
    EXPECT_EQ(keys(f), c.keys);
    EXPECT_EQ(f.variables, c.variables);
  }
  // The first occurrence keeps its name order.
  EXPECT_EQ(ok("y ~ b:a + a:b").fixed, std::vector<Term>{Term::interaction({"b", "a"})});
  // An offset is kept out of both the fixed terms and the variables, as its row in the table
  // shows, so code that gathers the needed columns must read this field too.
  EXPECT_EQ(ok("y ~ x + offset(log(t))").offset, "log(t)");
}

TEST(Parse, ProductsAreCapped) {
  // 12 distinct names: 4095 terms, within the cap.
  ParsedFormula f = ok("y ~ a*b*c*d*e*f*g*h*i*j*k*l");
  EXPECT_EQ(f.fixed.size(), 4095u);
  // Sizes ascend, so the last term is the one that crosses all twelve names.
  EXPECT_EQ(f.fixed.back().key(), "a:b:c:d:e:f:g:h:i:j:k:l");
  // Repeats do not count.
  EXPECT_EQ(ok("y ~ a*b*c*d*e*f*g*h*i*j*k*l*a*b").fixed.size(), 4095u);

  // One more name doubles the expansion: 2^13 - 1 = 8191, over the cap of 4096.
  auto refused = parse("y ~ a*b*c*d*e*f*g*h*i*j*k*l*m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "formula syntax error at position 0: 'a*b*c*d*e*f*g*h*i*j*k*l*m' crosses 13 names, "
            "which expands to 2^13 - 1 terms, more than the 4096 one product may give; write out "
            "the terms you need with '+' and ':' instead (for example a*b*c as a + b + c + a:b + "
            "a:c + b:c + a:b:c)");
  // A very long product is refused at once instead of exhausting memory.
  std::string longer = "y ~ v0";
  // Starts at 1 because v0 is already written, giving the 200 distinct names v0 to v199. Their
  // 2^200 - 1 terms would overflow a 64-bit count.
  for (int i = 1; i < 200; ++i) longer += "*v" + std::to_string(i);
  auto huge = parse(longer);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().display().find("crosses 200 names"), std::string::npos);
}

// An identifier starts with a letter or an underscore and may go on with numeric characters, so a
// superscript two is accepted second but not first. Dots, dollar signs and blanks are refused
// anywhere.
TEST(Parse, IdentifiersAndTransforms) {
  struct Case {
    const char* text;
    bool identifier;
  } cases[] = {
      {"x", true},        {"_x1", true},  {"\u00e9", true},  {"x\u0663", true},
      {"\u2167", true},    // ROMAN NUMERAL EIGHT: alphabetic (Nl)
      {"\u00b2x", false},  // SUPERSCRIPT TWO (No) is numeric, not alphabetic: no first char
      {"x\u00b2", true},  {"1x", false},  {"x.y", false},    {"x$y", false},
      {"", false},        {"a b", false}, {"log(x)", false}, {"\u2014", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_identifier(c.text), c.identifier);
  }

  auto t = parse_transform("I(x^12)");
  ASSERT_TRUE(t.has_value());
  // The result pairs the transform with its column name; for a power the exponent travels inside
  // the transform.
  EXPECT_EQ(t->first, (Transform{Transform::Kind::Power, 12}));
  EXPECT_EQ(t->second, "x");
  t = parse_transform("sqrt(\u00e9)");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->first.kind, Transform::Kind::Sqrt);
  EXPECT_EQ(t->second, "\u00e9");
  // The argument must be a bare column name, so sums and nested calls fail. Function names are
  // case-sensitive, and an exponent may have no leading zero and must be at least 2.
  for (const char* no : {"log(x+1)", "I(x^02)", "I(x^1)", "log(log(x))", "LOG(x)", "exp()"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(parse_transform(no).has_value());
  }
}

// Runs of '+' collapse to one even when a blank splits them, and those at either end go.
// combinations(n) lists index sets of two or more in the order products expand, leaving out single
// indices; hence n = 1 gives nothing.
TEST(Parse, SmallTextFunctions) {
  EXPECT_EQ(clean_residual_plusses("+a++ +b+"), "a+b");
  EXPECT_EQ(clean_residual_plusses("++"), "");
  EXPECT_EQ(distinct({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(combinations(3),
            (std::vector<std::vector<std::size_t>>{{0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}));
  EXPECT_TRUE(combinations(1).empty());
}

TEST(Parse, LongSlopeListsAndManyTerms) {
  // Long lazy repetitions once overran the pattern engine's default stack.
  std::string slopes = "y ~ (1";
  std::string islopes = "y ~ (v0";
  std::string terms = "y ~ v0";
  for (int i = 1; i < 5000; ++i) {
    std::string v = " + v" + std::to_string(i);
    slopes += v;
    islopes += v;
    terms += v;
  }
  slopes += " | g)";
  islopes += " | g)";
  for (const std::string& f : {slopes, islopes}) {
    ParsedFormula parsed = ok(f);
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(parsed.random.size(), 1u);
    // The bound covers both strings: the one starting with "1" has the slopes v1 to v4999, which
    // is 4999, and the one starting with v0 has 5000.
    EXPECT_GE(parsed.random[0].slopes.size(), 4999u);
  }
  EXPECT_EQ(ok(terms).fixed.size(), 5000u);
}

// Bytes that are not valid UTF-8 throw instead of coming back as a ParseError, so a caller must
// make sure of the encoding before parsing. The byte 0xff cannot occur in UTF-8 at all.
TEST(Parse, InvalidUtf8IsABrokenInvariant) {
  EXPECT_THROW((void)parse("y ~ \xff"), Fault);
  EXPECT_THROW((void)parse("y ~ \xed\xa0\x80"), Fault);  // an encoded surrogate
}

}  // namespace
}  // namespace veltra::formula::parse
