#include "lmm/family.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <limits>
#include <vector>

#include "linalg/cholesky.h"
#include "lmm_fixture.h"

namespace veltra::lmm {
namespace {

using testing::Data;
using testing::Shape;

// One family (primary slope, two nested slots, a crossed grouping) assembled from the
// statistics against M = I + Lf' Zf'W Zf Lf and B = [c Zc'W Zf; [X y]'W Zf] Lf formed from rows.
TEST(FamilyBlocks, MatchExplicitProductsAndTolerateStaleLowerTriangles) {
  const Shape shape{4, {1}, {{1, 2}, {0, 3}}};
  Data d = testing::simulate(shape, 3, {9, 7, 0, 8}, 14, true);
  auto lay = testing::layout_of(shape, static_cast<std::size_t>(d.x.rows()));
  auto stats = kernel::LmmSuffStats::with_groupings(3, lay);
  stats.reset();
  stats.add_rows_multi(linalg::view_of(d.x), d.y, d.primary, d.extra, std::span<const double>(d.weights));
  const double tp = 0.0, tn = 0.6;
  // T = Lambda_p' for Lambda_p = [[1.1, 0], [-0.4, 0.7]].
  const std::vector<double> t = {1.1, 0.0, -0.4, 0.7};
  const std::vector<double> cs = {0.9, 0.9, 0.9};
  const std::size_t q = 2, np = 2, dd = 4, m = 4, n_c = 3, s = n_c + m;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t g : {0u, 2u}) {
    SCOPED_TRACE(g);
    std::vector<double> fam(dd * dd, nan), gram(q * q), b(s * dd, nan);
    assemble_fam_a(fam, gram, t, stats, g, tp, tn, dd, true);
    assemble_fam_b(b, cs, t, stats, g, tp, tn, s, n_c, true);
    // Explicit products over the rows of group g.
    Eigen::MatrixXd lf = Eigen::MatrixXd::Zero(dd, dd);
    lf(0, 0) = 1.1;
    lf(1, 0) = -0.4;
    lf(1, 1) = 0.7;
    lf(2, 2) = lf(3, 3) = tn;
    Eigen::MatrixXd ztz = Eigen::MatrixXd::Zero(dd, dd), cross = Eigen::MatrixXd::Zero(s, dd);
    for (Eigen::Index i = 0; i < d.x.rows(); ++i) {
      if (d.primary[i] != g) continue;
      Eigen::Vector4d zf(1.0, d.x(i, 1), 0.0, 0.0);
      zf(2 + d.extra[0][i] - g * np) = 1.0;
      Eigen::VectorXd other = Eigen::VectorXd::Zero(s);
      other(d.extra[1][i]) = 0.9;
      other.tail(m) << d.x(i, 0), d.x(i, 1), d.x(i, 2), d.y[i];
      ztz += d.weights[i] * zf * zf.transpose();
      cross += d.weights[i] * other * zf.transpose();
    }
    Eigen::MatrixXd want_m = Eigen::MatrixXd::Identity(dd, dd) + lf.transpose() * ztz * lf;
    Eigen::MatrixXd want_b = cross * lf;
    Eigen::Map<Eigen::MatrixXd> got_m(fam.data(), dd, dd), got_b(b.data(), s, dd);
    for (std::size_t c = 0; c < dd; ++c)
      for (std::size_t r = 0; r <= c; ++r) EXPECT_NEAR(got_m(r, c), want_m(r, c), 1e-12) << r << "," << c;
    EXPECT_LT((got_b - want_b).norm(), 1e-12 * std::max(1.0, want_b.norm()));
    if (g == 2) {
      EXPECT_EQ(Eigen::MatrixXd(got_m.triangularView<Eigen::Upper>()),
                Eigen::MatrixXd(Eigen::MatrixXd::Identity(dd, dd).triangularView<Eigen::Upper>()));
      EXPECT_EQ(got_b.norm(), 0.0);
    }
    // The NaNs left below the diagonal are never read: factor and solve, C C' = B M^-1 B'.
    ASSERT_TRUE(linalg::block_chol(std::span<double>(fam), dd));
    fam_forward_solve(b, s, dd, fam);
    Eigen::MatrixXd cc = got_b * got_b.transpose();
    Eigen::MatrixXd want_cc = want_b * want_m.llt().solve(want_b.transpose());
    EXPECT_LT((cc - want_cc).norm(), 1e-11 * std::max(1.0, want_cc.norm()));
  }
}

TEST(FamilyBlocks, ForwardSolveDegenerateShapes) {
  std::vector<double> b = {1.0, 2.0};
  const std::vector<double> r = {2.0};
  fam_forward_solve(b, 0, 1, r);
  fam_forward_solve(b, 2, 0, r);
  EXPECT_EQ(b, (std::vector<double>{1.0, 2.0}));
  fam_forward_solve(b, 2, 1, r);
  EXPECT_EQ(b, (std::vector<double>{0.5, 1.0}));
}

}  // namespace
}  // namespace veltra::lmm
