// lmm::kernel::DesignQr: the unit upper-triangular change of basis of the fixed-effect columns.
//
// From the Gram matrix G = X'WX of the (standardised) fixed-effect columns it computes
// G = U' D^2 U, U unit upper triangular, D diagonal: the R factor R = D U of a QR decomposition
// of the weighted design. The kernel basis is x~ = x U^-1 (x a design row); its columns are
// mutually orthogonal with squared norms D^2, so the engines solve in a well-conditioned basis
// and map estimates and factors back with `map_beta` and `map_factor`.
//
// Reference: a column-oriented Cholesky (Golub & Van Loan, Algorithm 4.2.1) with a relative pivot
// test, followed by row normalisation.
//
// Inputs: a Gram matrix of which the diagonal and the lower triangle of the leading p x p block
// are read. Slices and views shorter than p are broken invariants (Fault).
// Memory: the record owns every buffer; p is fixed at construction and nothing is reallocated.
// `r_work` and `tile` are scratch for callers that factor design rows themselves; no operation
// here touches them.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/view.h"

namespace veltra::lmm::kernel {

struct DesignQr {
  // U, p x p column-major: only the strict upper triangle is read; the unit diagonal is stored
  // as 1.0 after a factorisation; the strict lower triangle is never read.
  Eigen::MatrixXd unit_r;
  // D: the norm of column k after removing its projection on columns 0..k-1 (1.0 at identity).
  Eigen::VectorXd col_scale;
  std::vector<double> r_work;  // p*p, caller scratch
  std::vector<double> tile;    // 64*p, caller scratch (a row-major tile of design rows)
  bool is_identity = true;

  // U = I, D = 1, zeroed work buffers, is_identity set.
  static DesignQr identity(std::size_t p);

  std::size_t dim() const { return static_cast<std::size_t>(col_scale.size()); }

  // Factor G = U' D^2 U. True: U and D hold the factorisation and is_identity is cleared
  // (also for p = 0). False: a column's remaining squared norm is not finite, not > 0, or below
  // 0.001 of its own squared norm (squared multiple correlation above 0.999), or G holds a NaN
  // or infinity; the record is then reset to the identity.
  bool set_from_gram(linalg::MatView gram);

  // Resets to U = I, D = 1, is_identity set; the work buffers are left alone.
  void reset_identity();

  // x <- x U^-1 on the first p entries (design basis to kernel basis).
  void solve_row(std::span<double> x) const;
  // b <- U^-1 b on the first p entries (kernel-basis coefficients to design basis).
  void map_beta(std::span<double> b) const;
  // The lower triangle of the leading p x p block of M <- lower triangle of U' M: a factor of an
  // information matrix in the kernel basis becomes the factor of the same information in the
  // design basis. Entries above the diagonal and outside the block are neither read nor written.
  void map_factor(linalg::MutMatView m) const;
};

}  // namespace veltra::lmm::kernel
