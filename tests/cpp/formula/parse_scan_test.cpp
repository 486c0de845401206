// The one-pass scans of the parser against the literal procedures they replace: search the
// working text from its start, remove the first match, repeat (random-effect terms), and replace
// every match until none is left (intercept tokens). Both must give the same answers on any
// text, and the fast ones must stay linear on long hostile texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "fault.h"
#include "formula/parse.h"
#include "formula/parse_detail.h"
#include "formula/regex.h"

namespace veltra::formula::parse {
namespace {

using regex::Match;
using regex::Regex;

// Random texts are glued together from fragments and given both to the parser's fast scans and to
// slow, direct versions written here, and the two answers must be equal, errors included.
// literal_extract is the slow counterpart of extract_random_effects, while
// literal_replace_until_gone stands against the scans that drop intercept tokens. Fixed seeds give
// each run the same generator sequence. The last tests use long texts with known answers, and
// malformed UTF-8 that must throw.
#define ID VELTRA_FORMULA_ID

// One pass is not enough because a match consumes the plus that the next one needs: for zero terms
// +0+0 becomes ++0 and only then ++. With the patterns used here the loop ends because each
// replacement removes a digit.
std::string literal_replace_until_gone(const Regex& re, std::string text,
                                       std::string_view replacement) {
  while (re.is_match(text)) text = re.replace_all(text, replacement);
  return text;
}

// Keeps the first of repeated slopes and drops empty pieces and 1, so 1+x+x gives just x. The
// result may be empty, and the caller then has to choose a plain intercept.
std::vector<std::string> literal_slopes(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : detail::split_trimmed(text, '+')) {
    if (piece.empty() || piece == "1") continue;
    if (seen.insert(std::string(piece)).second) out.emplace_back(piece);
  }
  return out;
}

// The random-effect extraction exactly as the grammar states it.
std::expected<std::pair<std::vector<RandomEffect>, std::string>, ParseError> literal_extract(
    std::string_view rhs) {
  static const Regex nested("\\(1\\|(" ID ")/(" ID ")\\)");
  // The inner group admits one level of parentheses, so (1+log(x)|g) matches while deeper nesting
  // does not.
  static const Regex slope("\\(1\\+((?:[^|()]|\\([^|()]*\\))+?)\\|(" ID ")\\)");
  // The first character must be a letter or an underscore, which keeps terms that start with 1 or
  // 0 out of this stage.
  static const Regex islope("\\(([_\\p{Alphabetic}](?:[^|()]|\\([^|()]*\\))*?)\\|(" ID ")\\)");
  static const Regex interaction("\\(1\\|(" ID "):(" ID ")\\)");
  static const Regex intercept("\\(1\\|(" ID ")\\)");
  // Sort key and result together: stage_class is 0 for both halves of a nested term and 1 for the
  // rest, so nested terms come first whatever their place in the text.
  struct Entry {
    int stage_class;
    std::size_t position;
    RandomEffect effect;
  };
  std::string working(rhs);
  // Shared by all stages, so (x|g) + (1|g) is a duplicate although two different patterns find the
  // terms.
  std::set<std::string> keys;
  std::vector<Entry> entries;
  const Regex* stages[] = {&nested, &slope, &islope, &interaction, &intercept};
  for (int stage = 0; stage < 5; ++stage) {
    // The search restarts from the beginning after each removal because joining the text around a
    // removed term can form a new one. Stages are not revisited: a term that a later stage pieces
    // together for an earlier pattern stays in the text.
    while (std::optional<Match> m = stages[stage]->find(working)) {
      const std::string_view w = working;
      // The position is looked up in the original text, since offsets in working shift with each
      // removal. A pieced-together term does not occur there, gets the largest position and sorts
      // last in its class.
      const std::size_t at = rhs.find(m->group(w, 0));
      const std::size_t position = at == rhs.npos ? std::numeric_limits<std::size_t>::max() : at;
      std::vector<std::pair<std::string, RandomEffect>> built;
      const std::string g1(m->group(w, 1));
      const std::string g2(m->group(w, 2));
      switch (stage) {
        case 0:
          // (1|g/h) stands for two groupings, g and g:h, and the second records g as its parent.
          built.emplace_back(g1, RandomEffect::intercept(g1));
          built.emplace_back(g1 + ":" + g2, RandomEffect::intercept(g1 + ":" + g2, g1));
          break;
        case 1: {
          std::vector<std::string_view> pieces = detail::split_trimmed(g1, '+');
          // (1++|p) leaves only empty pieces and is refused. (1+1|q) leaves the piece 1, passes
          // this check and becomes a plain intercept below.
          if (std::all_of(pieces.begin(), pieces.end(), [](auto p) { return p.empty(); })) {
            return std::unexpected(ParseError::empty_slope(g2));
          }
          std::vector<std::string> s = literal_slopes(g1);
          built.emplace_back(g2, s.empty() ? RandomEffect::intercept(g2)
                                           : RandomEffect::with_slopes(g2, s));
          break;
        }
        case 2:
          // No check for empty slopes is needed: the pattern makes the first piece start with a
          // letter or underscore, so at least one slope remains.
          built.emplace_back(g2, RandomEffect::with_slopes(g2, literal_slopes(g1)));
          break;
        case 3:
          // Unlike the g:h half of a nested term, a written interaction has no parent.
          built.emplace_back(g1 + ":" + g2, RandomEffect::intercept(g1 + ":" + g2));
          break;
        default:
          built.emplace_back(g1, RandomEffect::intercept(g1));
      }
      for (auto& [key, effect] : built) {
        // The first repeated key ends the extraction. Which one is reported follows the order of
        // the stages, not the order in the text.
        if (!keys.insert(key).second) return std::unexpected(ParseError::duplicate_grouping(key));
        entries.push_back(Entry{stage == 0 ? 0 : 1, position, std::move(effect)});
      }
      // g1 and g2 were copied into strings because w views working, which changes here.
      working.erase(m->start(), m->end() - m->start());
    }
  }
  // Both halves of a nested term have the same class and position, so stability is what keeps g
  // ahead of g:h. It also keeps pieced-together terms in the order they were found.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.stage_class != b.stage_class) return a.stage_class < b.stage_class;
    return a.position < b.position;
  });
  std::vector<RandomEffect> random;
  for (Entry& e : entries) random.push_back(std::move(e.effect));
  return std::pair{std::move(random), clean_residual_plusses(working)};
}

