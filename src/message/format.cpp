/*
 * Renders values as text and fills message patterns with them. The pattern is scanned once from
 * left to right, each placeholder consuming one argument, and a mismatch in their number throws a
 * Fault. Text under a debug placeholder goes through the quoting code, which decodes UTF-8 only to
 * decide what needs escaping.
 */
#include "message/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "fault.h"

namespace veltra::message {

std::string fmt_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The largest double written out in fixed notation has 309 digits before the point; the
  // smallest subnormal needs 1074 after it.
  char buf[1100];
  // Without a precision argument, to_chars writes the shortest digits that read back to x. It adds
  // no terminator, so the string is built from the end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (res.ec != std::errc{}) throw Fault("fmt_float: buffer too small");
  return std::string(buf, res.ptr);
}

namespace {

// Decodes one UTF-8 code point at text[i]; advances i. Invalid bytes decode as themselves.
char32_t next_code_point(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, which keeps the reads below
  // in bounds.
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Copies the source bytes of the code point, so nothing is re-encoded.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace detail {

std::string format_args(std::string_view pattern, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    // compare clamps its length at the end of the pattern, so a lone final brace matches neither
    // form and is copied literally.
    bool plain = pattern.compare(i, 2, "{}") == 0;
    bool debug = !plain && pattern.compare(i, 4, "{:?}") == 0;
    if (!plain && !debug) {
      out.push_back(pattern[i++]);
      continue;
    }
    if (next == args.end()) throw Fault("format: more placeholders than arguments");
    const Arg& a = *next++;
    switch (a.kind) {
      // Only text heeds the debug form; the other kinds print alike under both. Inserted text is
      // not rescanned, so braces inside an argument stay as they are.
      case Arg::Kind::Text: out += debug ? quoted(a.text) : std::string(a.text); break;
      case Arg::Kind::Float: out += fmt_float(a.f); break;
      case Arg::Kind::Signed: out += std::to_string(a.i); break;
      case Arg::Kind::Unsigned: out += std::to_string(a.u); break;
      case Arg::Kind::Bool: out += a.b ? "true" : "false"; break;
    }
    i += plain ? 2 : 4;
  }
  if (next != args.end()) throw Fault("format: more arguments than placeholders");
  return out;
}

}  // namespace detail
}  // namespace veltra::message
