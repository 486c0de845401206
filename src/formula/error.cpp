/*
 * Turns a stored refusal into the sentence the user reads. Each display() picks its text by kind_
 * and fills in only the payload that the matching factory in the header sets, so a new kind needs
 * both a factory and a case here. An Error of kind Parse adds no text of its own and hands over to
 * the ParseError it wraps.
 */
#include "formula/error.h"

#include "message/format.h"

namespace veltra::formula::error {

std::string ParseError::display() const {
  switch (kind_) {
    case Kind::Empty:
      return "formula is empty";
    case Kind::Syntax:
      return message::format("formula syntax error at position {}: {}", position_, detail_);
    case Kind::TermRemoval:
      return "term removal with '-' is not supported";
    case Kind::DuplicateGrouping:
      return message::format("duplicate grouping variable: {}", detail_);
    case Kind::EmptySlope:
      return message::format("empty slope term for group {}", detail_);
    case Kind::SuppressedIntercept:
      return "a random slope requires a random intercept in this engine version; intercept "
             "suppression ('0 +' / '-1 +') in a random-effects term is not supported \u2014 "
             "write '(x | g)' or '(1 + x | g)'";
  }
  // Reached only when kind_ matches no case; a kind added without one would show the user an empty
  // message.
  return {};
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Parse:
      return parse_.display();
    case Kind::NoSuchColumn:
      return message::format("unknown column: {}", text_);
    case Kind::NonNumericResponse:
      return message::format("response column '{}' is not numeric", text_);
    case Kind::WrongKind:
      // expected_ ends the sentence, so it must read well after "is not": column age with
      // kNumericKind gives "column 'age' is not numeric".
      return message::format("column '{}' is not {}", text_, expected_);
    case Kind::SlopeNotFixed:
      return message::format("random-slope variable '{}' is not a numeric fixed term in the design",
                             text_);
    case Kind::TooFewLevels:
      return message::format(
          "column '{}': contrasts can be applied only to factors with 2 or more levels", text_);
    case Kind::LabelMismatch:
      return message::format(
          "the fit and the lowered random effects do not describe the same model: {}", text_);
    case Kind::EmptyDesign:
      return "the fixed design has no columns: '- 1' / '0 +' with no fixed-effect term";
    case Kind::NotFinite:
      // row_ is printed as stored, counted from 0, so a bad value in the first row reads "at row
      // 0".
      return message::format("term '{}' is not finite at row {}", text_, row_);
    case Kind::CbindFamily:
      return "cbind(successes, failures) needs family = binomial";
    case Kind::CbindTotal:
      return message::format(
          "cbind(): successes + failures must be positive and finite at every row; row {} is not",
          row_);
    case Kind::CbindNegative:
      return message::format(
          "cbind(): successes and failures must be non-negative at every row; row {} is not", row_);
  }
  return {};
}

}  // namespace veltra::formula::error
