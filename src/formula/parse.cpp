#include "formula/parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_set>

#include "fault.h"
#include "formula/parse_detail.h"
#include "formula/regex.h"
#include "formula/text.h"
#include "message/format.h"

namespace veltra::formula::parse {

namespace {

using regex::Match;
using regex::Regex;

// The grammar's patterns. Each is compiled on its first use (a function-local static is
// initialised exactly once even when several threads arrive together) and lives until the
// process ends. All of them run on text from which whitespace has been removed.
#define VELTRA_ID VELTRA_FORMULA_ID

const Regex& cbind_lhs() {
  static const Regex re("^cbind\\((" VELTRA_ID "),(" VELTRA_ID ")\\)$");
  return re;
}
const Regex& offset_term() {
  static const Regex re(detail::kOffsetPattern);
  return re;
}
const Regex& explicit_intercept() {
  static const Regex re("(?:^|\\+)1(\\+|$)");
  return re;
}
const Regex& no_intercept_minus() {
  static const Regex re("-1(\\+|$)");
  return re;
}
const Regex& no_intercept_zero() {
  static const Regex re("(?:^|\\+)0(\\+|$)");
  return re;
}
const Regex& transform_call() {
  static const Regex re("^(log|sqrt|exp)\\((" VELTRA_ID ")\\)$");
  return re;
}
const Regex& transform_pow() {
  static const Regex re("^I\\((" VELTRA_ID ")\\^([2-9]|[1-9][0-9])\\)$");
  return re;
}

#undef VELTRA_ID

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

void register_vars(const std::vector<std::string>& names, std::vector<std::string>& variables,
                   std::unordered_set<std::string>& seen) {
  for (const std::string& name : names) {
    if (seen.insert(name).second) variables.push_back(name);
  }
}

// Step 7: a '^' is accepted only inside an open I( ... ). Scans the formula as written (after
// its separator), so the position is the one the user sees.
std::expected<void, ParseError> check_powers(std::string_view formula) {
  std::size_t start = formula.find('~');
  if (start == formula.npos) start = formula.find('=');
  start = start == formula.npos ? 0 : start + 1;

  enum class Word { Empty, JustI, Other } word = Word::Empty;
  long depth = 0;
  long open_depth = -1;  // depth at which the open I( was opened; -1 when none is open
  std::size_t index = text::char_count(formula.substr(0, start));
  std::size_t i = start;
  while (i < formula.size()) {
    std::size_t at = i;
    char32_t cp = text::next_code_point(formula, i);
    std::size_t char_index = index++;
    if (text::is_whitespace(cp)) continue;
    bool word_char;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      word_char = ascii_alpha(c) || ascii_digit(c) || c == '_';
    } else {
      word_char = is_identifier(std::string("a").append(formula.substr(at, i - at)));
    }
    if (word_char) {
      word = (word == Word::Empty && cp == 'I') ? Word::JustI : Word::Other;
      continue;
    }
    if (cp == '(') {
      ++depth;
      if (open_depth < 0 && word == Word::JustI) open_depth = depth;
    } else if (cp == ')') {
      if (open_depth >= 0 && depth == open_depth) open_depth = -1;
      depth = std::max(depth - 1, 0L);
    } else if (cp == '^' && open_depth < 0) {
      return std::unexpected(ParseError::syntax(
          char_index,
          "'^' is accepted only in I(x^k), a power of one column; to cross terms, write them out "
          "(for example (a + b)^2 as a + b + a:b)"));
    }
    word = Word::Empty;
  }
  return {};
}

std::string product_too_large(std::string_view piece, std::size_t n) {
  return message::format(
      "'{}' crosses {} names, which expands to 2^{} - 1 terms, more than the {} one product may "
      "give; write out the terms you need with '+' and ':' instead (for example a*b*c as "
      "a + b + c + a:b + a:c + b:c + a:b:c)",
      piece, n, n, max_product_terms);
}

}  // namespace

namespace detail {

std::vector<std::string_view> split_trimmed(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(sep, from);
    pieces.push_back(
        text::trim_whitespace(text.substr(from, at == text.npos ? text.npos : at - from)));
    if (at == text.npos) break;
    from = at + 1;
  }
  return pieces;
}

