// Least-squares fit of a Gaussian model without random effects.
//
// Weighted least squares with an offset on the standardized design: sufficient statistics in
// row tiles (ols::OlsSuffStats), the normal equations solved by a Cholesky factor of X'X. When
// X'X is too close to singular for that (a column keeps less than 0.1% of its squared norm after
// projecting out the earlier ones), the columns first change basis to U from a Givens QR of the
// rows (X = Q D U), which makes the cross-product nearly diagonal; the coefficients and the
// factor are mapped back to the standardized basis afterwards.
//
// Prior weights more than 2^52 apart take a third road where the normal equations would lose
// what the lighter rows say: rotations of the weighted rows and the response, in bands of
// weight, heaviest first (ols::spread_triangle), which keep every row's share of the fit. The
// normal equations keep such a fit where they pass the basis test and their residuals' rounding
// stays far below the residual sum of squares (weights spread evenly over 1e-20..1: the rows
// lost to the sums' rounding change no digit).
//
// The residual sum of squares is summed from the residuals themselves, r - X b, not as
// r'r - b'X'r: the latter cancels catastrophically when the response mean is large against its
// noise (it can even come out negative).
//
// Memory: everything lives in `OlsScratch`, sized once by the workspace; a fit allocates only the
// n x p mapped design of the rarely taken change-of-basis road and the packing buffers of the
// blocked matrix products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "lmm/kernel/design_qr.h"
#include "ols/spread_rows.h"
#include "standardize/standardize.h"

namespace veltra::fit::ols {

struct OlsScratch {
  std::vector<double> beta;      // p: coefficients on the standardized scale
  std::vector<double> coef_var;  // k: one variance per target
  std::vector<double> target_work;  // k
  Eigen::MatrixXd gram;          // p x p, lower triangle
  std::vector<double> rhs;       // p
  Eigen::MatrixXd chol;          // p x p, lower factor, zeros above
  std::vector<double> g_row;     // p
  std::vector<double> z;         // p
  Eigen::MatrixXd work;          // p x p
  std::vector<double> x_panel;   // 256 * p
  std::vector<double> x_rows;    // 256 * p
  std::vector<double> y_panel;   // 256
  Eigen::MatrixXd weighted;      // n x p with prior weights, else empty
  std::vector<double> response;  // n: working response
  lmm::kernel::DesignQr qr;      // change of basis, identity at build
  // Weights more than 2^52 apart: the rows' order and band sums, and the (p+1) x (p+1) triangle
  // of [X r]; sized at the first such fit.
  veltra::ols::SpreadScratch spread;
  std::vector<double> triangle;
  linalg::DenseLlt kernel;       // the rows' sums, packing room for p rows
  double yty = 0.0;
  double y_sum = 0.0;
  std::size_t rows = 0;

  OlsScratch(std::size_t n, std::size_t p, std::size_t k, bool has_weights);
};

// The least-squares part of the fit view; the spans borrow the scratch.
// The share of the residual sum of squares that heavy rows' rounding may leave undecided (the
// payload's unsettled_rss) up to which a fit reports its residual variance and standard errors:
// they then move by some 2^-17 of themselves at most. Above it the heavy rows' rounding, at their
// weight, is a sizeable part of the sum (0.4 to 470 times the true sum in the designs that
// showed it).
inline constexpr double kUnsettledShare = 0x1p-16;

struct OlsPayload {
  std::span<const double> beta_std;
  std::span<const double> coef_var;
  linalg::MatView chol;
  double sigma2 = 0.0;        // residual variance at the prior weights over weight_scale
  double weight_scale = 1.0;  // the power of four the prior weights were divided by
  // The residual sum of squares at those weights when the solve measured it itself (weights
  // more than 2^52 apart, whose residuals r - X b would round it away), else NaN.
  double rss = std::numeric_limits<double>::quiet_NaN();
  // Of that sum, the part the rounding of rows far heavier than the lightest leaves undecided
  // (ols::spread_triangle): heavy rows that the heavier rows before them fix whole, up to the
  // rounding of their responses; 0 elsewhere. A fit reports its spread only where this is at
  // most kUnsettledShare of the sum.
  double unsettled_rss = 0.0;
  double min_pivot = 0.0;
  std::uint32_t min_pivot_col = 0;
  bool solved = false;
};

// Fits the first n rows of the standardized column-major `design` (p columns) to y - offset with
// optional prior weights. X'X is summed over the rows of the centred and scaled columns: read off
// a QR triangle of the caller's columns, a centre c far from a column's spread s would cost
// eps |c| / s of its accuracy, and the fit would move with the covariate's origin.
OlsPayload fit_ols(OlsScratch& scratch, const Eigen::MatrixXd& design, std::span<const double> y,
                   std::size_t n, std::size_t p, const std::vector<double>* weights,
                   const std::vector<double>* offset, std::span<const std::uint32_t> targets,
                   const standardize::ColumnScaling& scaling);

}  // namespace veltra::fit::ols