// The piece count is drawn once and may be 0, so the empty text is covered too.
std::string random_text(std::mt19937_64& rng, const std::vector<std::string>& fragments,
                        int max_pieces) {
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(0, max_pieces);
  std::string text;
  for (int k = length(rng); k > 0; --k) text += fragments[pick(rng)];
  return text;
}

void expect_same_extraction(const std::string& rhs) {
  SCOPED_TRACE(rhs);
  const auto fast = extract_random_effects(rhs);
  const auto literal = literal_extract(rhs);
  // Both sides must agree on success before either value or error is read. A failed ASSERT leaves
  // only this helper, which is why callers check HasFatalFailure themselves.
  ASSERT_EQ(fast.has_value(), literal.has_value());
  if (fast) {
    EXPECT_EQ(fast->first, literal->first);
    EXPECT_EQ(fast->second, literal->second);
  } else {
    EXPECT_EQ(fast.error().display(), literal.error().display());
  }
}

TEST(ParseScan, RandomTermsMatchTheLiteralProcedure) {
  // Fragments that open, close and nest terms, so that removals join pieces into new terms
  // ((1|(1|g)h) holds (1|h) once (1|g) is gone) and terms repeat.
  const std::vector<std::string> fragments = {
      "(",     ")",     "|",     "+",    "1",   "0",      "x",     "g",     "h",      "a",
      "/",     ":",     "(1|",   "(1+",  "|g)", "|h)",    "(x|",   "(x+",   "(1|g)",  "(1|h)",
      "(x|g)", "(1+x|", "g)",    "h)",   "/h)", ":h)",    "(1|a/", "(1|a:", "log(x)", "(log(x)",
      "é",     "(é|",   "\u0663", "(a)", "((",  "))",     "||",    "+(",    ")+",     "|é)"};
  std::mt19937_64 rng(20240611);
  for (int iteration = 0; iteration < 100000; ++iteration) {
    expect_same_extraction(random_text(rng, fragments, 16));
    // Stops at the first disagreement about success or refusal instead of running the remaining
    // texts.
    if (HasFatalFailure()) return;
  }
}