std::string drop_minus_ones(std::string_view text) {
  // Removing "-1" before a '+' (or the end) leaves the text before it followed by that '+', so
  // an earlier "-1" there goes next: the whole run goes, and nothing else does.
  std::string out;
  out.reserve(text.size());
  auto drop_run = [&out] {
    while (out.ends_with("-1")) out.resize(out.size() - 2);
  };
  for (char c : text) {
    if (c == '+') drop_run();
    out.push_back(c);
  }
  drop_run();
  return out;
}

std::string drop_digit_terms(std::string_view text, char digit) {
  // A removal keeps the '+' signs around the term and changes no other character's neighbours,
  // so it never makes a new term: the terms of the text as given are all that goes.
  std::string out;
  out.reserve(text.size() + 1);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool term = text[i] == digit && (i == 0 || text[i - 1] == '+') &&
                      (i + 1 == n || text[i + 1] == '+');
    if (!term) {
      out.push_back(text[i]);
    } else if (i == 0) {
      out.push_back('+');  // the replacement's '+' where no '+' was matched
    }
  }
  return out;
}

bool suppresses_intercept(std::string_view text) {
  // After "(0" or "(-1" at k, the pattern goes on at j with '|', or with '+' and everything up
  // to the first '|' after it; the rest, [^)]*\), asks for any ')' after that '|'. The first
  // '|' at or after j is kept from one candidate to the next, since j only grows.
  const std::size_t last_close = text.rfind(')');
  if (last_close == text.npos) return false;
  std::size_t bar = 0;
  bool bar_known = false;
  for (std::size_t k = text.find('('); k != text.npos && k < last_close;
       k = text.find('(', k + 1)) {
    std::size_t j;
    if (text.substr(k + 1, 1) == "0") {
      j = k + 2;
    } else if (text.substr(k + 1, 2) == "-1") {
      j = k + 3;
    } else {
      continue;
    }
    if (j >= text.size() || (text[j] != '|' && text[j] != '+')) continue;
    if (!bar_known || (bar != text.npos && bar < j)) {
      bar = text.find('|', j);
      bar_known = true;
    }
    if (bar == text.npos) return false;  // no '|' from here on: no later candidate either
    if (bar < last_close) return true;
  }
  return false;
}

}  // namespace detail

std::string Term::key() const {
  if (kind == Kind::Single || names.size() == 1) return names.empty() ? std::string() : names[0];
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return message::join(sorted, ":");
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (!ascii_alpha(text[0]) && text[0] != '_') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
  }
  // The Unicode classes live in PCRE2's tables; the anchored transform pattern wraps exactly
  // one identifier, so it answers for any text without a second copy of those tables. Matching
  // trusts its subject to be valid UTF-8, and this text may come from outside a parse.
  if (!text::valid_utf8(text)) throw Fault("identifier text is not valid UTF-8");
  std::string wrapped = "log(";
  wrapped.append(text);
  wrapped.push_back(')');
  return transform_call().is_match(wrapped);
}

std::optional<std::pair<Transform, std::string_view>> parse_transform(std::string_view text) {
  // Only log, sqrt, exp and I( start a transform: other texts (most names) skip the patterns.
  if (!(text.starts_with("log(") || text.starts_with("sqrt(") || text.starts_with("exp(") ||
        text.starts_with("I("))) {
    return std::nullopt;
  }
  // Matching trusts its subject to be valid UTF-8, and this text may come from outside a parse.
  if (!text::valid_utf8(text)) throw Fault("transform text is not valid UTF-8");
  if (std::optional<Match> m = transform_call().find(text)) {
    std::string_view fn = m->group(text, 1);
    Transform t;
    t.kind = fn == "log"    ? Transform::Kind::Log
             : fn == "sqrt" ? Transform::Kind::Sqrt
                            : Transform::Kind::Exp;
    return std::pair{t, m->group(text, 2)};
  }
  if (std::optional<Match> m = transform_pow().find(text)) {
    std::string_view digits = m->group(text, 2);
    Transform t{Transform::Kind::Power, 0};
    std::from_chars(digits.data(), digits.data() + digits.size(), t.k);
    return std::pair{t, m->group(text, 1)};
  }
  return std::nullopt;
}

