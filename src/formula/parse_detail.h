// veltra::formula::parse::detail: pieces shared by the two source files of the formula parser
// (parse.cpp: the steps of `parse` and the fixed part; parse_random.cpp: the random-effect
// terms). Not part of the module's contract; declared here so that both files and the tests
// see one definition.
//
// Computes: splitting at a separator, the intercept-suppression test of step 8 and the two
// intercept-token removals of step 11, each in one pass where the pattern forms took time in
// proportion to the square of the text's length.
// Assumes: texts are valid UTF-8; the separators and tokens are ASCII, so byte positions of
// them are character boundaries.
// Scratch: none; results are fresh strings or views into the argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// An identifier: a letter (Unicode Alphabetic) or '_', then letters, numbers (Nd, Nl, No) or '_'.
#define VELTRA_FORMULA_ID "[_\\p{Alphabetic}][_\\p{Alphabetic}\\p{N}]*"

namespace veltra::formula::parse::detail {

// Three patterns of the grammar in a form that matches exactly the same spans with the same
// groups but needs no backtracking record per character. The grammar writes them with a lazy or
// greedy repetition of one-character items, (?:[^|()]|\([^|()]*\))+? before '|' or
// (?:[^()]|\([^()]*\))* before ')': PCRE2 keeps one record per item, so a slope list or an
// offset argument of a megabyte overran its JIT stack and took hundreds of megabytes in the
// interpreter. Since the items can never hold the character that follows the repetition, the
// repetition always ends at the first such character; runs of plain characters taken whole and
// without giving back (possessive) end there too.
inline constexpr char kSlopePattern[] =
    "\\(1\\+((?:[^|()]++|\\([^|()]*+\\))++)\\|(" VELTRA_FORMULA_ID ")\\)";
inline constexpr char kIslopePattern[] =
    "\\(([_\\p{Alphabetic}](?:[^|()]++|\\([^|()]*+\\))*+)\\|(" VELTRA_FORMULA_ID ")\\)";
inline constexpr char kOffsetPattern[] = "(^|\\+)offset\\(((?:[^()]++|\\([^()]*+\\))*+)\\)";

// Splits at every `sep`, trimming whitespace from each piece.
std::vector<std::string_view> split_trimmed(std::string_view text, char sep);

// What replacing every match of -1(\+|$) by its group until none is left gives: every run
// -1-1...-1 that ends at a '+' or at the end of the text is removed ("x-1-1+z" gives "x+z").
std::string drop_minus_ones(std::string_view text);

// What replacing every match of (?:^|\+)D(\+|$) by "+" and its group until none is left gives,
// D being `digit`: every one-character term D is removed, and one at the very start becomes "+"
// ("0+x+0" gives "++x+").
std::string drop_digit_terms(std::string_view text, char digit);

// Whether \((?:0|-1)(?:\+[^|]*)?\|[^)]*\) matches anywhere in the text (a random term that
// suppresses its intercept, such as (0 + x | g)). The pattern itself backtracks over the rest of
// the text from every "(0" or "(-1" when no '|' follows, which is quadratic in the text's length.
bool suppresses_intercept(std::string_view text);

}  // namespace veltra::formula::parse::detail
