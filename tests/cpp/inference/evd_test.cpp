/*
 * Exercises the symmetric eigen-solver and the pseudo-inverse on small matrices whose answers are
 * known. Diagonal inputs give eigenvalues that can be read off, which pins the sign and cutoff
 * counts, while random Gram matrices have a known rank and are judged by identities such as A P A
 * = A. Results are tested for a value before they are dereferenced, and refused input is told
 * apart by its error code. The closing test passes padded row-major storage to both functions.
 */
#include "inference/evd.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "linalg/view.h"

namespace veltra::inference::evd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// B B' with B of size n x rank is positive semi-definite, and its rank is min(n, rank) for
// Gaussian draws. The seed makes runs repeatable, but standard libraries may turn the same
// generator into different normals, so tests should rely on properties and not on particular
// entries.
Eigen::MatrixXd random_psd(int n, int rank, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z;
  Eigen::MatrixXd b(n, rank);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < rank; ++j) b(i, j) = z(gen);
  }
  return b * b.transpose();
}

// The cut is relative to the largest eigenvalue, and the three counts add up to n. In "mixed" it
// is 4e-8: 4 and 1 are inverted to 0.25 and 1, while -1 lies below -4e-8, counts as negative and
// contributes 0.
TEST(PsdPseudoInverse, CutsAndCountsBySign) {
  struct Case {
    const char* name;
    std::vector<double> diag;
    std::vector<double> pinv_diag;
    std::size_t rank, n_zero, n_negative;
    double max_eigenvalue;
  } cases[] = {
      {"empty", {}, {}, 0, 0, 0, 0.0},
      {"identity", {1.0, 1.0}, {1.0, 1.0}, 2, 0, 0, 1.0},
      // 1e-9 is not above the cut 1e-8 x 1.
      {"tiny positive", {1.0, 1e-9}, {1.0, 0.0}, 1, 1, 0, 1.0},
      // -1e-9 is not below minus the cut: zero, not negative.
      {"tiny negative", {1.0, -1e-9}, {1.0, 0.0}, 1, 1, 0, 1.0},
      // Largest eigenvalue 0: nothing is inverted.
      {"no positive", {-2.0, 0.0}, {0.0, 0.0}, 0, 1, 1, 0.0},
      {"mixed", {4.0, 1.0, -1.0}, {0.25, 1.0, 0.0}, 2, 0, 1, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<Eigen::Index>(c.diag.size());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) a(i, i) = c.diag[static_cast<std::size_t>(i)];
    auto r = psd_pseudo_inverse(linalg::view_of(a));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rank, c.rank);
    EXPECT_EQ(r->n_zero, c.n_zero);
    EXPECT_EQ(r->n_negative, c.n_negative);
    EXPECT_EQ(r->max_eigenvalue, c.max_eigenvalue);
    ASSERT_EQ(r->pinv.rows(), n);
    ASSERT_EQ(r->pinv.cols(), n);
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) expected(i, i) = c.pinv_diag[static_cast<std::size_t>(i)];
    // The norm runs over the full matrix, so a stray off-diagonal entry fails too.
    EXPECT_LE((r->pinv - expected).norm(), 1e-15) << r->pinv;
  }
}

TEST(PsdPseudoInverse, MoorePenroseConditionsOnRankDeficientMatrix) {
  const Eigen::MatrixXd a = random_psd(6, 3, 11);
  auto r = psd_pseudo_inverse(linalg::view_of(a));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rank, 3u);
  // Only the sum is pinned, which leaves open how the three null directions split between the
  // counts.
  EXPECT_EQ(r->n_zero + r->n_negative, 3u);
  const Eigen::MatrixXd& p = r->pinv;
  const double scale = a.norm();
  // Round-off of an O(scale) eigen-decomposition, well above 1e-15 and far below any real fault.
  EXPECT_LT((a * p * a - a).norm(), 1e-12 * scale);
  EXPECT_LT((p * a * p - p).norm(), 1e-12 * p.norm());
  EXPECT_LT((p - p.transpose()).norm(), 1e-14 * p.norm());
  // A P is a projector of rank 3 with norm sqrt(3), so an absolute bound will do. Symmetry of P A
  // needs no check of its own: it follows once A, P and A P are symmetric.
  EXPECT_LT((a * p - (a * p).transpose()).norm(), 1e-12);
}

