// sparse::TailFactor: the sparse Cholesky factor of the crossed tail S22 = L L'.
//
// The pattern is fixed once: a fill-reducing approximate-minimum-degree ordering P (Amestoy,
// Davis & Duff 1996, as Eigen's AMDOrdering implements it), the matrix stored permuted as the
// upper triangle of P S22 P' in compressed columns, and the symbolic analysis (elimination tree
// and column counts of L, from Eigen's simplicial Cholesky). Callers address entries in tail
// indices; the permutation stays inside.
//
// Numeric factorisation: crossed groupings whose levels share many primary groups (lecturers
// rated by the same students) fill the trailing part of L almost completely. The columns are
// therefore split at k0, the first column from which the trailing block of L is at least
// `kDenseShare` full:
//
//   P S22 P' = [ A11  A12 ]   L = [ L11       ]   L11: up-looking sparse rows (Davis 2006,
//              [ A21  A22 ]       [ L21  L22  ]        "Direct Methods for Sparse Linear
//                                                      Systems", section 4.6), L21 with them;
//   L22 L22' = A22 - L21 L21'  (dense, blocked right-looking LLT)
//
// With a trailing block smaller than `kMinDenseBlock` the whole factor is sparse (k0 = T).
//
// Memory: `analyze` sizes everything; `factorize`, `logdet` and the solves allocate nothing
// (the dense block's factorisation may use the linear-algebra facility's blocking buffers).
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "linalg/dense_llt.h"

namespace veltra::sparse {

using TailMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Share of a full lower triangle from which the trailing block of L is factored densely.
inline constexpr double kDenseShare = 0.6;
// Smallest trailing block worth the dense factorisation.
inline constexpr std::size_t kMinDenseBlock = 64;

class TailFactor {
 public:
  // Pattern of the lower triangle of a t x t matrix from (row, col) pairs, row >= col, given in
  // tail indices (repetitions allowed); every diagonal entry must be among them. Orders,
  // analyses and sizes the numeric buffers. A pair outside the matrix is a Fault
  // ("S22 pattern triplets well-formed"). `dense_from` forces the split column (tests).
  void analyze(std::size_t t, std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
               std::size_t n_rhs, std::optional<std::size_t> dense_from = std::nullopt);

  std::size_t dim() const { return static_cast<std::size_t>(upper_.cols()); }
  std::size_t nnz() const { return static_cast<std::size_t>(upper_.nonZeros()); }
  // Value position of entry (r, c), r >= c in tail indices; none when it is not stored.
  std::optional<std::size_t> position(std::size_t r, std::size_t c) const;
  // The stored values (zeroed and filled by the caller before `factorize`).
  std::span<double> values() { return {upper_.valuePtr(), nnz()}; }
  // Tail indices (row >= col) of the entry stored at each value position.
  std::pair<std::uint32_t, std::uint32_t> entry_at(std::size_t pos) const;

  // Numeric factorisation of the current values; false on a pivot that is not a finite
  // number > 0.
  bool factorize();
  // The same, with the forward solve z = L^-1 P b (t x n_rhs, tail-index rows) done on the way:
  // the dense block's right-hand sides ride along as extra rows of its factorisation.
  // `forward_solution` then holds z, and `backward_into` can follow.
  bool factorize(const Eigen::MatrixXd& b);
  const Eigen::MatrixXd& forward_solution() const { return solve_scratch_; }
  // log det(S22) = 2 sum log L_jj of the last factorisation (+inf on a non-positive pivot).
  double logdet() const;
  // b (t x n_rhs, tail-index rows) <- S22^-1 b with the last factorisation.
  void solve_in_place(Eigen::MatrixXd& b);
  // z = L^-1 P b (rows in the factor's order); z'z = b' S22^-1 b. Kept for `backward_into`.
  const Eigen::MatrixXd& forward(const Eigen::MatrixXd& b);
  // out <- S22^-1 b (tail-index rows), b the argument of the last `forward` (whose z it
  // overwrites).
  void backward_into(Eigen::MatrixXd& out);

  // The split column k0 (T when the factor is entirely sparse) and the stored entries of L.
  std::size_t dense_from() const { return k0_; }
  std::size_t factor_nnz() const;

 private:
  TailMatrix upper_;               // P S22 P', upper triangle
  std::vector<int> perm_;          // tail index -> position in the ordered matrix
  std::vector<int> iperm_;         // position in the ordered matrix -> tail index
  std::vector<int> entry_col_;     // per value position: its column in the ordered matrix
  std::size_t k0_ = 0;
  // Sparse columns 0 .. k0-1 of L (rows up to T - 1), diagonal first in each column.
  std::vector<int> lp_;            // k0 + 1 column starts
  std::vector<int> li_;
  std::vector<double> lx_;
  std::vector<int> parent_;        // elimination tree
  std::vector<int> col_fill_;      // per sparse column: entries written so far
  bool factor_values(const Eigen::MatrixXd* b);
  // solve_scratch_ <- P b, then L11 and L21 applied (the sparse columns of the forward solve).
  void forward_sparse(const Eigen::MatrixXd& b);

  std::vector<double> y_;          // T: one row of L during the up-looking solve
  std::vector<int> pattern_;       // T
  std::vector<int> tags_;          // T
  // (T - k0 + n_rhs) x (T - k0): A22 - L21 L21', then L22 (lower); below it the dense part of
  // the right-hand sides during `factorize(b)`.
  Eigen::MatrixXd dense_;
  linalg::DenseLlt dense_llt_;
  Eigen::MatrixXd solve_scratch_;  // t x n_rhs in the ordered rows
};

// log det(L L') = 2 sum log L_jj of a compressed-column lower factor, column by column: the
// diagonal entry is the column's entry whose row index equals the column index. +inf as soon as
// one is missing or not a finite number > 0; 0 for dimension 0.
double logdet_llt(std::span<const int> outer, std::span<const int> inner,
                  std::span<const double> values);

}  // namespace veltra::sparse
