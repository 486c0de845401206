/*
 * Decomposes symmetric matrices and builds a pseudo-inverse from the eigenpairs that stand clear
 * of round-off. sym_eigen and psd_pseudo_inverse first run check, which reports bad input as an
 * error value, and then hand the matrix to decompose. decompose copies the lower triangle, runs
 * the solver and writes eigenvectors into storage its caller has already sized. The ascending
 * order it returns is what lets psd_pseudo_inverse read the largest eigenvalue from the end and
 * take the kept pairs as one trailing block.
 */
#include "inference/evd.h"

#include <Eigen/Eigenvalues>
#include <cmath>

#include "fault.h"

namespace veltra::inference::evd {

namespace {

bool all_finite(linalg::MatView a) {
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      if (!std::isfinite(a(i, j))) return false;
    }
  }
  return true;
}

std::expected<void, EvdError> check(linalg::MatView a) {
  // Returning the shape error here keeps a non-square matrix from reaching decompose, which would
  // throw a Fault.
  if (a.rows != a.cols) return std::unexpected(EvdError::NotSquare);
  if (!all_finite(a)) return std::unexpected(EvdError::NotFinite);
  return {};
}

}  // namespace

std::expected<std::vector<double>, EvdError> decompose(linalg::MatView a,
                                                       const linalg::MutMatView* vectors_out) {
  if (a.rows != a.cols) throw Fault("decompose: the matrix must be square");
  const std::size_t n = a.rows;
  if (vectors_out != nullptr && (vectors_out->rows != n || vectors_out->cols != n)) {
    throw Fault("decompose: the eigenvector output must be n x n");
  }
  if (n == 0) return std::vector<double>{};

  // The solver reads the lower triangle only; the strict upper part of the copy stays zero so
  // nothing the caller left there can leak in.
  const auto en = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(en, en);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      lower(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a(i, j);
    }
  }
  const int options = vectors_out != nullptr ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(lower, options);
  if (solver.info() != Eigen::Success) return std::unexpected(EvdError::NoConvergence);

  const Eigen::VectorXd& values = solver.eigenvalues();
  // The solver holds eigenvectors only if they were requested, so this condition must match the
  // one that set the options.
  if (vectors_out != nullptr) {
    const Eigen::MatrixXd& vectors = solver.eigenvectors();
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        (*vectors_out)(i, j) = vectors(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      }
    }
  }
  return std::vector<double>(values.data(), values.data() + en);
}

std::expected<SymEigen, EvdError> sym_eigen(linalg::MatView a, bool want_vectors) {
  if (auto ok = check(a); !ok) return std::unexpected(ok.error());
  SymEigen out;
  std::optional<linalg::MutMatView> v;
  if (want_vectors) {
    const auto n = static_cast<Eigen::Index>(a.rows);
    out.vectors = Eigen::MatrixXd::Zero(n, n);
    // The view refers to the matrix held in out, so that matrix needs its final size before the
    // view is taken.
    v = linalg::mut_view_of(*out.vectors);
  }
  auto values = decompose(a, v ? &*v : nullptr);
  if (!values) return std::unexpected(values.error());
  out.values = std::move(*values);
  return out;
}

std::expected<PsdInverse, EvdError> psd_pseudo_inverse(linalg::MatView a) {
  if (auto ok = check(a); !ok) return std::unexpected(ok.error());
  const std::size_t n = a.rows;
  const auto en = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd vectors = Eigen::MatrixXd::Zero(en, en);
  const linalg::MutMatView v = linalg::mut_view_of(vectors);
  auto decomposed = decompose(a, &v);
  if (!decomposed) return std::unexpected(decomposed.error());
  const std::vector<double>& values = *decomposed;

  PsdInverse out;
  out.pinv = Eigen::MatrixXd::Zero(en, en);
  const double lmax = n == 0 ? 0.0 : values[n - 1];
  out.max_eigenvalue = lmax;
  if (lmax <= 0.0) {
    // No tolerance applies in this branch, as a cut relative to lmax would not be positive. Values
    // {-2, 0} give n_negative = 1, n_zero = 1 and rank 0.
    for (double l : values) out.n_negative += l < 0.0 ? 1 : 0;
    out.n_zero = n - out.n_negative;
    return out;
  }
  // Relative cut: eigenvalues this far below the largest are round-off of a singular direction.
  const double tol = lmax * 1e-8;
  for (double l : values) {
    // For values {-1e-9, 1e-9, 4} the cut is 4e-8, so only 4 counts towards the rank, none is
    // negative and n_zero becomes 2.
    out.rank += l > tol ? 1 : 0;
    out.n_negative += l < -tol ? 1 : 0;
  }
  out.n_zero = n - out.rank - out.n_negative;
  // Ascending order: the kept eigenpairs are the last `rank` columns.
  const Eigen::Index first = en - static_cast<Eigen::Index>(out.rank);
  for (Eigen::Index j = first; j < en; ++j) {
    // Kept values exceed tol, which is positive here, so the divisor is never zero and the factor
    // stays bounded by 1 / tol.
    const double inv = 1.0 / values[static_cast<std::size_t>(j)];
    out.pinv.noalias() += (vectors.col(j) * inv) * vectors.col(j).transpose();
  }
  return out;
}

}  // namespace veltra::inference::evd
