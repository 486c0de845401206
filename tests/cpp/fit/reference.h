// Reads the reference files written by tests/reference/*.py: one "key v1 v2 ..." line per value.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra::testing {

// The constructor reads the whole file up front, so a lookup is only a map search. An unopenable
// file, a missing key or a token that std::stod cannot parse throws.
class Reference {
 public:
  explicit Reference(const std::string& relative_path) {
    const std::string path = std::string(VELTRA_REFERENCE_DIR) + "/" + relative_path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open reference file " + path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      // Indexing creates the entry even when no value follows, so has() is then true and scalar()
      // throws from at(0). A repeated key appends to the earlier values.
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

}  // namespace veltra::testing
