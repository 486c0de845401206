// veltra::formula::error: the refusals of the formula front end.
//
// Computes: the display text of every refusal of a formula (the user's message, shown
// unchanged). `ParseError` covers the text of the formula itself; `Error` every refusal on the
// road from a parsed formula and a data table to a lowered model, wrapping a ParseError.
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

// The expected kinds a WrongKind refusal names.
inline constexpr const char* kNumericKind = "numeric";
inline constexpr const char* kGroupingKind =
    "a factor or a column of whole numbers (grouping variable)";

class Error {
 public:
  enum class Kind : std::uint8_t {
    Parse,
    NoSuchColumn,
    NonNumericResponse,
    WrongKind,
    SlopeNotFixed,
    TooFewLevels,
    LabelMismatch,
    EmptyDesign,
    NotFinite,
    CbindFamily,
    CbindTotal,
    CbindNegative,
  };

  static Error parse(ParseError e) {
    Error out(Kind::Parse);
    out.parse_ = std::move(e);
    return out;
  }
  static Error no_such_column(std::string name) {
    return Error(Kind::NoSuchColumn, std::move(name));
  }
  static Error non_numeric_response(std::string name) {
    return Error(Kind::NonNumericResponse, std::move(name));
  }
  // `expected` is kNumericKind or kGroupingKind.
  static Error wrong_kind(std::string column, std::string expected) {
    Error out(Kind::WrongKind, std::move(column));
    out.expected_ = std::move(expected);
    return out;
  }
  static Error slope_not_fixed(std::string variable) {
    return Error(Kind::SlopeNotFixed, std::move(variable));
  }
  static Error too_few_levels(std::string column) {
    return Error(Kind::TooFewLevels, std::move(column));
  }
  static Error label_mismatch(std::string detail) {
    return Error(Kind::LabelMismatch, std::move(detail));
  }
  static Error empty_design() { return Error(Kind::EmptyDesign); }
  static Error not_finite(std::string term, std::size_t row) {
    Error out(Kind::NotFinite, std::move(term));
    out.row_ = row;
    return out;
  }
  static Error cbind_family() { return Error(Kind::CbindFamily); }
  static Error cbind_total(std::size_t row) {
    Error out(Kind::CbindTotal);
    out.row_ = row;
    return out;
  }
  static Error cbind_negative(std::size_t row) {
    Error out(Kind::CbindNegative);
    out.row_ = row;
    return out;
  }

  Kind kind() const { return kind_; }
  // The name, variable, term or detail text of the kinds that carry one; empty otherwise.
  const std::string& text() const { return text_; }
  // The expected kind of a WrongKind refusal.
  const std::string& expected() const { return expected_; }
  // The 0-based row of NotFinite, CbindTotal and CbindNegative.
  std::size_t row() const { return row_; }
  // The wrapped parse refusal of kind Parse.
  const ParseError& parse_error() const { return parse_; }
  // The message the user sees.
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string expected_;
  std::size_t row_ = 0;
  ParseError parse_ = ParseError::empty();
};

}  // namespace veltra::formula::error
