/*
 * Checks UTF-8 and walks it code point by code point. The stripping, trimming and last-character
 * searches all advance through next_code_point, which moves the caller's index, and classify each
 * result with is_whitespace. Only valid_utf8 rejects malformed bytes, so it has to run before the
 * others' results mean anything.
 */
#include "formula/text.h"

namespace veltra::formula::text {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2 and
      // two-byte sequences need no minimum check after decoding.
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if (!continuation(d)) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // F4 also leads values past the limit: F4 90 80 80 decodes to 0x110000 and is refused here.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// Requires i < text.size(). E2 80 89 gives 0x2, then 0x80, then 0x2009, and i grows by 3.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  // A sequence cut off by the end counts as one byte, which keeps the reads in bounds and still
  // advances i, so callers' loops end.
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_whitespace(char32_t cp) {
  if (cp <= 0x7F) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !continuation(static_cast<unsigned char>(c));
  return count;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_whitespace(next_code_point(text, i))) out.append(text.substr(at, i - at));
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_whitespace(next_code_point(text, i))) break;
    begin = i;
  }
  // end moves only past non-whitespace, so inner gaps survive: " a b " gives begin 1, end 4.
  // All-whitespace text leaves end equal to begin, an empty view.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (!is_whitespace(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::size_t> last_non_whitespace(std::string_view text) {
  std::optional<std::size_t> last;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_whitespace(next_code_point(text, i))) last = at;
  }
  return last;
}

}  // namespace veltra::formula::text
