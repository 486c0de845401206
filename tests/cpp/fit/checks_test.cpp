#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "fit/checks.h"
#include "spec/model.h"

namespace veltra {
namespace {


TEST(DetectAliased, LaterDependentColumnsAreFlagged) {
  // Columns a, b, a + b, 0, c: the sum and the zero column are aliased.
  std::vector<double> x;
  for (int i = 0; i < 8; ++i) {
    const double a = std::sin(i + 0.3), b = std::cos(2.0 * i), c = i * i;
    x.insert(x.end(), {a, b, a + b, 0.0, c});
  }
  EXPECT_EQ(fit::common::detect_aliased(x, 8, 5),
            (std::vector<bool>{false, false, true, true, false}));
  EXPECT_TRUE(fit::common::detect_aliased({}, 0, 0).empty());
}

TEST(CountNonWhole, CountResponsesByFamily) {
  const std::vector<double> counts = {1, 2.5, 3.0005};
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::poisson(), std::nullopt), 1u);
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::negative_binomial(), std::nullopt),
            1u);
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::gaussian(), std::nullopt), 0u);
  const auto binomial = spec::Family::binomial(spec::BinomialLink::Logit);
  const std::vector<double> half = {0.5};
  EXPECT_EQ(fit::common::count_non_whole(half, binomial, std::nullopt), 1u);
  EXPECT_EQ(fit::common::count_non_whole(half, binomial, std::vector<double>{2.0}), 0u);
}

}  // namespace
}  // namespace veltra
