/*
 * Checks the copying of a run of rows from a matrix view into a row-major tile buffer, for both
 * storage orders. Callers step through the matrix by TILE_ROWS and pass the number of rows left
 * for the last tile. The buffer is not cleared between calls, so only the first rows * p values
 * are current.
 */
#include "lmm/kernel/tiles.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <vector>

#include "fault.h"

namespace veltra::lmm::kernel {
namespace {

TEST(LoadTile, ColumnAndRowMajorSourcesFillIdenticalTiles) {
  const int n = 130, p = 3;
  Eigen::MatrixXd cm(n, p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) cm(i, j) = i * 10.0 + j + 0.1;
  Eigen::Matrix<double, -1, -1, Eigen::RowMajor> rm = cm;
  std::vector<double> a(TILE_ROWS * p, -1.0), b(TILE_ROWS * p, -1.0);
  std::size_t tiles = 0;
  for (std::size_t start = 0; start < n; start += TILE_ROWS, ++tiles) {
    // 130 rows split into 64 + 64 + 2.
    const std::size_t rows = std::min<std::size_t>(TILE_ROWS, n - start);
    load_tile(linalg::view_of(cm), start, rows, a);
    load_tile(linalg::view_of(rm), start, rows, b);
    EXPECT_EQ(a, b);
    for (std::size_t i = 0; i < rows; ++i)
      for (int j = 0; j < p; ++j) EXPECT_EQ(a[i * p + j], cm(start + i, j));
  }
  EXPECT_EQ(tiles, 3u);
  // The third tile held 2 rows: the rest of the buffer keeps the second tile's values.
  EXPECT_EQ(a[2 * p], cm(64 + 2, 0));
}

TEST(LoadTile, BoundsAndEmptyCalls) {
  Eigen::MatrixXd x = Eigen::MatrixXd::Ones(10, 2);
  Eigen::Matrix<double, -1, -1, Eigen::RowMajor> xr = x;
  std::vector<double> t(TILE_ROWS * 2, 5.0);
  load_tile(linalg::view_of(x), 3, 0, t);
  EXPECT_EQ(t[0], 5.0);
  load_tile(linalg::view_of(x), 8, 2, t);  // start + rows = n is fine
  EXPECT_EQ(t[0], 1.0);
  // 9 + 2 = 11 runs past the 10 rows, and either storage order has to fault.
  EXPECT_THROW(load_tile(linalg::view_of(x), 9, 2, t), Fault);
  EXPECT_THROW(load_tile(linalg::view_of(xr), 9, 2, t), Fault);
  Eigen::MatrixXd none(10, 0);
  load_tile(linalg::view_of(none), 0, 10, t);
  // A short buffer: positions beyond its end are not written.
  std::vector<double> shortbuf(3, 0.0);
  // Four rows of two values would need 8 slots, but only 3 exist.
  load_tile(linalg::view_of(x), 0, 4, shortbuf);
  EXPECT_EQ(shortbuf, std::vector<double>(3, 1.0));
}

}  // namespace
}  // namespace veltra::lmm::kernel