TEST(PsdPseudoInverse, FullRankIsTheInverse) {
  // Eight columns for five rows give full rank.
  const Eigen::MatrixXd a = random_psd(5, 8, 3);
  auto r = psd_pseudo_inverse(linalg::view_of(a));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rank, 5u);
  EXPECT_LT((r->pinv * a - Eigen::MatrixXd::Identity(5, 5)).norm(), 1e-12);
}

TEST(Evd, RefusesNonSquareAndNonFinite) {
  const Eigen::MatrixXd wide = Eigen::MatrixXd::Ones(2, 3);
  EXPECT_EQ(sym_eigen(linalg::view_of(wide), true).error(), EvdError::NotSquare);
  EXPECT_EQ(psd_pseudo_inverse(linalg::view_of(wide)).error(), EvdError::NotSquare);
  for (double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    // In the strict upper triangle, which the decomposition never reads.
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(3, 3);
    // The finiteness check has to cover the whole matrix; otherwise this input would pass as the
    // identity.
    a(0, 2) = bad;
    EXPECT_EQ(sym_eigen(linalg::view_of(a), false).error(), EvdError::NotFinite);
    EXPECT_EQ(psd_pseudo_inverse(linalg::view_of(a)).error(), EvdError::NotFinite);
  }
}

// Empty input succeeds, and whether vectors are present depends on the flag, not on the size.
TEST(SymEigen, EmptyMatrix) {
  const Eigen::MatrixXd a(0, 0);
  auto with = sym_eigen(linalg::view_of(a), true);
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(with->values.empty());
  ASSERT_TRUE(with->vectors.has_value());
  EXPECT_EQ(with->vectors->size(), 0);
  auto without = sym_eigen(linalg::view_of(a), false);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->vectors.has_value());
}

TEST(SymEigen, AscendingOrthonormalEigenpairs) {
  // The shift lowers each eigenvalue by 3, so small ones can turn negative and the order is tested
  // on signed values.
  const Eigen::MatrixXd a = random_psd(6, 6, 5) - 3.0 * Eigen::MatrixXd::Identity(6, 6);
  auto r = sym_eigen(linalg::view_of(a), true);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->values.size(), 6u);
  for (std::size_t i = 1; i < r->values.size(); ++i) EXPECT_LE(r->values[i - 1], r->values[i]);
  const Eigen::MatrixXd& v = *r->vectors;
  // Maps the result's own buffer without copying, so r must outlive l.
  const Eigen::Map<const Eigen::VectorXd> l(r->values.data(), 6);
  EXPECT_LT((v.transpose() * v - Eigen::MatrixXd::Identity(6, 6)).norm(), 1e-13);
  EXPECT_LT((a * v - v * l.asDiagonal()).norm(), 1e-12 * a.norm());
  // The last column belongs to the largest eigenvalue.
  EXPECT_NEAR((a * v.col(5)).dot(v.col(5)), r->values[5], 1e-12 * a.norm());

  auto values_only = sym_eigen(linalg::view_of(a), false);
  ASSERT_TRUE(values_only.has_value());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(values_only->values[i], r->values[i], 1e-12);
}

TEST(SymEigen, ReadsTheLowerTriangleOfAStridedView) {
  // Row-major storage with a padded leading dimension, and a strict upper triangle that does not
  // match the lower one: the result must be that of the symmetric lower triangle.
  const Eigen::MatrixXd sym = random_psd(4, 4, 9);
  const std::size_t ld = 6;
  std::vector<double> storage(4 * ld, -99.0);
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Entry (i, j) sits at 6i + j, and the last two slots of each row keep -99. Entry (1, 2)
      // holds 21, so reading the wrong triangle or stride changes the eigenvalues.
      storage[i * ld + j] = j <= i ? sym(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j))
                                   : 7.0 * static_cast<double>(i + j);
    }
  }
  const auto view = linalg::MatView::row_major(storage.data(), 4, 4, ld);
  auto strided = sym_eigen(view, false);
  auto plain = sym_eigen(linalg::view_of(sym), false);
  ASSERT_TRUE(strided.has_value());
  ASSERT_TRUE(plain.has_value());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(strided->values[i], plain->values[i], 1e-12);
  auto pinv = psd_pseudo_inverse(view);
  ASSERT_TRUE(pinv.has_value());
  EXPECT_LT((pinv->pinv * sym - Eigen::MatrixXd::Identity(4, 4)).norm(), 1e-10);
}

}  // namespace
}  // namespace veltra::inference::evd
