// Running a check on each form the array functions have on this machine: the path the machine
// selects, the 4-lane and 2-lane forms forced by their test-only switches where the machine
// takes a wider one, and the row form forced by its switch (the same one where the machine has no 2-lane
// unit); and the ulp measures of the accuracy checks.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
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

// Keeps the loops with an 8-lane form on their 4-lane form for its lifetime.
class FourLaneForm {
 public:
  FourLaneForm() { force_four_lane_form(true); }
  ~FourLaneForm() { force_four_lane_form(false); }
  FourLaneForm(const FourLaneForm&) = delete;
  FourLaneForm& operator=(const FourLaneForm&) = delete;
};

// Keeps the loops with a 4-lane or 8-lane form on their 2-lane form for its lifetime.
class TwoLaneForm {
 public:
  TwoLaneForm() { force_two_lane_form(true); }
  ~TwoLaneForm() { force_two_lane_form(false); }
  TwoLaneForm(const TwoLaneForm&) = delete;
  TwoLaneForm& operator=(const TwoLaneForm&) = delete;
};

// check() on the machine's path, on the forced 4-lane form where the machine's path is the
// 8-lane one, on the forced 2-lane form where it is wider, and on the forced row form, each
// under a trace.
template <typename Check>
void on_each_form(Check check) {
  {
    SCOPED_TRACE(std::string("machine path: ") + path_description());
    check();
  }
  if (active_path() == Path::EightLane) {
    FourLaneForm four;
    SCOPED_TRACE("forced 4-lane form");
    check();
  }
  if (active_path() == Path::FourLane || active_path() == Path::EightLane) {
    TwoLaneForm two;
    SCOPED_TRACE("forced 2-lane form");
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

// The spacing of doubles above |v|, as Python's math.ulp.
inline double ulp_of(double v) {
  const double a = std::fabs(v);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Error in ulps against a reference given as its rounded value and remainder (in its ulps), as
// the mpmath tables hold it.
inline double table_ulp_error(double got, double rounded, double remainder_ulp) {
  return std::fabs((got - rounded) / ulp_of(rounded) - remainder_ulp);
}

}  // namespace veltra::simd_transcendental::test
