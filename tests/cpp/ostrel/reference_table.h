// Reads the golden CSV tables of tests/reference/ostrel/ (written by ostrel_reference.py).
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_test {

class Table {
 public:
  explicit Table(const std::string& name) {
    const std::string path = std::string(VELTRA_REFERENCE_DIR) + "/ostrel/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    std::getline(in, line);
    header_ = split(line);
    while (std::getline(in, line)) {
      if (!line.empty()) rows_.push_back(split(line));
    }
  }

  std::size_t size() const { return rows_.size(); }

  // strtod reads "inf", "-inf" and "nan"; values below the subnormal range read as 0.
  double num(std::size_t row, const std::string& column) const {
    return std::strtod(text(row, column).c_str(), nullptr);
  }

  const std::string& text(std::size_t row, const std::string& column) const {
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (header_[i] == column) return rows_.at(row).at(i);
    }
    throw std::runtime_error("no column " + column);
  }

  // The row whose first column equals key (for name/value tables).
  const std::string& lookup(const std::string& key) const {
    for (const auto& r : rows_) {
      if (r.at(0) == key) return r.at(1);
    }
    throw std::runtime_error("no row " + key);
  }

 private:
  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) out.push_back(cell);
    return out;
  }

  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// |got - want| <= rel |want|, with equal infinities and NaNs accepted.
inline bool close_rel(double got, double want, double rel) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= rel * std::fabs(want);
}

}  // namespace ostrel_test
