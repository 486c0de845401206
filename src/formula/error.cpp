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
  return {};
}

}  // namespace veltra::formula::error
