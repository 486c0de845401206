// ostrel stands alone: it includes only its own headers and the standard library, never the
// engine (src/), Eigen or Python.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Layering, OstrelIncludesOnlyItselfAndTheStandardLibrary) {
  const std::filesystem::path root = std::filesystem::path(VELTRA_REFERENCE_DIR) / ".." / ".." / "ostrel";
  ASSERT_TRUE(std::filesystem::exists(root));
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#include", 0) != 0) continue;
      SCOPED_TRACE(entry.path().string() + ": " + line);
      const bool quoted = line.find('"') != std::string::npos;
      if (quoted) {
        EXPECT_TRUE(line.find("\"ostrel/") != std::string::npos ||
                    line.find("\"special/") != std::string::npos);
      }
      EXPECT_EQ(line.find("Eigen"), std::string::npos);
      EXPECT_EQ(line.find("Python"), std::string::npos);
    }
  }
  EXPECT_GT(files, 10);
}

}  // namespace
