// ostrel stands alone: it includes only its own headers and the standard library, never the
// engine (src/), Eigen or Python.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/include_scan.h"

namespace {

TEST(Layering, OstrelIncludesOnlyItselfAndTheStandardLibrary) {
  const std::filesystem::path root = veltra::testing::source_root() / "ostrel";
  ASSERT_TRUE(std::filesystem::exists(root));
  const int files =
      veltra::testing::scan_includes(root, [](const std::filesystem::path&, const std::string& line,
                                      const std::string&) {
        const bool quoted = line.find('"') != std::string::npos;
        if (quoted) {
          EXPECT_TRUE(line.find("\"ostrel/") != std::string::npos ||
                      line.find("\"special/") != std::string::npos);
        }
        EXPECT_EQ(line.find("Eigen"), std::string::npos);
        EXPECT_EQ(line.find("Python"), std::string::npos);
      });
  EXPECT_GT(files, 10);
}

}  // namespace
