// Readers of the files under tests/reference/ that the scripts there wrote:
//   Reference  "key v1 v2 ..." lines, one per value;
//   read_csv   a header row of names, then numeric rows (columns kept in file order);
//   CsvTable   a header row of names, then rows of text or numbers read cell by cell (strtod,
//              so "inf", "-inf" and "nan" read too);
//   split_tabs and numbers, for tab-separated lines of text and numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra::testing {

// A file under tests/reference/, open for reading; throws when it is missing.
inline std::ifstream open_reference(const std::string& relative_path) {
  const std::string path = std::string(VELTRA_REFERENCE_DIR) + "/" + relative_path;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open reference file " + path);
  return in;
}

class Reference {
 public:
  explicit Reference(const std::string& relative_path) {
    std::ifstream in = open_reference(relative_path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      std::vector<double>& values = values_[key];
      std::string token;
      while (words >> token) values.push_back(std::stod(token));
    }
  }

  bool has(const std::string& key) const { return values_.count(key) != 0; }
  const std::vector<double>& operator[](const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::runtime_error("missing reference key " + key);
    return it->second;
  }
  double scalar(const std::string& key) const { return (*this)[key].at(0); }

 private:
  std::map<std::string, std::vector<double>> values_;
};

// The columns of a CSV file, in file order.
struct Columns {
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;

  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  const std::vector<double>& at(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return values[i];
    }
    throw std::runtime_error("no column " + name);
  }
};

inline Columns read_csv(const std::string& relative_path) {
  std::ifstream in = open_reference(relative_path);
  Columns c;
  std::string line, cell;
  std::getline(in, line);
  std::istringstream header(line);
  while (std::getline(header, cell, ',')) c.names.push_back(cell);
  c.values.resize(c.names.size());
  while (std::getline(in, line)) {
    std::istringstream row(line);
    for (auto& col : c.values) {
      std::getline(row, cell, ',');
      col.push_back(std::stod(cell));
    }
  }
  return c;
}

// The fields of one line between separators (a trailing empty field is dropped, as getline does).
inline std::vector<std::string> split_on(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, separator)) out.push_back(field);
  return out;
}

// A CSV table kept as text: cells are looked up by row and column name.
class CsvTable {
 public:
  explicit CsvTable(const std::string& relative_path) {
    std::ifstream in = open_reference(relative_path);
    std::string line;
    std::getline(in, line);
    header_ = split(line);
    while (std::getline(in, line)) {
      if (!line.empty()) rows_.push_back(split(line));
    }
  }

  std::size_t size() const { return rows_.size(); }
  const std::vector<std::string>& header() const { return header_; }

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
  static std::vector<std::string> split(const std::string& line) { return split_on(line, ','); }

  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The tab-separated fields of one line.
inline std::vector<std::string> split_tabs(const std::string& line) { return split_on(line, '\t'); }

// Fields from index `from` on, as numbers.
inline std::vector<double> numbers(const std::vector<std::string>& fields, std::size_t from) {
  std::vector<double> out;
  for (std::size_t i = from; i < fields.size(); ++i) out.push_back(std::stod(fields[i]));
  return out;
}

}  // namespace veltra::testing