TEST(ParseScan, RandomTermsOfWrittenFormulas) {
  // Whole terms as users write them, in random order and repetition.
  const std::vector<std::string> fragments = {
      "+",         "x",          "(1|g)",      "(1|h)",       "(1+x|g)",     "(x|k)",
      "(1|a/b)",   "(1|a:b)",    "(0+x|g)",    "(1+log(x)|m)", "(x+z|n)",     "(1|g/h)",
      "(1++|p)",   "(1+1|q)",    "(a+(b)|r)",  "(1|s/t)",     "offset(t)",   "(1|u)"};
  std::mt19937_64 rng(7);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    // With up to 12 draws from whole terms, repeated groupings are common, so the duplicate
    // refusal is compared as well.
    expect_same_extraction(random_text(rng, fragments, 12));
    if (HasFatalFailure()) return;
  }
}

TEST(ParseScan, InterceptPatternsMatchTheLiteralProcedure) {
  // After 0 or -1 only a plus or a bar may follow: (0+x|g) and (-1|g) match, (01|g) does not.
  static const Regex suppress("\\((?:0|-1)(?:\\+[^|]*)?\\|[^)]*\\)");
  // The token must be followed by a plus or the end, so -10 is left alone.
  static const Regex minus("-1(\\+|$)");
  static const Regex zero("(?:^|\\+)0(\\+|$)");
  static const Regex one("(?:^|\\+)1(\\+|$)");
  const std::vector<std::string> fragments = {"-", "1", "0", "+", "x", "(", ")", "-1", "+0", "+1",
                                              "10", "é", "|", "(0", "(-1", "(0+", "|g)"};
  std::mt19937_64 rng(99);
  for (int iteration = 0; iteration < 50000; ++iteration) {
    const std::string text = random_text(rng, fragments, 14);
    SCOPED_TRACE(text);
    ASSERT_EQ(detail::suppresses_intercept(text), suppress.is_match(text));
    // Removal can expose another token: in -1-1 only the last one is followed by the end, and the
    // first goes in the next pass.
    ASSERT_EQ(detail::drop_minus_ones(text), literal_replace_until_gone(minus, text, "$1"));
    // The replacement puts a plus back, so x+0+y becomes x++y and its neighbours stay separated.
    ASSERT_EQ(detail::drop_digit_terms(text, '0'), literal_replace_until_gone(zero, text, "+$1"));
    ASSERT_EQ(detail::drop_digit_terms(text, '1'), literal_replace_until_gone(one, text, "+$1"));
  }
}

TEST(ParseScan, PossessivePatternsMatchTheWrittenOnes) {
  // written holds the pattern spelled out here and used the one from detail; name only labels the
  // trace.
  struct Pair {
    const char* name;
    Regex written;
    Regex used;
  };
  Pair pairs[] = {
      {"slope", Regex("\\(1\\+((?:[^|()]|\\([^|()]*\\))+?)\\|(" ID ")\\)"),
       Regex(detail::kSlopePattern)},
      {"islope", Regex("\\(([_\\p{Alphabetic}](?:[^|()]|\\([^|()]*\\))*?)\\|(" ID ")\\)"),
       Regex(detail::kIslopePattern)},
      {"offset", Regex("(^|\\+)offset\\(((?:[^()]|\\([^()]*\\))*)\\)"),
       Regex(detail::kOffsetPattern)},
  };
  const std::vector<std::string> fragments = {"(", ")", "|", "+", "1", "x", "g", "é", "(1+",
                                              "(x", "|g)", "(a)", "offset(", "+offset(", "log(x)",
                                              "((", "))", "\u0663"};
  std::mt19937_64 rng(3);
  for (int iteration = 0; iteration < 50000; ++iteration) {
    const std::string text = random_text(rng, fragments, 14);
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(std::string(pair.name) + ": " + text);
      const std::vector<Match> written = pair.written.find_all(text);
      const std::vector<Match> used = pair.used.find_all(text);
      ASSERT_EQ(written.size(), used.size());
      // Comparing spans checks where the match and its groups lie, not just that both patterns
      // matched.
      for (std::size_t i = 0; i < used.size(); ++i) ASSERT_EQ(written[i].spans, used[i].spans);
    }
  }
}

