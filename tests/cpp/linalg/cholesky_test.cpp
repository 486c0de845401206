/*
 * Tests the dense Cholesky routines: the in-place block_chol, the SeqLlt object that owns its
 * factor, and the chol_lower and syrk_lower_sub pair on raw column-major spans. A matrix that is
 * not positive definite is reported through the return value, while a wrong shape throws Fault.
 * Marker values above the diagonal show which entries each routine reads or writes.
 */
#include "linalg/cholesky.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fault.h"

namespace veltra::linalg {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BlockChol, ZeroSizeTouchesNothing) {
  std::vector<double> empty;
  EXPECT_TRUE(block_chol(std::span<double>(empty), 0));
}

// A pivot passes if it is positive and finite, with no tolerance: even the smallest subnormal is
// factored. A rejected pivot stays in place. EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign
// of zero is not checked.
TEST(BlockChol, OneByOnePivots) {
  struct Case {
    double a;
    bool ok;
    double after;
  } cases[] = {{4.0, true, 2.0},   {0.0, false, 0.0},  {-0.0, false, -0.0},
               {-1.0, false, -1.0}, {kInf, false, kInf}, {4.9e-324, true, std::sqrt(4.9e-324)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    double b[1] = {c.a};
    EXPECT_EQ(block_chol(std::span<double>(b), 1), c.ok);
    EXPECT_EQ(b[0], c.after);
  }
  // Kept out of the table because NaN never compares equal to itself.
  double nan[1] = {kNaN};
  EXPECT_FALSE(block_chol(std::span<double>(nan), 1));
  EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(BlockChol, ReadsOnlyTheLowerTriangleOfTheRowMajorBlock) {
  // [[4, .], [2, 5]]: position 1 (row 0, column 1) is outside the triangle and must survive.
  double b[4] = {4.0, 99.0, 2.0, 5.0};
  ASSERT_TRUE(block_chol(std::span<double>(b), 2));
  // By hand: sqrt(4) = 2, then 2 / 2 = 1, then sqrt(5 - 1 * 1) = 2.
  EXPECT_EQ(b[0], 2.0);
  EXPECT_EQ(b[1], 99.0);
  EXPECT_EQ(b[2], 1.0);
  EXPECT_EQ(b[3], 2.0);
}

TEST(BlockChol, FailingSecondPivotLeavesEarlierColumnsFactored) {
  double b[4] = {4.0, -7.0, 2.0, 1.0};
  EXPECT_FALSE(block_chol(std::span<double>(b), 2));
  EXPECT_EQ(b[0], 2.0);
  EXPECT_EQ(b[2], 1.0);
  // The reduced pivot is 1 - 1 * 1 = 0, which fails; the entry keeps its input value 1 and not the
  // reduced 0.
  EXPECT_EQ(b[3], 1.0);
  EXPECT_EQ(b[1], -7.0);
}

TEST(BlockChol, BothReadingsOfTheFactorReproduceTheBlock) {
  // The convention of the header: row-major lower L and column-major upper R = L' are one
  // memory; L L' = A and R' R = A.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    // With three more columns than rows, g g' is positive definite in practice, so the
    // factorisation should succeed at every k.
    Eigen::MatrixXd g(k, k + 3);
    for (int i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
    Eigen::MatrixXd a = g * g.transpose();
    std::vector<double> buf(k * k, -123.0);
    // Only the lower triangle is filled; the -123 left above it must still be there after the
    // factorisation.
    for (int r = 0; r < k; ++r)
      for (int c = 0; c <= r; ++c) buf[r * k + c] = a(r, c);
    ASSERT_TRUE(block_chol(std::span<double>(buf), k));
    Eigen::Map<Eigen::Matrix<double, -1, -1, Eigen::RowMajor>> lrm(buf.data(), k, k);
    Eigen::Map<Eigen::MatrixXd> rcm(buf.data(), k, k);
    Eigen::MatrixXd l = lrm.triangularView<Eigen::Lower>();
    Eigen::MatrixXd r = rcm.triangularView<Eigen::Upper>();
    EXPECT_LT((l * l.transpose() - a).norm(), 1e-12 * a.norm());
    EXPECT_LT((r.transpose() * r - a).norm(), 1e-12 * a.norm());
    for (int r0 = 0; r0 < k; ++r0) {
      EXPECT_GT(lrm(r0, r0), 0.0);
      for (int c = r0 + 1; c < k; ++c) EXPECT_EQ(lrm(r0, c), -123.0);
    }
  }
}

// A 2 x 2 block needs four entries. Three are a caller's error, so this throws where a bad pivot
// would return false.
TEST(BlockChol, ShortSliceIsAFault) {
  double b[3] = {1, 0, 1};
  EXPECT_THROW(block_chol(std::span<double>(b), 2), Fault);
}

TEST(SeqLlt, SmallCasesAndStrides) {
  Eigen::MatrixXd nine(1, 1);
  nine << 9.0;
  auto f = SeqLlt::make(view_of(nine));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)(0, 0), 3.0);
  Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(1, 1);
  EXPECT_FALSE(SeqLlt::make(view_of(zero)).has_value());
  Eigen::MatrixXd nan(2, 2);
  // The NaN sits at row 1, column 0, inside the triangle that is read.
  nan << 4, 0, kNaN, 4;
  EXPECT_FALSE(SeqLlt::make(view_of(nan)).has_value());
  Eigen::MatrixXd rect(2, 3);
  rect.setZero();
  EXPECT_THROW(SeqLlt::make(view_of(rect)), Fault);

  // A row-major copy with garbage above the diagonal gives the same factor.
  Eigen::MatrixXd a(3, 3);
  a << 4, 0, 0, 2, 5, 0, -2, 1, 6;
  Eigen::Matrix<double, 3, 3, Eigen::RowMajor> rm = a;
  rm(0, 2) = kNaN;
  auto f1 = SeqLlt::make(view_of(a));
  auto f2 = SeqLlt::make(view_of(rm));
  ASSERT_TRUE(f1 && f2);
  // Exact equality: neither the storage order nor the NaN above the diagonal may reach the factor,
  // whose rows are (2), (1, 2) and (-1, 1, 2).
  EXPECT_EQ(f1->factor(), f2->factor());
  // The input has zeros above its diagonal, so the lower triangle is mirrored to get the symmetric
  // matrix that L L' stands for.
  Eigen::MatrixXd full = a.selfadjointView<Eigen::Lower>();
  EXPECT_LT((f1->factor() * f1->factor().transpose() - full).norm(), 1e-14);
  EXPECT_EQ(f1->factor()(0, 2), 0.0);
}

