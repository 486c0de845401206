// veltra::Fault: a broken internal invariant.
//
// Kernels trust their preconditions; when one is broken anyway the code throws a Fault with a
// fixed text. Faults are caught only at the orchestration's fault sites (and, as a last
// resort, at the binding layer's barrier); user refusals never travel this way.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace veltra {

class Fault : public std::exception {
 public:
  explicit Fault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace veltra
