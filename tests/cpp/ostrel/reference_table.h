// The golden CSV tables of tests/reference/ostrel/ (written by ostrel_reference.py).
#pragma once

#include <cmath>
#include <string>

#include "common/reference.h"

namespace ostrel_test {

// A table of tests/reference/ostrel/, named by its file name.
class Table : public veltra::testing::CsvTable {
 public:
  explicit Table(const std::string& name) : CsvTable("ostrel/" + name) {}
};

// |got - want| <= rel |want|, with equal infinities and NaNs accepted.
inline bool close_rel(double got, double want, double rel) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= rel * std::fabs(want);
}

}  // namespace ostrel_test
