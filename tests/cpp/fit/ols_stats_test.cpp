#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "fit/ls_road.h"
#include "ols/stats.h"
#include "standardize/standardize.h"

namespace veltra {
namespace {

struct Stats {
  // `dense`: room for the tile row by row, so that X'X comes from the dense kernels.
  explicit Stats(std::size_t p, bool dense = false)
      : xtx(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p))),
        xty(p, 0.0), x_panel(ols::kTileRows * p), y_panel(ols::kTileRows),
        x_rows(dense ? ols::kTileRows * p : 0) {}
  ols::OlsSuffStats view() {
    return {linalg::mut_view_of(xtx), xty, yty, y_sum, rows, x_panel, y_panel, nullptr, x_rows};
  }
  Eigen::MatrixXd xtx;
  std::vector<double> xty;
  double yty = 0.0;
  double y_sum = 0.0;
  std::size_t rows = 0;
  std::vector<double> x_panel, y_panel, x_rows;
};

Eigen::MatrixXd seeded(Eigen::Index n, Eigen::Index p) {
  Eigen::MatrixXd x(n, p);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < p; ++j) x(i, j) = std::sin(0.37 * static_cast<double>(i * (j + 1)) + j);
  }
  return x;
}

class OlsSuffStatsKernels : public ::testing::TestWithParam<bool> {};

// Eigen's rank update, and the dense kernels' (with a prior X'X that the negation around them
// must bring back, the upper triangle untouched).
TEST_P(OlsSuffStatsKernels, TilesEqualRowByRowAndHalves) {
  const bool dense = GetParam();
  const Eigen::MatrixXd x = seeded(600, 3);
  std::vector<double> y(600);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::cos(0.1 * static_cast<double>(i));

  Stats whole(3, dense), by_row(3, dense), halves(3, dense);
  whole.view().add_rows(linalg::view_of(x), y);
  for (Eigen::Index i = 0; i < 600; ++i) {
    by_row.view().add_rows(linalg::view_of(x.middleRows(i, 1)), std::span<const double>(&y[i], 1));
  }
  halves.view().add_rows(linalg::view_of(x.topRows(300)), y);
  halves.view().add_rows(linalg::view_of(x.bottomRows(300)),
                         std::span<const double>(y.data() + 300, 300));

  const Eigen::MatrixXd g = x.transpose() * x;
  for (const Stats* s : {&whole, &by_row, &halves}) {
    EXPECT_EQ(s->rows, 600u);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(s->xtx(i, j), g(i, j), 1e-11);
      EXPECT_EQ(s->xtx(0, 2), 0.0);  // the strict upper triangle is never touched
      EXPECT_NEAR(s->xty[static_cast<std::size_t>(i)], whole.xty[static_cast<std::size_t>(i)],
                  1e-11);
    }
    EXPECT_NEAR(s->yty, whole.yty, 1e-11);
    EXPECT_NEAR(s->y_sum, whole.y_sum, 1e-11);
  }
  Stats none(3, dense);
  none.view().add_rows(linalg::view_of(x.topRows(0)), y);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.yty, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, OlsSuffStatsKernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Dense") : std::string("Eigen");
                         });

TEST(MinPivotRatio, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(3, 3);
  EXPECT_EQ(ols::min_pivot_ratio(linalg::view_of(identity), 3), std::make_pair(0u, 1.0));
  EXPECT_EQ(ols::min_pivot_ratio(linalg::view_of(identity), 0), std::make_pair(0u, inf));

  Eigen::MatrixXd l(3, 3);
  l << 2, 0, 0, 1, 1, 0, 3, 4, 0;  // row 2 has a zero pivot
  EXPECT_EQ(ols::min_pivot_ratio(linalg::view_of(l), 3), std::make_pair(2u, 0.0));
  EXPECT_EQ(ols::min_pivot_ratio(linalg::view_of(l), 2), std::make_pair(1u, 0.5));

  Eigen::MatrixXd zero_row(3, 3);
  zero_row << 1, 0, 0, 0, 0, 0, 5, 5, 5;  // row 1 all zero: stops there
  EXPECT_EQ(ols::min_pivot_ratio(linalg::view_of(zero_row), 3), std::make_pair(1u, 0.0));
}

TEST(GivensBasis, FactorsTheCrossProduct) {
  const Eigen::MatrixXd x = seeded(150, 4);
  auto qr = lmm::kernel::DesignQr::identity(4);
  ASSERT_TRUE(ols::givens_basis(qr, linalg::view_of(x)));
  EXPECT_FALSE(qr.is_identity);
  Eigen::MatrixXd u = qr.unit_r.triangularView<Eigen::UnitUpper>();
  const Eigen::MatrixXd d2 = qr.col_scale.array().square().matrix().asDiagonal();
  const Eigen::MatrixXd g = x.transpose() * x;
  EXPECT_LT((u.transpose() * d2 * u - g).norm(), 1e-11 * g.norm());

  Eigen::MatrixXd zero_col = x;
  zero_col.col(2).setZero();
  EXPECT_FALSE(ols::givens_basis(qr, linalg::view_of(zero_col)));
  EXPECT_TRUE(qr.is_identity);
}

