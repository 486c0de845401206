// veltra::formula::error: the refusals of the formula front end.
//
// Computes: the display text of every refusal of a formula (the user's message, shown
// unchanged). `ParseError` covers the text of the formula itself.
// Assumes: nothing; these are plain values.
// Scratch: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace veltra::formula::error {

class ParseError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    Syntax,
    TermRemoval,
    DuplicateGrouping,
    EmptySlope,
    SuppressedIntercept,
  };

  static ParseError empty() { return ParseError(Kind::Empty, 0, {}); }
  // `position` counts characters (Unicode scalar values) of the formula as passed in.
  static ParseError syntax(std::size_t position, std::string message) {
    return ParseError(Kind::Syntax, position, std::move(message));
  }
  static ParseError term_removal() { return ParseError(Kind::TermRemoval, 0, {}); }
  static ParseError duplicate_grouping(std::string key) {
    return ParseError(Kind::DuplicateGrouping, 0, std::move(key));
  }
  static ParseError empty_slope(std::string group) {
    return ParseError(Kind::EmptySlope, 0, std::move(group));
  }
  static ParseError suppressed_intercept() { return ParseError(Kind::SuppressedIntercept, 0, {}); }

  Kind kind() const { return kind_; }
  // Character position of a Syntax error; 0 for the other kinds.
  std::size_t position() const { return position_; }
  // The Syntax message, the duplicated grouping key or the grouping of an empty slope term;
  // empty for the kinds without payload.
  const std::string& detail() const { return detail_; }
  // The message the user sees.
  std::string display() const;

  bool operator==(const ParseError&) const = default;

 private:
  ParseError(Kind kind, std::size_t position, std::string detail)
      : kind_(kind), position_(position), detail_(std::move(detail)) {}

  Kind kind_;
  std::size_t position_;
  std::string detail_;
};

}  // namespace veltra::formula::error
