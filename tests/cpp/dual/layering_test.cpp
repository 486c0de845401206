// The number types sit below every model: dual/ includes only itself, Eigen and the standard
// library; scalar/ may add dual/ and the vector kernels of simd_transcendental/. The one
// exception is scalar/family_pass.cpp, the body of the interface's pass over a model's rows,
// which is made of the family row formulas; its header stays within the layer, so nothing that
// includes scalar/ sees family/.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/include_scan.h"

namespace {

struct Layer {
  std::string folder;
  std::vector<std::string> may_include;  // quoted include prefixes
  // A file (name within the folder) and the further prefixes it alone may include.
  std::vector<std::pair<std::string, std::vector<std::string>>> exceptions = {};
};

void expect_layer(const Layer& layer) {
  const std::filesystem::path root = veltra::testing::source_root() / "src" / layer.folder;
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  // <cmath>, <Eigen/Core>: a standard header (no extension, no folder) or an Eigen module.
  const std::regex standard_or_eigen(R"(<([a-z_]+|Eigen/[A-Za-z]+)>)");
  const int files = veltra::testing::scan_includes(
      root, [&](const std::filesystem::path& file, const std::string&, const std::string& target) {
        if (target.front() == '<') {
          EXPECT_TRUE(std::regex_match(target, standard_or_eigen));
          return;
        }
        std::vector<std::string> prefixes = layer.may_include;
        for (const auto& [name, extra] : layer.exceptions) {
          if (file.filename() == name) prefixes.insert(prefixes.end(), extra.begin(), extra.end());
        }
        bool allowed = false;
        for (const std::string& prefix : prefixes) {
          allowed = allowed || target.rfind("\"" + prefix, 0) == 0;
        }
        EXPECT_TRUE(allowed);
      });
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