TEST(SeqLlt, LargeIdentity) {
  Eigen::MatrixXd id = Eigen::MatrixXd::Identity(300, 300);
  auto f = SeqLlt::make(view_of(id));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->factor(), id);
}

TEST(DenseOps, CholLowerAndSyrkLowerSub) {
  // Row counts on both sides of the small-matrix path.
  for (const std::size_t n : {1u, 5u, 16u, 17u, 40u}) {
    SCOPED_TRACE(n);
    const std::size_t b = 7;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> z;
    Eigen::MatrixXd bm(n, b);
    for (int i = 0; i < bm.size(); ++i) bm.data()[i] = z(rng);
    // Built so that subtracting B B' leaves 10 I, a known answer for the update and a positive
    // definite input for the factorisation after it.
    Eigen::MatrixXd s = 10.0 * Eigen::MatrixXd::Identity(n, n) + bm * bm.transpose();
    Eigen::MatrixXd upper_marker = s;
    upper_marker.triangularView<Eigen::StrictlyUpper>().setConstant(42.0);
    // syrk: S - B B' on the lower triangle, upper untouched.
    syrk_lower_sub(std::span<const double>(bm.data(), n * b), n, b,
                   std::span<double>(upper_marker.data(), n * n));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        if (i < j)
          EXPECT_EQ(upper_marker(i, j), 42.0);
        else
          EXPECT_NEAR(upper_marker(i, j), i == j ? 10.0 : 0.0, 1e-12);
      }
    // chol_lower reads the lower triangle only and writes zeros above the diagonal.
    std::vector<double> dst(n * n, 7.0);
    ASSERT_TRUE(chol_lower(std::span<const double>(upper_marker.data(), n * n), n, dst));
    Eigen::Map<Eigen::MatrixXd> l(dst.data(), n, n);
    EXPECT_LT((l * l.transpose() - 10.0 * Eigen::MatrixXd::Identity(n, n)).norm(), 1e-11);
    // A 1 x 1 factor has no entry (0, 1) to look at.
    if (n > 1) {
      EXPECT_EQ(l(0, 1), 0.0);
    }
    // The first pivot is -1, so failure is expected at every size, on both paths.
    Eigen::MatrixXd bad = -Eigen::MatrixXd::Identity(n, n);
    EXPECT_FALSE(chol_lower(std::span<const double>(bad.data(), n * n), n, dst));
  }
}

}  // namespace
}  // namespace veltra::linalg
