#include "inference/row_rank.h"

#include <gtest/gtest.h>

#include <Eigen/QR>

#include <limits>
#include <string>
#include <vector>

#include "common/forced_routes.h"

namespace veltra::inference::row_rank {
namespace {

// Rows that the Gram matrix's factor shows clear are all kept without the Gram-Schmidt; every
// other answer is the Gram-Schmidt's. The cases put the third row at a given remainder from the
// span of the first two (unit rows on 6 columns), on both sides of the tolerance and of the
// shortcut's own threshold, so that a shortcut that kept a row the rule drops shows here; on
// every route of the dense factor that the shortcut takes.
TEST(RowRank, RemainderDecidesOnEitherRoute) {
  struct Case {
    std::string name;
    double remainder;
    std::vector<Eigen::Index> kept;
  };
  const std::vector<Case> cases{
      {"clear", 0.5, {0, 1, 2}},
      {"below the shortcut, above the tolerance", 1e-5, {0, 1, 2}},
      {"just above the tolerance", 3e-7, {0, 1, 2}},
      {"below the tolerance", 1e-9, {0, 1}},
      {"exact combination", 0.0, {0, 1}},
  };
  for (const auto& routes : testing::route_cases()) {
    const testing::ForcedRoutes scope(routes);
    SCOPED_TRACE(routes.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(3, 6);
      rows.row(0) << 1.0, 2.0, 0.0, -1.0, 0.5, 0.0;
      rows.row(1) << 0.0, 1.0, 3.0, 0.0, 0.0, 1.0;
      // A combination of the first two plus `remainder` times a unit vector orthogonal to both.
      Eigen::MatrixXd basis = rows.topRows(2).transpose();
      Eigen::VectorXd e = Eigen::VectorXd::Unit(6, 4);
      const Eigen::VectorXd proj = basis * basis.colPivHouseholderQr().solve(e);
      const Eigen::VectorXd off = (e - proj).normalized();
      const Eigen::VectorXd third = 0.7 * rows.row(0).transpose() - 0.2 * rows.row(1).transpose();
      rows.row(2) = (third.normalized() + c.remainder * off).transpose();
      EXPECT_EQ(independent_rows(rows), c.kept);
    }
  }
}

TEST(RowRank, RowsThatCannotCountAreSkippedOnEitherRoute) {
  // Many clear rows (the shortcut's ground) with a zero row and a NaN row among them, and more
  // rows than columns, where at most k can be kept.
  Eigen::MatrixXd rows = Eigen::MatrixXd::Identity(5, 5) + 0.1 * Eigen::MatrixXd::Ones(5, 5);
  EXPECT_EQ(independent_rows(rows), (std::vector<Eigen::Index>{0, 1, 2, 3, 4}));
  rows.row(1).setZero();
  rows(3, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(independent_rows(rows), (std::vector<Eigen::Index>{0, 2, 4}));
  Eigen::MatrixXd wide_rows(7, 5);
  wide_rows.topRows(5) = Eigen::MatrixXd::Identity(5, 5);
  wide_rows.row(5) = Eigen::VectorXd::Ones(5).transpose();
  wide_rows.row(6) = Eigen::VectorXd::LinSpaced(5, 1.0, 5.0).transpose();
  EXPECT_EQ(independent_rows(wide_rows), (std::vector<Eigen::Index>{0, 1, 2, 3, 4}));
}

TEST(RowRank, BlocksOfManyRowsKeepTheFirstOfEachDependentPair) {
  // 80 rows over 50 columns (more than one block of rows): rows 2j and 2j + 1 repeat each other
  // up to a remainder below the tolerance, so the even rows are the kept ones, 25 of them, then
  // nothing more is independent of them and of nothing else.
  Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(80, 50);
  for (Eigen::Index j = 0; j < 25; ++j) {
    rows(2 * j, 2 * j) = 1.0;
    rows(2 * j, 2 * j + 1) = 0.5;
    rows.row(2 * j + 1) = rows.row(2 * j);
    rows(2 * j + 1, 49) += 1e-10;
  }
  for (Eigen::Index i = 50; i < 80; ++i) rows.row(i) = rows.row(i - 50) * 3.0;
  std::vector<Eigen::Index> even;
  for (Eigen::Index j = 0; j < 25; ++j) even.push_back(2 * j);
  EXPECT_EQ(independent_rows(rows), even);
}

}  // namespace
}  // namespace veltra::inference::row_rank