// Long texts of one shape each: the answers are known, and each scan must stay near linear
// (the literal procedures took minutes on a few hundred kilobytes of these).
TEST(ParseScan, LongHostileFormulas) {
  constexpr int n = 40000;
  std::string many_terms = "y ~ x";
  std::string nested = "y ~ x";
  std::string minus_ones = "y ~ x";
  std::string zeros = "y ~ x";
  std::string open_zeros = "y ~ x + ";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    many_terms += " + (1 | g" + k + ")";
    nested += " + (1 | (1 | a" + k + ") b" + k + ")";
    minus_ones += " - 1";
    zeros += " + 0";
    open_zeros += "(0 + ";
  }
  // Every "(0" opens a term that no '|' ever closes: refused as a name, not as a suppression.
  auto refused = parse(open_zeros + "x)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ParseError::Kind::Syntax);
  // The same openings followed by one bar and a closing parenthesis do form a suppressed
  // intercept, so the kind of error changes.
  EXPECT_EQ(parse(open_zeros + "x | g)").error().kind(), ParseError::Kind::SuppressedIntercept);
  auto parsed = parse(many_terms);
  ASSERT_TRUE(parsed.has_value());
  // The size is asserted first because front() and back() need a non-empty vector.
  ASSERT_EQ(parsed->random.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(parsed->random.front().group, "g0");
  EXPECT_EQ(parsed->random.back().group, "g" + std::to_string(n - 1));

  // Each (1|(1|a)b) holds (1|b) once (1|a) is gone; pieced-together terms come last.
  parsed = parse(nested);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->random.size(), static_cast<std::size_t>(2 * n));
  EXPECT_EQ(parsed->random[0].group, "a0");
  // The a terms fill positions 0 to n - 1. The b terms exist only after the removals, so they
  // follow from index n in the order found.
  EXPECT_EQ(parsed->random[n].group, "b0");
  EXPECT_EQ(parsed->fixed.size(), 1u);

  // Repeating the token changes nothing beyond the first: the intercept is off and x is the one
  // fixed term left.
  for (const std::string& f : {minus_ones, zeros}) {
    parsed = parse(f);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->intercept);
    ASSERT_EQ(parsed->fixed.size(), 1u);
    EXPECT_EQ(parsed->fixed[0].names[0], "x");
  }
}

TEST(ParseScan, TextsFromOutsideAParseAreChecked) {
  // Matching trusts its subjects, so the public entries that take text of their own check it.
  EXPECT_THROW((void)is_identifier("\xc3"), Fault);
  // The byte 0xff cannot occur in UTF-8. Malformed input throws a Fault instead of coming back as
  // an ordinary refusal.
  EXPECT_THROW((void)parse_transform("log(\xff)"), Fault);
  // These two bytes begin a three-byte character, but a parenthesis follows where the third byte
  // belongs.
  EXPECT_THROW((void)extract_random_effects("(1|\xe2\x82)"), Fault);
  EXPECT_FALSE(parse_transform("\xff").has_value());  // no transform starts so; nothing matched
  // The subject is one valid two-byte character, so here the start offset is at fault and not the
  // text.
  EXPECT_THROW((void)Regex("a").find("\xc3\xa9", 1), Fault);  // offset inside a character
}

#undef ID

}  // namespace
}  // namespace veltra::formula::parse
