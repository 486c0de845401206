// veltra::formula::text: UTF-8 helpers of the formula front end.
//
// Computes: code-point decoding, the Unicode White_Space test, character counts (positions in
// messages count characters, not bytes) and whitespace stripping.
// Assumes: texts are valid UTF-8 except where a function says otherwise; `valid_utf8` is the
// gate the parser runs once.
// Scratch: none; results are fresh strings or views into the argument.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::formula::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Decodes the code point at byte `i` and advances `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t cp);

// Number of characters in `text`.
std::size_t char_count(std::string_view text);

// `text` with every whitespace character removed.
std::string strip_whitespace(std::string_view text);

// `text` without leading and trailing whitespace.
std::string_view trim_whitespace(std::string_view text);

// Byte offset of the first byte of the last non-whitespace character, if any.
std::optional<std::size_t> last_non_whitespace(std::string_view text);

}  // namespace veltra::formula::text
