/*
 * Checks the split R = D U of a design's QR factor, with U unit upper triangular and D a positive
 * column scale, computed from the Gram matrix X'X rather than from X. A DesignQr is created as the
 * identity of a fixed width p, and set_from_gram then either stores a factorisation or refuses and
 * leaves the identity. After that, solve_row, map_beta and map_factor change caller-owned rows,
 * coefficients and covariance factors in place. Expected values come from Eigen or from applying U
 * back to the result.
 */
#include "lmm/kernel/design_qr.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/QR>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fault.h"

namespace veltra::lmm::kernel {
namespace {

using linalg::mut_view_of;
using linalg::view_of;

Eigen::MatrixXd random_design(int n, int p, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  Eigen::MatrixXd x(n, p);
  for (int i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    // Each column after the intercept has a mean near or above 3j and carries half of its left
    // neighbour, so the columns are correlated and U gets off-diagonal entries worth checking.
    for (int j = 1; j < p; ++j) x(i, j) = 3.0 * j + z(rng) + 0.5 * x(i, j - 1);
  }
  return x;
}

TEST(DesignQr, FactorsTheGramAndOrthogonalisesTheColumns) {
  const int n = 50, p = 4;
  Eigen::MatrixXd x = random_design(n, p, 11);
  Eigen::MatrixXd g = x.transpose() * x;
  // Garbage in the strict upper triangle must not matter.
  g.triangularView<Eigen::StrictlyUpper>().setConstant(std::numeric_limits<double>::quiet_NaN());
  DesignQr qr = DesignQr::identity(p);
  ASSERT_TRUE(qr.set_from_gram(view_of(g)));
  EXPECT_FALSE(qr.is_identity);
  Eigen::MatrixXd u = qr.unit_r.triangularView<Eigen::Upper>();
  for (int i = 0; i < p; ++i) EXPECT_EQ(u(i, i), 1.0);
  // R = D U agrees with a Householder QR of X (signs fixed to positive diagonals).
  Eigen::MatrixXd rq = x.householderQr().matrixQR().topRows(p).triangularView<Eigen::Upper>();
  // Householder QR may return negative diagonals. Negating a whole row of R leaves R'R unchanged,
  // so this picks the one factor with a positive diagonal, which is what D U is.
  for (int i = 0; i < p; ++i)
    if (rq(i, i) < 0) rq.row(i) *= -1.0;
  Eigen::MatrixXd r = qr.col_scale.asDiagonal() * u;
  EXPECT_LT((r - rq).norm(), 1e-10 * rq.norm());
  // Kernel-basis rows are orthogonal with squared norms D^2.
  Eigen::MatrixXd xt = x;
  // solve_row replaces a row x by x U^-1. Done for all rows this turns X = Q D U into Q D, whose
  // Gram matrix is D^2.
  for (int i = 0; i < n; ++i) {
    Eigen::RowVectorXd row = xt.row(i);
    qr.solve_row(std::span<double>(row.data(), p));
    xt.row(i) = row;
  }
  Eigen::MatrixXd gt = xt.transpose() * xt;
  Eigen::MatrixXd d2 = qr.col_scale.array().square().matrix().asDiagonal();
  EXPECT_LT((gt - d2).norm(), 1e-9 * d2.norm());
}

TEST(DesignQr, MappingsInvertEachOther) {
  const int p = 5;
  Eigen::MatrixXd x = random_design(40, p, 5);
  Eigen::MatrixXd g = x.transpose() * x;
  DesignQr qr = DesignQr::identity(p);
  ASSERT_TRUE(qr.set_from_gram(view_of(g)));
  Eigen::MatrixXd u = qr.unit_r.triangularView<Eigen::Upper>();

  Eigen::RowVectorXd row(p + 2);
  row << 1.5, -2.0, 0.25, 3.0, 7.0, 111.0, 222.0;
  Eigen::RowVectorXd orig = row;
  // The span holds p + 2 entries, but the solve may change the first p alone; the trailing 111 and
  // 222 must come through bit for bit.
  qr.solve_row(std::span<double>(row.data(), row.size()));
  Eigen::RowVectorXd back = row.head(p) * u;
  EXPECT_LT((back - orig.head(p)).norm(), 1e-12 * orig.norm());
  EXPECT_EQ(row(p), 111.0);
  EXPECT_EQ(row(p + 1), 222.0);

  Eigen::VectorXd b(p);
  b << 0.5, 1.0, -1.0, 2.0, 0.125;
  Eigen::VectorXd ub = u * b;
  // map_beta solves U b = input in place, so feeding it U b has to give b back.
  qr.map_beta(std::span<double>(ub.data(), p));
  EXPECT_LT((ub - b).norm(), 1e-12 * b.norm());

  // map_factor: L L' (kernel basis) becomes U' L L' U, still lower triangular; a padding row and
  // column outside the block, and the upper triangle, stay untouched.
  Eigen::MatrixXd l = Eigen::MatrixXd::Constant(p + 1, p + 1, 9.0);
  std::mt19937_64 rng(2);
  std::normal_distribution<double> z;
  for (int j = 0; j < p; ++j)
    for (int i = j; i < p; ++i) l(i, j) = (i == j ? 2.0 : 0.0) + 0.3 * z(rng);
  Eigen::MatrixXd lk = l.topLeftCorner(p, p).triangularView<Eigen::Lower>();
  Eigen::MatrixXd want = u.transpose() * lk * lk.transpose() * u;
  qr.map_factor(mut_view_of(l));
  Eigen::MatrixXd lm = l.topLeftCorner(p, p).triangularView<Eigen::Lower>();
  EXPECT_LT((lm * lm.transpose() - want).norm(), 1e-12 * want.norm());
  for (int j = 0; j <= p; ++j) {
    EXPECT_EQ(l(p, j), 9.0);
    EXPECT_EQ(l(j, p), 9.0);
    for (int i = 0; i < j && j < p; ++i) EXPECT_EQ(l(i, j), 9.0);
  }
}

TEST(DesignQr, DiagonalGramGivesUnitU) {
  Eigen::MatrixXd g = Eigen::Vector3d(4.0, 9.0, 0.25).asDiagonal();
  DesignQr qr = DesignQr::identity(3);
  ASSERT_TRUE(qr.set_from_gram(view_of(g)));
  EXPECT_FALSE(qr.is_identity);
  EXPECT_EQ(qr.unit_r, Eigen::MatrixXd::Identity(3, 3));
  EXPECT_EQ(qr.col_scale, Eigen::Vector3d(2.0, 3.0, 0.5));
  double row[3] = {1.0, 2.0, 3.0};
  qr.solve_row(row);
  EXPECT_EQ(row[1], 2.0);
  EXPECT_EQ(row[2], 3.0);
}

TEST(DesignQr, RefusedGramsReturnToTheIdentity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Two unit-variance columns with squared correlation rho2: remaining fraction 1 - rho2.
  auto corr_gram = [](double rho2) {
    // The second pivot is 1 - rho2: 0.0005 is refused and 0.002 accepted, so the two cases bracket
    // the limit. The 0.0 above the diagonal is harmless because the lower triangle is the one
    // read.
    Eigen::MatrixXd g(2, 2);
    g << 1.0, 0.0, std::sqrt(rho2), 1.0;
    return g;
  };
  struct Case {
    const char* name;
    Eigen::MatrixXd g;
    bool ok;
  };
  Eigen::MatrixXd zero_col(2, 2);
  zero_col << 1.0, 0.0, 0.0, 0.0;
  Eigen::MatrixXd nan_low(3, 3);
  nan_low << 1, 0, 0, nan, 1, 0, 0, 0, 1;
  Eigen::MatrixXd inf_diag(2, 2);
  inf_diag << inf, 0, 0, 1;
  std::vector<Case> cases = {{"rho2 0.9995", corr_gram(0.9995), false},
                             {"rho2 0.998", corr_gram(0.998), true},
                             {"zero column", zero_col, false},
                             {"NaN below diagonal", nan_low, false},
                             {"infinite diagonal", inf_diag, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = static_cast<std::size_t>(c.g.rows());
    DesignQr qr = DesignQr::identity(p);
    // Start from a factored state so that a refusal must undo it.
    Eigen::MatrixXd good = Eigen::MatrixXd::Identity(p, p) * 4.0;
    // This entry gives U(0, 1) = 1/4 and D(0) = 2, so both unit_r and col_scale differ from the
    // identity before the tested call.
    good(1, 0) = 1.0;
    ASSERT_TRUE(qr.set_from_gram(view_of(good)));
    EXPECT_EQ(qr.set_from_gram(view_of(c.g)), c.ok);
    EXPECT_EQ(qr.is_identity, !c.ok);
    if (!c.ok) {
      EXPECT_EQ(qr.unit_r, Eigen::MatrixXd::Identity(p, p));
      EXPECT_EQ(qr.col_scale, Eigen::VectorXd::Ones(p));
    }
  }
}

TEST(DesignQr, EmptyAndShortInputs) {
  // Width zero counts as a successful factorisation, not as a refusal, and empty spans are long
  // enough for it.
  DesignQr qr0 = DesignQr::identity(0);
  Eigen::MatrixXd g0(0, 0);
  EXPECT_TRUE(qr0.set_from_gram(view_of(g0)));
  EXPECT_FALSE(qr0.is_identity);
  qr0.solve_row({});
  qr0.map_beta({});

  DesignQr qr = DesignQr::identity(3);
  EXPECT_EQ(qr.r_work.size(), 9u);
  EXPECT_EQ(qr.tile.size(), 192u);
  double two[2] = {1, 2};
  // A span shorter than p, or a matrix smaller than p x p, raises a Fault, unlike a bad Gram
  // matrix of the right size, which is reported by a false return.
  EXPECT_THROW(qr.solve_row(two), Fault);
  EXPECT_THROW(qr.map_beta(two), Fault);
  Eigen::MatrixXd small = Eigen::MatrixXd::Identity(2, 2);
  EXPECT_THROW(qr.set_from_gram(view_of(small)), Fault);
  EXPECT_THROW(qr.map_factor(mut_view_of(small)), Fault);
}

}  // namespace
}  // namespace veltra::lmm::kernel
