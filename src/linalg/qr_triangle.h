// veltra::linalg::qr_triangle: the upper-triangular factor R of a QR of some columns of a tall
// row-major matrix, folded tile by tile of rows into a k x k triangle: k^2 memory plus a tile,
// and no X'X, whose rounding squares the condition number. R'R equals the columns' X'X, so R
// carries every norm, inner product and least-squares remainder of the columns, each accurate to
// the rounding of the columns themselves.
//
// This file's driver (linalg/qr_triangle.cpp) runs the passes over the rows and the columns'
// scaling; the gathering and folding of a tile are linalg/fold/ (fold/fold.h lists the stages).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace veltra::linalg {

struct QrTriangle {
  // k x k, upper triangular, of the scaled columns: R'R = (X_c S)'(X_c S).
  Eigen::MatrixXd r;
  // S: each column's power of two that brings its largest magnitude into [0.5, 1) (exact), so
  // that no square of a huge entry overflows and none of a tiny one underflows; 1 for a column
  // of zeros or one that is not finite.
  std::vector<double> scale;
  // The columns of the matrix that r is of, in its order.
  std::vector<std::size_t> columns;
  // Filled only where r was cut from the triangle of more columns, walked left to right, whose
  // dependent columns were left out (`fit::common::find_aliased`): those columns, ascending,
  // their powers of two and norms ||x_j s_j||, and for each its entries Q'(x_j s_j) over the rows
  // of the columns of r before it (0 below), so that x_j s_j = Q left_out_r(:, i) up to what
  // those columns leave of it. Whoever reads the coordinates of a left-out column in the span of
  // the kept ones then needs one triangular solve, not another pass over the rows.
  std::vector<std::size_t> left_out;
  std::vector<double> left_out_scale;
  std::vector<double> left_out_norm;
  Eigen::MatrixXd left_out_r;  // columns.size() x left_out.size()
};

// R of the columns `columns` (in that order) of the n x stride row-major matrix x, each row i
// multiplied by row_factor[i] when row factors are given (n of them): the R of the weighted rows
// without a weighted copy of them, equal bit for bit to the R of such a copy.
QrTriangle qr_triangle(std::span<const double> x, std::size_t n, std::size_t stride,
                       std::span<const std::size_t> columns,
                       std::span<const double> row_factor = {});

}  // namespace veltra::linalg
