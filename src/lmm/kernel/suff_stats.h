// lmm::kernel::LmmSuffStats: the data reduction of a dense linear mixed model.
//
// Every data row is read once, here, and folded into weighted cross-products of the fixed-effect
// design (in the kernel basis of DesignQr), the response and the random-effect columns. The
// deviance, its precomputations, its gradient and the random-effect recovery read only this record.
//
// Column numbering of the random effects: primary column t of group g is t*G + g (all G
// intercepts first, then all first slopes, ...); every extra grouping k is level-major from
// extra_offsets[k]. h = G*q + G*np*q_n is the width of the primary and nested stretches; columns
// c >= h are crossed. For a row, z_c is 1 at the intercept column of each of its levels, x[col]
// at a primary slope column (col = primary_slopes[t - 1]), 0 elsewhere.
//
// The response is accumulated as `response_shift` makes it (y - x'b, see response_shift.h); the
// caller sets the shift before the first row and undoes it in the fixed effects.
//
// Weights enter every product exactly once: rows are scaled by s = sqrt(w) and products formed
// from scaled rows; level_weight adds w itself. Every entry is a plain running sum in row order,
// so splitting the rows over several calls gives bit-identical results.
//
// Inputs: the layout has no extra grouping with slopes, at most 6 extra groupings, q <= 8;
// x has p columns; y, ids and weights have at least n entries; every id is below its grouping's
// level count. Broken preconditions raise a Fault before anything is written out of bounds.
// Memory: every buffer is allocated in `with_groupings`; accumulation allocates nothing.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/kernel/design_qr.h"
#include "lmm/kernel/response_shift.h"

namespace veltra::lmm::kernel {

inline constexpr std::size_t MAX_EXTRA_GROUPINGS = 6;

struct LmmSuffStats {
  LmmGroupings groupings;
  Eigen::MatrixXd xy_gram;           // m x m, lower triangle: sum w (x~, y)(x~, y)'
  Eigen::MatrixXd xy_z;              // m x W: column c = sum w z_c (x~, y)
  Eigen::VectorXd level_weight;      // W: sum w at each level's intercept column
  Eigen::MatrixXd crossed_zz;        // W x Wc (0 x 0 when Wc = 0)
  Eigen::MatrixXd crossed_slope_zz;  // W x Wc, primary slope rows
  std::vector<double> row;           // m, s*(x~, y)
  std::vector<double> raw_row;       // m, s*(x, y)
  Eigen::MatrixXd x_z;               // p x W (0 x 0 when q < 2): column c = sum w z_c x
  DesignQr design_qr;
  ResponseShift response_shift;      // what the rows' response is shifted by; kept by reset()
  std::vector<double> tile;          // 64*p
  std::vector<double> gram_scratch;  // m*m, row j holds columns j..m-1 of the lower triangle
  std::vector<double> qr_scratch;    // p*p, row i holds column i of U

  std::size_t xy_dim = 1;            // m = p + 1
  std::size_t n_rows = 0;
  std::size_t n_primary_seen = 0;
  bool rotated = false;

  static LmmSuffStats with_groupings(std::size_t p, LmmGroupings groupings);

  std::size_t p() const { return xy_dim - 1; }
  // Width of the primary and nested stretches.
  std::size_t h() const { return groupings.primary_nested_width(); }

  // Zeroes every accumulated entry, returns design_qr to the identity, clears the counters;
  // response_shift is left alone.
  void reset();

  // Adds the n = x.rows rows. extra holds one id vector per extra grouping, in declaration order.
  void add_rows_multi(linalg::MatView x, std::span<const double> y,
                      std::span<const std::uint32_t> primary,
                      std::span<const std::vector<std::uint32_t>> extra,
                      std::optional<std::span<const double>> weights);

  // After a complete accumulation: when the fixed effects explain all but `ratio` of the
  // accumulated response's weighted sum of squares (or its factor breaks down there, which is the
  // same loss of digits), adds their least-squares coefficients (design basis) to
  // response_shift.coef and returns true; the rows must then be accumulated again. False, with
  // nothing changed, when the response keeps enough of its own or the design block does not
  // factor. Uses gram_scratch and row as scratch.
  bool least_squares_shift(double ratio);

  // After an accumulation in the identity basis: factor the design block of xy_gram with
  // design_qr.set_from_gram and, on success, rotate the record into the kernel basis (the design
  // block becomes diag(D^2), the response row and the fixed-effect rows of xy_z are mapped with
  // solve_row) and set `rotated`. On failure nothing changes (the statistics stay in the
  // identity basis, which the deviance accepts as well) and false is returned.
  bool rotate_to_kernel_basis();
};

}  // namespace veltra::lmm::kernel
