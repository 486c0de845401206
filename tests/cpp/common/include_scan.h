// Walks the #include lines of a source folder, for the tests that keep the layers apart.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

namespace veltra::testing {

// The top of the source tree (tests/reference/ sits two levels below it).
inline std::filesystem::path source_root() {
  return std::filesystem::path(VELTRA_REFERENCE_DIR) / ".." / "..";
}

// Calls check(file, line, target) for each #include line of the .h and .cpp files under root,
// target being what is included as written ("<cmath>", "\"dual/dual.h\""), under a trace that
// names the file and the line. Returns the number of files read.
inline int scan_includes(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path& file, const std::string& line,
                             const std::string& target)>& check) {
  const std::regex include(R"(^\s*#\s*include\s*(\S+))");
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      SCOPED_TRACE(entry.path().string() + ": " + line);
      check(entry.path(), line, m[1]);
    }
  }
  return files;
}

}  // namespace veltra::testing
