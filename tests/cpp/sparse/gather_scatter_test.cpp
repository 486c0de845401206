// The scattered-update kernels: the 8-lane routes against the scalar loops, bit for bit, at every
// length around the lane count (full groups and masked tails). Then their bounds checks
// (sanitizer build only): an index outside
// the destination range the caller names stops the process before the gather or scatter runs,
// on the scalar loop and, where the processor has it, on the 8-lane route, whether the bad
// index sits in a full group of eight or in the masked tail. Elsewhere the checks are compiled
// away and the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sparse/gather_scatter.h"

namespace veltra::sparse {
namespace {

TEST(GatherScatter, WideRoutesMatchTheScalarLoopsBitForBit) {
  if (!gather_scatter_available()) GTEST_SKIP() << "no 8-lane route on this processor";
  std::mt19937_64 rng(5117);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr std::size_t kLen = 64;
  for (std::uint32_t count = 0; count <= 19; ++count) {
    SCOPED_TRACE("entries " + std::to_string(count));
    // Distinct indices in [lo, kLen), from an offset into the index array.
    const std::uint32_t from = 3, lo = 5;
    std::vector<std::uint32_t> pool(kLen - lo);
    std::iota(pool.begin(), pool.end(), lo);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<std::uint32_t> order(from + count + 2, 0);
    std::copy_n(pool.begin(), count, order.begin() + from);
    std::vector<double> w(order.size());
    for (double& v : w) v = normal(rng);
    std::vector<double> base(kLen);
    for (double& v : base) v = normal(rng);
    std::vector<double> scalar = base, wide = base;
    scatter_products(scalar.data(), lo, kLen, order, w, 0.37, from, from + count, false);
    scatter_products(wide.data(), lo, kLen, order, w, 0.37, from, from + count, true);
    EXPECT_EQ(scalar, wide);

    std::vector<std::int32_t> idx(count);
    for (std::uint32_t k = 0; k < count; ++k) idx[k] = static_cast<std::int32_t>(pool[k]);
    std::vector<double> src_s(count), src_w;
    for (double& v : src_s) v = normal(rng);
    src_w = src_s;
    scalar = base;
    wide = base;
    add_and_clear(scalar.data(), lo, kLen, idx.data(), src_s.data(), count, false);
    add_and_clear(wide.data(), lo, kLen, idx.data(), src_w.data(), count, true);
    EXPECT_EQ(scalar, wide);
    EXPECT_EQ(src_s, std::vector<double>(count, 0.0));
    EXPECT_EQ(src_w, std::vector<double>(count, 0.0));
  }
}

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
