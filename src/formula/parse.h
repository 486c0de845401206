// veltra::formula::parse: model-formula text to a parsed formula.
//
// Computes: the response, fixed terms, random-effect terms, offset and intercept flag of a
// Wilkinson-Rogers formula extended with lme4-style random-effect terms, e.g.
//   cbind(s, f) ~ log(dose) * group + (1 + x | site) + (1 | a/b) + offset(log(t)).
// Recognition is by PCRE2 patterns over the formula with whitespace removed, plus hand-written
// splitting and scans, in a fixed order of steps; the first failing step is the one the user
// hears about, as a ParseError with a character position. Every step takes time in proportion
// to the formula's length (parse_random.cpp, parse_detail.h say how the pattern steps do).
// Assumes: the formula is valid UTF-8 (texts from Python always are); anything else is a
// broken invariant (veltra::Fault). Nothing about data: names are resolved by materialize.
// Scratch: each call owns its intermediate strings; the compiled patterns are process-wide,
// built on first use under the function-local-static guard and never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formula/error.h"

namespace veltra::formula::parse {

using error::ParseError;

// One fixed-effect term: a single name, or an interaction of two or more distinct names.
// A name is an identifier or a whitelisted transform text such as log(x) or I(x^2).
struct Term {
  enum class Kind : std::uint8_t { Single, Interaction };
  Kind kind = Kind::Single;
  std::vector<std::string> names;  // one name for Single; written order for Interaction

  static Term single(std::string name) { return Term{Kind::Single, {std::move(name)}}; }
  static Term interaction(std::vector<std::string> names) {
    return Term{Kind::Interaction, std::move(names)};
  }
  // Identity of the term: the name of a Single; the names sorted by bytes and joined with ":"
  // for an Interaction (so a:b and b:a are one term).
  std::string key() const;

  bool operator==(const Term&) const = default;
};

// One random-effect entry.
struct RandomEffect {
  enum class Kind : std::uint8_t { Intercept, Slopes };
  Kind kind = Kind::Intercept;
  // g, an interaction grouping a:b, or g:h for the inner level of (1|g/h).
  std::string group;
  // Intercept only: the outer grouping g of the inner level g:h of (1|g/h).
  std::optional<std::string> nested_in;
  // Slopes only: non-empty, no repeats, in written order; not validated here.
  std::vector<std::string> slopes;

  static RandomEffect intercept(std::string group, std::optional<std::string> nested_in = {}) {
    return RandomEffect{Kind::Intercept, std::move(group), std::move(nested_in), {}};
  }
  static RandomEffect with_slopes(std::string group, std::vector<std::string> slopes) {
    return RandomEffect{Kind::Slopes, std::move(group), std::nullopt, std::move(slopes)};
  }

  bool operator==(const RandomEffect&) const = default;
};

struct ParsedFormula {
  // The left side without whitespace: an identifier, the whole cbind(s,f) text, or
  // "explained_variable" when the formula has no left side.
  std::string response;
  // Distinct names used by the fixed part, in order of first appearance.
  std::vector<std::string> variables;
  std::vector<Term> fixed;
  std::vector<RandomEffect> random;
  std::optional<std::string> offset;
  // (successes, failures) of a cbind response.
  std::optional<std::pair<std::string, std::string>> cbind;
  bool intercept = true;

  bool operator==(const ParsedFormula&) const = default;
};

// Whitelisted transforms of one column; `k` is the exponent of Power (2 to 99).
struct Transform {
  enum class Kind : std::uint8_t { Log, Sqrt, Exp, Power };
  Kind kind = Kind::Log;
  std::uint32_t k = 0;

  bool operator==(const Transform&) const = default;
};

// Largest number of terms one product a*b*... may expand to (2^n - 1 terms for n names);
// a product of 12 distinct names (4095 terms) is the largest accepted.
inline constexpr std::size_t max_product_terms = 4096;

std::expected<ParsedFormula, ParseError> parse(std::string_view formula);

// Non-empty; first character alphabetic (Unicode Alphabetic) or '_', the others alphabetic,
// numeric (Nd, Nl, No) or '_'.
bool is_identifier(std::string_view text);

// log(x), sqrt(x), exp(x) or I(x^k) of one identifier x, k from 2 to 99; the column name is a
// view into `text`.
std::optional<std::pair<Transform, std::string_view>> parse_transform(std::string_view text);

// The text unchanged when it is an identifier or a whitelisted transform; otherwise a Syntax
// error "expected identifier, got '...'" at position 0.
std::expected<std::string, ParseError> parse_single_identifier(std::string_view text);

// Drops whitespace and empty terms between '+' signs, then leading and trailing '+'
// ("+a++ +b+" gives "a+b").
std::string clean_residual_plusses(std::string_view text);

// The list without later repeats, first occurrences kept in order.
std::vector<std::string> distinct(const std::vector<std::string>& items);

// Step 9 of the parse: pulls the random-effect terms out of the compact right side and
// returns them in materialization order with the residual text.
std::expected<std::pair<std::vector<RandomEffect>, std::string>, ParseError> extract_random_effects(
    std::string_view rhs);

// Step 14 of the parse: the fixed part (compact, non-empty, no '-' outside parentheses) to
// (variables, terms).
std::expected<std::pair<std::vector<std::string>, std::vector<Term>>, ParseError> parse_rhs(
    std::string_view residual);

// Splits a term at every `separator`; each piece must be an identifier or transform.
std::expected<std::vector<std::string>, ParseError> parse_identifier_list(std::string_view term,
                                                                          char separator);

// For n positions and each k from 2 to n, the k-subsets of 0..n-1 in colex order (by largest
// position, then second largest, ... ascending), each subset in increasing order.
std::vector<std::vector<std::size_t>> combinations(std::size_t n);

}  // namespace veltra::formula::parse
