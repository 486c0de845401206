// The least-squares triangle of rows whose weights lie far apart.
//
// `spread_triangle` reduces the rows f_i [x_i r_i] (design row, response, row factor f_i; f_i =
// sqrt(w_i), or 1 when the rows come weighted already) to the upper-triangular q x q factor T
// (q = p + 1) of the augmented matrix [X r]: T'T = [X r]'[X r]. Its first p columns hold R with
// R'R = X'X, its last column R b (b the least-squares coefficients) and, in its last diagonal
// entry, the root of the residual sum of squares. Reference: Golub & Van Loan, Matrix
// Computations (4th ed.), 5.1.8 (Givens rotations) and 5.3.3 (QR of a least-squares problem),
// with the rows taken in order of decreasing weight as Bjorck, Numerical Methods for Least
// Squares Problems (1996), 4.4.2, advises for widely different row weights.
//
// Why: the cross-product X'WX of rows whose weights lie 1e30 apart rounds the light rows away,
// and with them every direction the heavy rows leave open. Orthogonal rotations keep each row's
// share at its own scale. The rows go in bands of weights within 2^26 of the band's heaviest,
// heaviest band first. A band of many rows whose cross-product is well conditioned enters as the
// Cholesky factor of its own cross-product (one pass over its rows, like the normal equations),
// its coefficients and its residual sum of squares: the rows of the triangle of that band alone.
// Other bands enter row by row.
//
// Rounding of heavy rows: a heavy row that lies in the directions of heavier rows before it
// leaves, after its rotations, remainders of rounding (2^-52 of the row) in the directions it
// does not reach. Rotated in, such a remainder would stand for that direction at the heavy
// row's scale and carry the row's residual (its weight times a response misfit) into the
// coefficients of the lighter rows: at a weight ratio of 1e17 that is an error of order 1. A
// remainder within 2^-40 of the largest term that entered it, met where the triangle has no
// pivot of that size either, is taken as the zero it stands for, as soon as a rotation leaves
// it: carried along to its own column, it would first enter the triangle's rows above, off the
// diagonal, and tie the heavy rows' directions to the light ones there.
//
// Assumes: x has at least the rows of r, and p = x.cols columns; weights non-negative (a zero or
// non-finite weight leaves its row out). Scratch: the caller's `SpreadScratch`, sized once per
// fit; nothing here allocates after `SpreadScratch::size_for`.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linalg/view.h"

namespace veltra::ols {

struct SpreadScratch {
  std::vector<std::uint32_t> order;  // n: the rows, heaviest band first
  std::vector<std::uint32_t> count;  // one per binary exponent of a double, and one more
  Eigen::MatrixXd panel;             // a tile of a band's rows, kTileRows x q
  Eigen::MatrixXd gram;              // q x q: a band's augmented cross-product
  Eigen::MatrixXd factor;            // p x p: its Cholesky factor
  Eigen::VectorXd coef;              // p: its coefficients
  std::vector<double> row;           // q: one row in rotation
  std::vector<double> size;          // q: the largest term each of its entries has met
  std::vector<double> tile_factor;   // kTileRows: the row factors of a tile
  std::vector<std::uint32_t> place;  // open slots of a band's rows by hash (repeats found)
  std::vector<double> merged;        // per place in the band: its row's weight (0: a repeat)

  // Sizes every buffer for n rows and p design columns (q = p + 1).
  void size_for(std::size_t n, std::size_t p);
};

// T (row-major q x q, upper; overwritten) of the rows f_i [x_i r_i], i < r.size(), in bands by
// the weights w, heaviest first; f_i = sqrt(w_i scale) when `by_root` is true (the rows are
// weighted as they stream in: no weighted copy of x), else 1 (x and r are weighted already and
// w only orders them). `scale` (a power of four, for least squares' divided weights) leaves the
// bands as they are.
//
// `unsettled` (least squares, by_root): repeated rows of a band above the lightest enter once
// with their weights summed (in bands of fewer rows than enter by their cross-product, or in
// every band with `every_band`), and *unsettled receives the part of T's last diagonal entry
// squared (the residual sum of squares) that the rounding of such bands' rows leaves undecided:
// rows that the heavier rows before them take whole, up to a response remainder at the rounding
// of their terms. 0 when every heavy row's residual is settled.
void spread_triangle(std::span<double> tri, SpreadScratch& s, linalg::MatView x,
                     std::span<const double> r, std::span<const double> w, bool by_root,
                     double scale = 1.0, double* unsettled = nullptr, bool every_band = false);

}  // namespace veltra::ols
