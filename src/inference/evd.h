// Symmetric eigen-decomposition and the pseudo-inverse of a positive semi-definite matrix.
//
// The tests share three routines: `decompose` (eigenvalues and, on request, eigenvectors of a
// symmetric matrix), `sym_eigen` (the same behind shape and finiteness checks, owned result) and
// `psd_pseudo_inverse` (pseudo-inverse with a cut relative to the largest eigenvalue, and the
// eigenvalues counted by sign).
//
// Reference: the numerical work is Eigen's SelfAdjointEigenSolver (Householder
// tridiagonalisation, then the implicit symmetric QR iteration; Golub & Van Loan, Matrix
// Computations, 4th ed., Algorithms 8.3.1 and 8.3.3). The pseudo-inverse is
// P = sum over kept j of v_j v_j' / l_j (Golub & Van Loan, section 5.5.2).
//
// Inputs: a borrowed strided view; only the lower triangle (diagonal included) is ever
// decomposed, so symmetry is the caller's business. Eigenvalues come back in ascending order with
// eigenvector columns in the same order, and callers rely on that (largest eigenvalue last).
// Memory: each call owns its scratch (a dense copy of the lower triangle and the solver's
// workspace) and frees it before returning; results are owned by the caller.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "linalg/view.h"

namespace veltra::inference::evd {

// Why a decomposition gave no result. No display text: each caller turns it into its own note.
enum class EvdError : std::uint8_t {
  NotSquare = 0,
  NotFinite = 1,
  NoConvergence = 2,
};

struct SymEigen {
  std::vector<double> values;              // ascending
  std::optional<Eigen::MatrixXd> vectors;  // column j belongs to values[j]; orthonormal
};

struct PsdInverse {
  Eigen::MatrixXd pinv;
  std::size_t rank = 0;        // eigenvalues above the cut
  std::size_t n_zero = 0;      // eigenvalues within the cut on both sides
  std::size_t n_negative = 0;  // eigenvalues below minus the cut
  double max_eigenvalue = 0.0;
};

// Eigenvalues (ascending) of the symmetric matrix whose lower triangle `a` holds; when
// `vectors_out` is given (n x n) the eigenvectors are written there, column j for value j.
// Does not check finiteness; a non-square `a` or a wrongly shaped `vectors_out` is a Fault.
std::expected<std::vector<double>, EvdError> decompose(linalg::MatView a,
                                                       const linalg::MutMatView* vectors_out);

// `decompose` behind the checks: NotSquare, then NotFinite (any entry, either triangle).
std::expected<SymEigen, EvdError> sym_eigen(linalg::MatView a, bool want_vectors);

// Pseudo-inverse of a symmetric positive semi-definite matrix. The cut is 1e-8 times the largest
// eigenvalue; eigenvalues at or below it are treated as zero and negative ones are never
// inverted. When the largest eigenvalue is not positive the pseudo-inverse is zero, rank 0.
std::expected<PsdInverse, EvdError> psd_pseudo_inverse(linalg::MatView a);

}  // namespace veltra::inference::evd
