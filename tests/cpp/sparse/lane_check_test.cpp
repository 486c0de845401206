// The bounds checks of the scattered-update kernels (sanitizer build only): an index outside
// the destination range the caller names stops the process before the gather or scatter runs,
// on the scalar loop and, where the processor has it, on the 8-lane route, whether the bad
// index sits in a full group of eight or in the masked tail. Elsewhere the checks are compiled
// away and the test is skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sparse/gather_scatter.h"

namespace veltra::sparse {
namespace {

#if defined(VELTRA_CHECK_LANES)
std::vector<bool> routes() {
  std::vector<bool> out{false};
  if (gather_scatter_available()) out.push_back(true);
  return out;
}
#endif

TEST(LaneCheckDeathTest, IndexOutsideTheDestinationStopsTheKernel) {
#if !defined(VELTRA_CHECK_LANES)
  GTEST_SKIP() << "the lane checks are compiled into the sanitizer build only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<double> col(16, 0.0);
  const std::vector<double> w(11, 1.0);
  for (const bool wide : routes()) {
    SCOPED_TRACE(wide ? "8-lane" : "scalar");
    // The bad index in the first group of eight, then in the masked tail of the second.
    for (const std::size_t bad : {std::size_t{3}, std::size_t{9}}) {
      SCOPED_TRACE("bad entry " + std::to_string(bad));
      std::vector<std::uint32_t> order{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11};
      order[bad] = 16;  // one past the end of col
      EXPECT_DEATH(scatter_products(col.data(), 0, col.size(), order, w, 2.0, 0, 11, wide),
                   "veltra lane check failed");
      // Below the range's start: an entry above the diagonal of the column being formed.
      order[bad] = 1;
      EXPECT_DEATH(scatter_products(col.data(), 2, col.size(), order, w, 2.0, 2, 11, wide),
                   "veltra lane check failed");
    }
    std::vector<double> src(10, 1.0);
    std::vector<std::int32_t> idx{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    idx[5] = -1;
    EXPECT_DEATH(add_and_clear(col.data(), 0, col.size(), idx.data(), src.data(), idx.size(), wide),
                 "veltra lane check failed");
    idx[5] = 5;
    idx[9] = 16;
    EXPECT_DEATH(add_and_clear(col.data(), 0, col.size(), idx.data(), src.data(), idx.size(), wide),
                 "veltra lane check failed");
    // Within range the same calls run through.
    idx[9] = 9;
    col.assign(col.size(), 0.0);
    add_and_clear(col.data(), 0, col.size(), idx.data(), src.data(), idx.size(), wide);
    EXPECT_EQ(col[9], 1.0);
    EXPECT_EQ(src[9], 0.0);
  }
#endif
}

}  // namespace
}  // namespace veltra::sparse
