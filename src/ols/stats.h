// Least-squares sufficient statistics and the pivot ratio of a Cholesky factor.
//
// `OlsSuffStats::add_rows` accumulates X'X (lower triangle only), X'y, sum y^2, sum y and the row
// count over a block of rows, in tiles of 256 rows copied into a contiguous panel so that the
// cross-product runs as one rank-t update per tile: of the dense kernels (linalg::DenseLlt, on
// the vector routes where the processor has them) from a copy of the tile row by row when the
// caller gives room for one, else of Eigen's. `min_pivot_ratio` measures how close a
// Cholesky factor L of a Gram matrix is to singular: for row i, L(i,i)^2 / sum_j<=i L(i,j)^2 is
// the share of column i's squared norm that the earlier columns do not explain.
//
// `givens_basis` builds the change of basis of the fixed-effect columns from the design rows
// themselves (an R factor by Givens rotations), for designs whose normal equations are too close
// to singular to factor the Gram matrix directly.
//
// Memory: the statistics are a view over buffers owned by the caller's workspace; nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "lmm/kernel/design_qr.h"

namespace veltra::ols {

inline constexpr std::size_t kTileRows = 256;

struct OlsSuffStats {
  linalg::MutMatView xtx;    // p x p, lower triangle maintained
  std::span<double> xty;     // p
  double& yty;
  double& y_sum;
  std::size_t& rows;
  std::span<double> x_panel;  // at least kTileRows * p, column by column
  std::span<double> y_panel;  // at least kTileRows
  // The dense kernels with their packing room (the caller's, reserved for p rows, so that the
  // rows' sums allocate nothing); null takes a kernel of its own.
  linalg::DenseLlt* kernel = nullptr;
  // At least kTileRows * p: the tile row by row, for the dense kernels' rank update of X'X;
  // empty leaves X'X to Eigen's.
  std::span<double> x_rows = {};

  // Adds the m = x.rows rows of x (first p columns, any strides) and y[0..m).
  void add_rows(linalg::MatView x, std::span<const double> y);
};

// (column, ratio) of the smallest pivot ratio over the first k rows of the lower factor l; a row
// whose squared length is not a positive finite number, or whose pivot is not finite, stops the
// scan with ratio 0. k = 0 gives (0, +inf).
std::pair<std::uint32_t, double> min_pivot_ratio(linalg::MatView l, std::size_t k);

// Triangularizes the rows of x (m x p, any strides) by Givens rotations in tiles of 64 rows into
// qr.r_work (R upper triangular, row-major). When every diagonal entry of R is a positive normal
// number, qr takes U = D^-1 R and D = diag(R) and stops being the identity (returns true);
// otherwise qr stays the identity (returns false).
bool givens_basis(lmm::kernel::DesignQr& qr, linalg::MatView x);

// Rotates the rows of x (m x q, any strides) into r, the upper-triangular q x q factor of
// x'x (row-major, zeroed first), taking the rows in the order given (each index below m);
// `row` holds one row (q entries). Orthogonal rotations keep each row's share at its own scale:
// rows whose weights lie 1e30 apart, which the cross-product x'x rounds away, keep their part.
void givens_triangle(std::span<double> r, std::span<double> row, linalg::MatView x,
                     std::span<const std::uint32_t> order);

}  // namespace veltra::ols
