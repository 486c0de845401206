// Reads the committed reference outputs of tests/reference/: one item per line,
// "name rows cols v1 v2 ...", the values row after row.
#pragma once

#include <Eigen/Core>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace veltra::testing {

inline std::map<std::string, Eigen::MatrixXd> read_reference(const std::string& file) {
  std::map<std::string, Eigen::MatrixXd> items;
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    if (!(fields >> name >> rows >> cols)) continue;
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i) {
      for (Eigen::Index j = 0; j < cols; ++j) {
        std::string v;
        fields >> v;
        m(i, j) = std::stod(v);
      }
    }
    items.emplace(name, std::move(m));
  }
  return items;
}

}  // namespace veltra::testing
