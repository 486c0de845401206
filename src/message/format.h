// Message formatting for every user-visible text of the engine.
//
// `format(pattern, args...)` replaces each "{}" with the display form of the next argument and
// each "{:?}" with its quoted form. Display forms:
//   - integers in decimal, booleans as true/false, text unchanged;
//   - floats as the shortest decimal that reads back to the same double, never in exponent
//     form ("0.1", "1", "1000000000000000000000"), and "inf", "-inf", "NaN".
// Quoted form (text only): between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\t", "\r", "\0", otherwise "\u{hex}").
// No allocation beyond the returned string; stateless.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltra::message {

// Shortest round-trip decimal in fixed notation, "inf", "-inf" or "NaN".
std::string fmt_float(double x);
// The quoted, escaped form of a text.
std::string quoted(std::string_view text);

namespace detail {

struct Arg {
  enum class Kind { Text, Float, Signed, Unsigned, Bool } kind;
  std::string_view text{};
  double f = 0.0;
  long long i = 0;
  unsigned long long u = 0;
  bool b = false;
};

inline Arg make_arg(std::string_view s) { return Arg{Arg::Kind::Text, s}; }
inline Arg make_arg(const std::string& s) { return Arg{Arg::Kind::Text, s}; }
inline Arg make_arg(const char* s) { return Arg{Arg::Kind::Text, s}; }
inline Arg make_arg(bool b) {
  Arg a{Arg::Kind::Bool};
  a.b = b;
  return a;
}
template <std::floating_point F>
Arg make_arg(F x) {
  Arg a{Arg::Kind::Float};
  a.f = static_cast<double>(x);
  return a;
}
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Arg make_arg(I x) {
  if constexpr (std::is_signed_v<I>) {
    Arg a{Arg::Kind::Signed};
    a.i = static_cast<long long>(x);
    return a;
  } else {
    Arg a{Arg::Kind::Unsigned};
    a.u = static_cast<unsigned long long>(x);
    return a;
  }
}

std::string format_args(std::string_view pattern, std::initializer_list<Arg> args);

}  // namespace detail

// The texts of `parts` in order, with `sep` between neighbours.
template <typename Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(part);
  }
  return out;
}

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return detail::format_args(pattern, {detail::make_arg(args)...});
}

}  // namespace veltra::message