std::expected<std::string, ParseError> parse_single_identifier(std::string_view text) {
  if (is_identifier(text) || parse_transform(text)) return std::string(text);
  return std::unexpected(
      ParseError::syntax(0, message::format("expected identifier, got '{}'", text)));
}

std::string clean_residual_plusses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t cp = text::next_code_point(text, i);
    if (text::is_whitespace(cp)) continue;
    if (cp == '+' && (out.empty() || out.back() == '+')) continue;
    out.append(text.substr(at, i - at));
  }
  // Leading '+' signs were never copied; at most one trailing '+' can remain.
  if (!out.empty() && out.back() == '+') out.pop_back();
  return out;
}

std::vector<std::string> distinct(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(items.size());
  for (const std::string& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::expected<std::vector<std::string>, ParseError> parse_identifier_list(std::string_view term,
                                                                          char separator) {
  std::vector<std::string> names;
  for (std::string_view piece : detail::split_trimmed(term, separator)) {
    if (piece.empty()) {
      return std::unexpected(
          ParseError::syntax(0, message::format("missing variable name in term '{}'", term)));
    }
    std::expected<std::string, ParseError> name = parse_single_identifier(piece);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

std::vector<std::vector<std::size_t>> combinations(std::size_t n) {
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t k = 2; k <= n; ++k) {
    std::vector<std::size_t> c(k);
    for (std::size_t i = 0; i < k; ++i) c[i] = i;
    while (true) {
      out.push_back(c);
      // Colex successor: raise the lowest position that can move up, reset those below it.
      std::size_t j = 0;
      while (j < k && c[j] + 1 == (j + 1 < k ? c[j + 1] : n)) ++j;
      if (j == k) break;
      ++c[j];
      for (std::size_t i = 0; i < j; ++i) c[i] = i;
    }
  }
  return out;
}

std::expected<std::pair<std::vector<std::string>, std::vector<Term>>, ParseError> parse_rhs(
    std::string_view residual) {
  std::vector<std::string> variables;
  std::vector<Term> terms;
  std::unordered_set<std::string> seen_vars;
  std::unordered_set<std::string> seen_keys;
  auto add = [&](Term term) {
    if (seen_keys.insert(term.key()).second) terms.push_back(std::move(term));
  };

  for (std::string_view piece : detail::split_trimmed(residual, '+')) {
    if (piece.empty()) continue;
    if (piece.find('*') != piece.npos) {
      auto listed = parse_identifier_list(piece, '*');
      if (!listed) return std::unexpected(std::move(listed.error()));
      std::vector<std::string> names = distinct(*listed);
      std::size_t n = names.size();
      // 2^n - 1 terms: refuse before building them.
      if (n >= 64 || ((std::size_t{1} << n) - 1) > max_product_terms) {
        return std::unexpected(ParseError::syntax(0, product_too_large(piece, n)));
      }
      register_vars(names, variables, seen_vars);
      for (const std::string& name : names) add(Term::single(name));
      for (const std::vector<std::size_t>& subset : combinations(n)) {
        std::vector<std::string> parts;
        parts.reserve(subset.size());
        for (std::size_t at : subset) parts.push_back(names[at]);
        add(Term::interaction(std::move(parts)));
      }
    } else if (piece.find(':') != piece.npos) {
      auto listed = parse_identifier_list(piece, ':');
      if (!listed) return std::unexpected(std::move(listed.error()));
      std::vector<std::string> names = distinct(*listed);
      register_vars(names, variables, seen_vars);
      if (names.size() == 1) {
        add(Term::single(std::move(names[0])));
      } else {
        add(Term::interaction(std::move(names)));
      }
    } else {
      std::expected<std::string, ParseError> name = parse_single_identifier(piece);
      if (!name) return std::unexpected(std::move(name.error()));
      register_vars({*name}, variables, seen_vars);
      add(Term::single(std::move(*name)));
    }
  }
  return std::pair{std::move(variables), std::move(terms)};
}

std::expected<ParsedFormula, ParseError> parse(std::string_view formula) {
  // 1. Nothing at all.
  if (formula.empty()) return std::unexpected(ParseError::empty());
  if (!text::valid_utf8(formula)) throw Fault("formula text is not valid UTF-8");

  // 2. The compact text: every whitespace character removed (so "my var" reads "myvar").
  std::string compact = text::strip_whitespace(formula);
  if (compact.empty()) return std::unexpected(ParseError::empty());

  // 3. Left and right side.
  std::size_t sep = compact.find('~');
  if (sep == compact.npos) sep = compact.find('=');
  std::string_view lhs;
  std::string_view rhs;
  bool has_lhs = sep != compact.npos;
  if (has_lhs) {
    lhs = std::string_view(compact).substr(0, sep);
    rhs = std::string_view(compact).substr(sep + 1);
  } else {
    rhs = compact;
  }

  // 4. Response.
  ParsedFormula out;
  if (std::optional<Match> m = has_lhs ? cbind_lhs().find(lhs) : std::nullopt) {
    out.cbind = std::pair{std::string(m->group(lhs, 1)), std::string(m->group(lhs, 2))};
    out.response = std::string(lhs);
  } else if (lhs.starts_with("cbind(")) {
    return std::unexpected(ParseError::syntax(
        0, message::format("cbind() takes exactly two column names, got '{}'", lhs)));
  } else if (!lhs.empty() && !is_identifier(lhs)) {
    return std::unexpected(
        ParseError::syntax(0, message::format("expected a response column name, got '{}'", lhs)));
  } else {
    out.response = lhs.empty() ? std::string("explained_variable") : std::string(lhs);
  }

  // 5. Nothing to the right.
  if (rhs.empty()) return std::unexpected(ParseError::empty());

  // 6. A dangling '+', reported where the user wrote it.
  if (std::optional<std::size_t> last = text::last_non_whitespace(formula);
      last && formula[*last] == '+') {
    return std::unexpected(
        ParseError::syntax(text::char_count(formula.substr(0, *last)),
                           "the formula ends with '+': a term is missing after it"));
  }

  // 7. Powers outside I( ).
  if (auto ok = check_powers(formula); !ok) return std::unexpected(ok.error());

  // 8. Intercept suppression inside a random term.
  if (detail::suppresses_intercept(rhs)) return std::unexpected(ParseError::suppressed_intercept());

  // 9. Random-effect terms.
  auto extracted = extract_random_effects(rhs);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  out.random = std::move(extracted->first);
  std::string residual = std::move(extracted->second);

  // 10. Offset.
  std::vector<Match> offsets = offset_term().find_all(residual);
  if (offsets.size() > 1) {
    return std::unexpected(ParseError::syntax(0, "at most one offset() term is allowed"));
  }
  if (offsets.size() == 1) {
    std::string_view argument = offsets[0].group(residual, 2);
    if (!is_identifier(argument) && !parse_transform(argument)) {
      return std::unexpected(ParseError::syntax(
          0, message::format(
                 "offset() takes a column name or a whitelisted transform of one, got '{}'",
                 argument)));
    }
    out.offset = std::string(argument);
    residual = clean_residual_plusses(offset_term().replace(residual, "+"));
  }

  // 11. Intercept tokens: 1 writes it, 0 or -1 removes it.
  bool writes = explicit_intercept().is_match(residual);
  bool removes = no_intercept_minus().is_match(residual) || no_intercept_zero().is_match(residual);
  if (writes && removes) {
    return std::unexpected(ParseError::syntax(
        0, "the fixed part both writes the intercept (`1`) and removes it (`- 1` / `0`)"));
  }
  if (removes) {
    residual = detail::drop_digit_terms(detail::drop_minus_ones(residual), '0');
    residual = clean_residual_plusses(residual);
    out.intercept = false;
  } else if (writes) {
    residual = clean_residual_plusses(detail::drop_digit_terms(residual, '1'));
  }

  // 12. No fixed term left.
  if (residual.empty()) return out;

  // 13. Term removal: a '-' outside parentheses.
  long depth = 0;
  for (char c : residual) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '-' && depth == 0) return std::unexpected(ParseError::term_removal());
  }

  // 14. Fixed part.
  auto fixed = parse_rhs(residual);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  out.variables = std::move(fixed->first);
  out.fixed = std::move(fixed->second);
  return out;
}

}  // namespace veltra::formula::parse
