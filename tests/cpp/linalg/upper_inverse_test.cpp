// The triangular inverse by halves and the inverse Gram matrix read off it, on every vector route
// of the trailing update: sizes on both sides of the direct block, columns of very different
// scales (R'R would square their condition; R^-1 itself is used), and the empty matrix.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <optional>
#include <random>

#include "linalg/dense_llt.h"
#include "linalg/upper_inverse.h"

namespace veltra::linalg {
namespace {

Eigen::MatrixXd triangle(Eigen::Index k, double spread, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd a(2 * k + 3, k);
  for (Eigen::Index j = 0; j < k; ++j) {
    const double scale = std::pow(spread, static_cast<double>(j % 7) / 6.0);
    for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, j) = normal(rng) * scale;
  }
  return Eigen::HouseholderQR<Eigen::MatrixXd>(a).matrixQR().topRows(k).triangularView<Eigen::Upper>();
}

TEST(UpperInverse, InverseAndGramInverseOnEveryRoute) {
  struct Case {
    Eigen::Index k;
    double spread;
  };
  for (const Case c : {Case{1, 1.0}, Case{31, 1.0}, Case{33, 1e6}, Case{200, 1.0}, Case{257, 1e8}}) {
    const Eigen::MatrixXd r = triangle(c.k, c.spread, static_cast<unsigned>(c.k));
    Eigen::MatrixXd r_inv = r;
    upper_inverse(r_inv);
    EXPECT_EQ(r_inv.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0);
    // Column by column, R R^-1 = I to the rounding of R's condition.
    const Eigen::MatrixXd id = r * r_inv;
    EXPECT_LE((id - Eigen::MatrixXd::Identity(c.k, c.k)).cwiseAbs().maxCoeff(), 1e-12 * c.spread)
        << c.k;
    const Eigen::MatrixXd want = r_inv * r_inv.transpose();
    for (const DenseLlt::Route route : {DenseLlt::Route::Plain, DenseLlt::Route::Fused, DenseLlt::Route::Wide}) {
      if (!DenseLlt::available(route)) continue;
      DenseLlt::force_route(route);
      const Eigen::MatrixXd g = gram_inverse_of_triangle(r);
      DenseLlt::force_route(std::nullopt);
      EXPECT_EQ((g - g.transpose()).cwiseAbs().maxCoeff(), 0.0);
      EXPECT_LE((g - want).cwiseAbs().maxCoeff(), 1e-13 * want.cwiseAbs().maxCoeff())
          << c.k << " route " << static_cast<int>(route);
    }
  }
  EXPECT_EQ(gram_inverse_of_triangle(Eigen::MatrixXd(0, 0)).size(), 0);
}

}  // namespace
}  // namespace veltra::linalg