TEST(FitOls, NearlyCollinearColumnsSolveThroughTheRebuiltBasis) {
  // Column 2 keeps about 1e-5 of its squared norm after column 1: the Gram's pivot test fails.
  const Eigen::Index n = 80;
  Eigen::MatrixXd x = seeded(n, 3);
  x.col(0).setOnes();
  x.col(2) = x.col(1) + 3e-3 * seeded(n, 4).col(3);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    y[static_cast<std::size_t>(i)] = 1.0 + x(i, 1) - 2.0 * x(i, 2) + 0.01 * std::cos(7.0 * i);
  }
  fit::ols::OlsScratch scratch(static_cast<std::size_t>(n), 3, 3, false);
  const auto scaling = standardize::ColumnScaling::identity_for(3);
  const std::vector<std::uint32_t> targets = {0, 1, 2};
  const auto pay = fit::ols::fit_ols(scratch, x, y, static_cast<std::size_t>(n), 3, nullptr, nullptr,
                                     targets, scaling);
  ASSERT_TRUE(pay.solved);
  EXPECT_FALSE(scratch.qr.is_identity);  // the rows were triangularized

  const Eigen::Map<const Eigen::VectorXd> yv(y.data(), n);
  const Eigen::VectorXd want = x.colPivHouseholderQr().solve(yv);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(pay.beta_std[j], want(j), 1e-9 * std::abs(want(j)));
  // The factor belongs to the standardized basis: L L' = X'X.
  Eigen::MatrixXd l(3, 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) l(i, j) = pay.chol(i, j);
  }
  const Eigen::MatrixXd g = x.transpose() * x;
  EXPECT_LT((l * l.transpose() - g).norm(), 1e-10 * g.norm());
  EXPECT_LT(pay.min_pivot, 1e-3);
}

TEST(FitOls, TargetOutOfRangeAndTooFewRows) {
  const Eigen::MatrixXd x = seeded(10, 2);
  std::vector<double> y(10, 1.0);
  const auto scaling = standardize::ColumnScaling::identity_for(2);
  fit::ols::OlsScratch scratch(10, 2, 2, false);
  const std::vector<std::uint32_t> targets = {1, 5};
  auto pay = fit::ols::fit_ols(scratch, x, y, 10, 2, nullptr, nullptr, targets, scaling);
  ASSERT_TRUE(pay.solved);
  EXPECT_TRUE(std::isfinite(pay.coef_var[0]));
  EXPECT_TRUE(std::isnan(pay.coef_var[1]));

  pay = fit::ols::fit_ols(scratch, x, y, 2, 2, nullptr, nullptr, targets, scaling);
  EXPECT_FALSE(pay.solved);
  EXPECT_TRUE(std::isnan(pay.beta_std[0]));
  EXPECT_TRUE(std::isnan(pay.sigma2));
  EXPECT_EQ(pay.min_pivot_col, 0u);

  fit::ols::OlsScratch empty(10, 0, 1, false);
  pay = fit::ols::fit_ols(empty, x, y, 10, 0, nullptr, nullptr, {}, standardize::ColumnScaling::identity_for(0));
  EXPECT_FALSE(pay.solved);
}

TEST(FitOls, HeavyRowKeepsTheOtherRowsShare) {
  // Row 5 at weight 1e60 against weights of 1: the fit goes through that row and fits the rest
  // under that constraint. The residuals of the heavy row would be rounding at the size of the
  // other rows' whole sum; the solve measures the sum itself.
  const Eigen::Index n = 30;
  Eigen::MatrixXd x = seeded(n, 3);
  x.col(0).setOnes();
  std::vector<double> y(static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n), 1.0);
  for (Eigen::Index i = 0; i < n; ++i) {
    y[static_cast<std::size_t>(i)] = 0.5 + x(i, 1) - 0.3 * x(i, 2) + 0.2 * std::cos(5.0 * i);
  }
  w[5] = 1e60;
  const auto scaling = standardize::ColumnScaling::identity_for(3);
  fit::ols::OlsScratch scratch(static_cast<std::size_t>(n), 3, 3, true);
  const std::vector<std::uint32_t> targets = {0, 1, 2};
  const auto pay = fit::ols::fit_ols(scratch, x, y, static_cast<std::size_t>(n), 3, &w, nullptr,
                                     targets, scaling);
  ASSERT_TRUE(pay.solved);

  // The limit: b = b0 + N c with x_5 b = y_5, c the least-squares fit of the other rows.
  const Eigen::RowVectorXd xh = x.row(5);
  const Eigen::VectorXd b0 = xh.transpose() * (y[5] / xh.squaredNorm());
  const Eigen::MatrixXd full = Eigen::MatrixXd::Identity(3, 3) - xh.transpose() * xh / xh.squaredNorm();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(full, Eigen::ComputeFullU);
  const Eigen::MatrixXd nsp = svd.matrixU().leftCols(2);
  Eigen::MatrixXd a(n - 1, 2);
  Eigen::VectorXd r(n - 1);
  for (Eigen::Index i = 0, k = 0; i < n; ++i) {
    if (i == 5) continue;
    a.row(k) = x.row(i) * nsp;
    r(k) = y[static_cast<std::size_t>(i)] - x.row(i).dot(b0);
    ++k;
  }
  const Eigen::VectorXd c = a.colPivHouseholderQr().solve(r);
  const Eigen::VectorXd want = b0 + nsp * c;
  const double rss = (r - a * c).squaredNorm();
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(pay.beta_std[j], want(j), 1e-9 * std::abs(want(j)));
  // rss and sigma2 at the weights over the power of four near the heavy row's 1e60.
  EXPECT_NEAR(pay.rss * pay.weight_scale, rss, 1e-9 * rss);
  EXPECT_NEAR(pay.sigma2 * pay.weight_scale, rss / (n - 3), 1e-9 * rss);
}

}  // namespace
}  // namespace veltra
