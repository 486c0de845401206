#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>

#include "fit/ls_road.h"
#include "linalg/qr_triangle.h"
#include "ols/stats.h"
#include "standardize/standardize.h"

namespace veltra {
namespace {

struct Stats {
  explicit Stats(std::size_t p)
      : xtx(Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p))),
        xty(p, 0.0), x_panel(ols::kTileRows * p), y_panel(ols::kTileRows) {}
  ols::OlsSuffStats view() {
    return {linalg::mut_view_of(xtx), xty, yty, y_sum, rows, x_panel, y_panel};
  }
  Eigen::MatrixXd xtx;
  std::vector<double> xty;
  double yty = 0.0;
  double y_sum = 0.0;
  std::size_t rows = 0;
  std::vector<double> x_panel, y_panel;
};

Eigen::MatrixXd seeded(Eigen::Index n, Eigen::Index p) {
  Eigen::MatrixXd x(n, p);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < p; ++j) x(i, j) = std::sin(0.37 * static_cast<double>(i * (j + 1)) + j);
  }
  return x;
}

TEST(OlsSuffStats, TilesEqualRowByRowAndHalves) {
  const Eigen::MatrixXd x = seeded(600, 3);
  std::vector<double> y(600);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::cos(0.1 * static_cast<double>(i));

  Stats whole(3), by_row(3), halves(3);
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
  Stats none(3);
  none.view().add_rows(linalg::view_of(x.topRows(0)), y);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.yty, 0.0);
}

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

TEST(FitOls, CrossProductFromTheDesignTriangle) {
  // X'X of the standardized columns read off the triangle of the caller's columns against the
  // rows' sums: the same fit to rounding, for centred covariates far from their origin and in
  // other units, a 0/1 column, and a nearly collinear pair that takes the change of basis. With
  // every column 0/1 the rows' sums (exact counts) are kept, and a triangle of other columns is
  // not read: those fits are the rows' own bit for bit.
  struct Case {
    const char* what;
    std::size_t p;
    bool read;  // the triangle is read
  };
  const std::vector<Case> cases = {{"covariates", 5, true},
                                   {"nearly collinear", 4, true},
                                   {"0/1 columns", 3, false}};
  const std::size_t n = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t p = c.p;
    std::vector<double> x(n * p), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      double* row = x.data() + i * p;
      const double a = std::sin(0.37 * static_cast<double>(i) + 0.5);
      const double b = std::cos(0.11 * static_cast<double>(i * i) + 1.0);
      row[0] = 1.0;
      if (p == 5) {
        row[1] = 1e4 + a;
        row[2] = 1e-6 * b;
        row[3] = i % 3 == 0 ? 1.0 : 0.0;
        row[4] = a * b;
      } else if (p == 4) {
        row[1] = a;
        row[2] = a + 2e-3 * b;
        row[3] = b;
      } else {
        row[1] = i % 3 == 0 ? 1.0 : 0.0;
        row[2] = i % 5 < 2 ? 1.0 : 0.0;
      }
      y[i] = 0.5 + a - b + 0.1 * std::sin(3.1 * static_cast<double>(i));
    }
    standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(p);
    Eigen::MatrixXd design(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    standardize::standardize(scaling, x, n, p, nullptr, design);
    std::vector<std::size_t> all(p);
    for (std::size_t j = 0; j < p; ++j) all[j] = j;
    const linalg::QrTriangle triangle = linalg::qr_triangle(x, n, p, all);
    const linalg::QrTriangle other = linalg::qr_triangle(x, n, p, {all.data(), p - 1});
    std::vector<std::uint32_t> targets(p);
    for (std::size_t j = 0; j < p; ++j) targets[j] = static_cast<std::uint32_t>(j);
    fit::ols::OlsScratch rows_scratch(n, p, p, false), read_scratch(n, p, p, false),
        other_scratch(n, p, p, false);
    const auto rows = fit::ols::fit_ols(rows_scratch, design, y, n, p, nullptr, nullptr, targets,
                                        scaling);
    const auto read = fit::ols::fit_ols(read_scratch, design, y, n, p, nullptr, nullptr, targets,
                                        scaling, &triangle);
    const auto unread = fit::ols::fit_ols(other_scratch, design, y, n, p, nullptr, nullptr,
                                          targets, scaling, &other);
    ASSERT_TRUE(rows.solved && read.solved && unread.solved);
    for (std::size_t j = 0; j < p; ++j) {
      EXPECT_EQ(unread.beta_std[j], rows.beta_std[j]);
      EXPECT_EQ(unread.coef_var[j], rows.coef_var[j]);
      if (!c.read) {
        EXPECT_EQ(read.beta_std[j], rows.beta_std[j]);
        EXPECT_EQ(read.coef_var[j], rows.coef_var[j]);
        continue;
      }
      EXPECT_NEAR(read.beta_std[j], rows.beta_std[j], 1e-9 * std::abs(rows.beta_std[j]) + 1e-12);
      EXPECT_NEAR(read.coef_var[j], rows.coef_var[j], 1e-8 * rows.coef_var[j]);
    }
    EXPECT_NEAR(read.sigma2, rows.sigma2, 1e-12 * rows.sigma2);
    EXPECT_EQ(unread.sigma2, rows.sigma2);
  }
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

}  // namespace
}  // namespace veltra
