#include "linalg/dense_llt.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <limits>
#include <random>
#include <string>

namespace veltra::linalg {
namespace {

// Sizes around the panel width and the 8 x 4 register block, with a leading dimension larger
// than n: the factor equals Eigen's to rounding and the entries above the diagonal and beyond
// row n stay untouched.
// Both routes (the fused one where the processor has it).
TEST(DenseLlt, MatchesEigenFactor) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z;
  for (auto route : {DenseLlt::Route::Plain, DenseLlt::Route::Fused})
  for (std::size_t n : {1u, 3u, 8u, 13u, 64u, 65u, 129u, 300u}) {
    SCOPED_TRACE(std::to_string(n) + (route == DenseLlt::Route::Plain ? " plain" : " fused"));
    const auto ni = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd b(ni, ni + 5);
    for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = z(rng);
    const Eigen::MatrixXd a = b * b.transpose() / static_cast<double>(n) + Eigen::MatrixXd::Identity(ni, ni);
    Eigen::MatrixXd store = Eigen::MatrixXd::Constant(ni + 3, ni, 7.0);
    store.topRows(ni).triangularView<Eigen::Lower>() = a;
    DenseLlt llt;
    llt.reserve(n);
    ASSERT_TRUE(llt.factor(store.data(), n, n + 3, route));
    const Eigen::MatrixXd want = a.llt().matrixL();
    const Eigen::MatrixXd got = store.topRows(ni).triangularView<Eigen::Lower>();
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-12);
    for (Eigen::Index j = 1; j < ni; ++j) EXPECT_EQ(store(0, j), 7.0);
    EXPECT_EQ(store(ni, 0), 7.0);
  }
}

TEST(DenseLlt, NonPositivePivotFails) {
  for (std::size_t n : {5u, 150u}) {
    const auto ni = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(ni, ni);
    a(ni - 1, ni - 1) = -1.0;
    for (auto route : {DenseLlt::Route::Plain, DenseLlt::Route::Fused}) {
      DenseLlt llt;
      a = Eigen::MatrixXd::Identity(ni, ni);
      a(ni - 1, ni - 1) = -1.0;
      EXPECT_FALSE(llt.factor(a.data(), n, n, route));
      a = Eigen::MatrixXd::Identity(ni, ni);
      a(2, 2) = std::numeric_limits<double>::quiet_NaN();
      EXPECT_FALSE(llt.factor(a.data(), n, n, route));
    }
  }
  DenseLlt empty;
  EXPECT_TRUE(empty.factor(nullptr, 0, 0));
}

}  // namespace
}  // namespace veltra::linalg
