// Running a check on each form the array functions have on this machine: the path the machine
// selects, and the row form forced by the test-only switch (the same one where the machine has
// no 2-lane unit).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "simd_transcendental/simd_transcendental.h"

namespace veltra::simd_transcendental::test {

// Forces the row form for its lifetime.
class RowForm {
 public:
  RowForm() { force_row_form(true); }
  ~RowForm() { force_row_form(false); }
  RowForm(const RowForm&) = delete;
  RowForm& operator=(const RowForm&) = delete;
};

// check() once on the machine's path and once on the forced row form, each under a trace.
template <typename Check>
void on_each_form(Check check) {
  {
    SCOPED_TRACE(std::string("machine path: ") + path_description());
    check();
  }
  {
    RowForm row;
    SCOPED_TRACE("forced row form");
    check();
  }
}

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A double spelled exactly (hexadecimal significand), for failure messages.
inline std::string hex(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

}  // namespace veltra::simd_transcendental::test
