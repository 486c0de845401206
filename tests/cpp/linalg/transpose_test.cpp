// The transposition against Eigen's, exactly, on shapes on both sides of the 4 x 4 blocks and on
// every dense route (the 4-lane blocks and the element-by-element loop).
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/forced_routes.h"
#include "linalg/transpose.h"

namespace veltra::linalg {
namespace {

TEST(Transpose, EqualsEigensOnEveryShapeAndRoute) {
  const std::vector<std::pair<Eigen::Index, Eigen::Index>> shapes = {
      {1, 1}, {3, 5}, {4, 4}, {7, 9}, {8, 12}, {256, 54}, {255, 21}, {2, 33}};
  for (const auto& routes : veltra::testing::route_cases()) {
    if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
    veltra::testing::ForcedRoutes forced(routes);
    for (const auto& [rows, cols] : shapes) {
      SCOPED_TRACE(::testing::Message() << routes.name << ", " << rows << " x " << cols);
      // Leading dimensions past the shape: entries outside it are neither read into b nor
      // written.
      const Eigen::MatrixXd a = Eigen::MatrixXd::Random(rows + 3, cols);
      Eigen::MatrixXd b = Eigen::MatrixXd::Constant(cols + 2, rows, -7.0);
      transpose(a.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                static_cast<std::size_t>(a.rows()), b.data(), static_cast<std::size_t>(b.rows()));
      EXPECT_EQ(b.topRows(cols), a.topRows(rows).transpose());
      EXPECT_TRUE((b.bottomRows(2).array() == -7.0).all());
    }
  }
}

}  // namespace
}  // namespace veltra::linalg
