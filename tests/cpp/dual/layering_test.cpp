// The number types sit below every model: dual/ includes only itself, Eigen and the standard
// library; scalar/ may add dual/ and the vector kernels of simd_transcendental/. The one
// exception is scalar/family_pass.cpp, the body of the interface's pass over a model's rows,
// which is made of the family row formulas; its header stays within the layer, so nothing that
// includes scalar/ sees family/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Layer {
  std::string folder;
  std::vector<std::string> may_include;  // quoted include prefixes
  // A file (name within the folder) and the further prefixes it alone may include.
  std::vector<std::pair<std::string, std::vector<std::string>>> exceptions = {};
};

void expect_layer(const Layer& layer) {
  const std::filesystem::path root =
      std::filesystem::path(VELTRA_REFERENCE_DIR) / ".." / ".." / "src" / layer.folder;
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  // <cmath>, <Eigen/Core>: a standard header (no extension, no folder) or an Eigen module.
  const std::regex standard_or_eigen(R"(<([a-z_]+|Eigen/[A-Za-z]+)>)");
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
      const std::string target = m[1];
      SCOPED_TRACE(entry.path().string() + ": " + line);
      if (target.front() == '<') {
        EXPECT_TRUE(std::regex_match(target, standard_or_eigen));
        continue;
      }
      std::vector<std::string> prefixes = layer.may_include;
      for (const auto& [file, extra] : layer.exceptions) {
        if (entry.path().filename() == file) prefixes.insert(prefixes.end(), extra.begin(), extra.end());
      }
      bool allowed = false;
      for (const std::string& prefix : prefixes) {
        allowed = allowed || target.rfind("\"" + prefix, 0) == 0;
      }
      EXPECT_TRUE(allowed);
    }
  }
  EXPECT_GT(files, 0) << layer.folder;
}

TEST(Layering, DualIncludesOnlyItselfEigenAndTheStandardLibrary) {
  expect_layer({"dual", {"dual/"}});
}

TEST(Layering, ScalarIncludesOnlyTheNumberTypesAndTheVectorKernels) {
  expect_layer({"scalar",
                {"scalar/", "dual/", "simd_transcendental/"},
                {{"family_pass.cpp", {"family/", "fault.h"}}}});
}

}  // namespace
