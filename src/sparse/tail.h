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
// Values: one buffer holds the stored entries of A11, A12 (compressed by column) and then A22
// as the dense column-major block the factorisation works in, so callers fill A22 in place and
// nothing is copied per factorisation; the factorisation overwrites A22 with L22.
//
// Memory: `analyze` sizes everything; `clear_values`, `factorize`, `logdet` and the solves
// allocate nothing.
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
// Columns of L21 with at least max(kMinHeavyRows, (T - k0) / 8) entries in the dense block are
// subtracted from it kHeavyGroup at a time through the dense kernel.
inline constexpr std::size_t kMinHeavyRows = 16;
inline constexpr std::size_t kHeavyGroup = 64;

class TailFactor {
 public:
  // Pattern of the lower triangle of a t x t matrix from (row, col) pairs, row >= col, given in
  // tail indices (repetitions allowed); every diagonal entry must be among them. Orders,
  // analyses and sizes the numeric buffers. A pair outside the matrix is a Fault
  // ("S22 pattern triplets well-formed"). `dense_from` forces the split column (tests).
  void analyze(std::size_t t, std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
               std::size_t n_rhs, std::optional<std::size_t> dense_from = std::nullopt);

  std::size_t dim() const { return perm_.size(); }
  // Stored entries of the lower triangle (each once).
  std::size_t nnz() const { return entry_row_.size(); }
  // Value position of entry (r, c), r >= c in tail indices; none when it is not stored (the
  // dense block stores all its entries, the rest only those of the pattern).
  std::optional<std::size_t> position(std::size_t r, std::size_t c) const;
  // Position of tail index t in the factor's (fill-reducing) order.
  std::size_t order_of(std::size_t t) const { return static_cast<std::size_t>(perm_[t]); }
  // Value position of the dense block's entry (k0, j) in the factor's order, j >= k0: entry
  // (i, j), i >= j, is i - k0 further.
  std::size_t dense_column_slot(std::size_t j) const { return n_sparse_ + (j - k0_) * ld_; }
  // Value position of stored entry k (k < nnz()).
  std::size_t slot(std::size_t k) const { return slot_[k]; }
  // Tail indices (row >= col) of stored entry k.
  std::pair<std::uint32_t, std::uint32_t> entry_at(std::size_t k) const;
  // The values, addressed by `position` and `slot`; other positions are scratch.
  std::span<double> values() { return vals_; }
  // Zeroes every stored entry's value.
  void clear_values();

  // Numeric factorisation of the current values (which it overwrites) with the forward solve
  // z = L^-1 P b (b t x n_rhs, tail-index rows; z in the factor's order, z'z = b' S22^-1 b) done
  // on the way: the dense block's right-hand sides ride along as extra rows of its
  // factorisation. False on a pivot that is not a finite number > 0.
  bool factorize(const Eigen::MatrixXd& b);
  // z of the last factorisation.
  const Eigen::MatrixXd& forward_solution() const { return solve_scratch_; }
  // log det(S22) = 2 sum log L_jj of the last factorisation (+inf on a non-positive pivot).
  double logdet() const;
  // out <- S22^-1 b (tail-index rows), b that of the last factorisation (its z is overwritten).
  void backward_into(Eigen::MatrixXd& out);

  // Every stored value (the whole lower triangle of the dense block) from a dense matrix whose
  // lower entry (r, c), r >= c in tail indices, sits at r * ld + c; the upper part is not read.
  void load_lower(std::span<const double> dense, std::size_t ld);
  // x <- S22^-1 x (tail-index order) with the last factorisation, through its own work vector:
  // the right-hand sides given to `factorize` and its forward solution are left alone.
  void solve_in_place(std::span<double> x);

  // The split column k0 (T when the factor is entirely sparse) and the stored entries of L.
  std::size_t dense_from() const { return k0_; }
  std::size_t factor_nnz() const;

 private:
  // solve_scratch_ <- P b, then L11 and L21 applied (the sparse columns of the forward solve).
  void forward_sparse(const Eigen::MatrixXd& b);
  // Column c of the dense block (leading dimension ld_).
  double* dense_col(std::size_t c) { return vals_.data() + n_sparse_ + c * ld_; }
  const double* dense_col(std::size_t c) const { return vals_.data() + n_sparse_ + c * ld_; }

  std::vector<int> perm_;          // tail index -> position in the ordered matrix
  std::vector<int> iperm_;         // position in the ordered matrix -> tail index
  // The ordered upper triangle P S22 P' in compressed columns (rows ascending): the pattern
  // behind `position`.
  std::vector<int> upper_ptr_;
  std::vector<int> upper_row_;
  std::vector<std::size_t> slot_;  // per stored entry (in upper_ order): its value position
  std::vector<std::uint32_t> entry_row_, entry_col_;  // per stored entry: ordered row, column
  std::size_t k0_ = 0;
  // Entries of rows < k0 (A11 and A12) by ordered column: values at sparse_ptr_[k] ..
  // sparse_ptr_[k+1] - 1 of `vals_`, their rows in sparse_row_.
  std::vector<int> sparse_ptr_;
  std::vector<int> sparse_row_;
  std::size_t n_sparse_ = 0;       // values before the dense block
  std::size_t md_ = 0;             // T - k0
  std::size_t ld_ = 0;             // md + n_rhs: the dense block's leading dimension
  std::vector<double> vals_;       // n_sparse_ + ld_ * md_
  std::vector<double> heavy_;      // md_ x kHeavyGroup: gathered columns of L21
  // Sparse columns 0 .. k0-1 of L (rows up to T - 1), diagonal first in each column.
  std::vector<int> lp_;            // k0 + 1 column starts
  std::vector<int> li_;
  std::vector<double> lx_;
  std::vector<int> parent_;        // elimination tree
  std::vector<int> col_fill_;      // per sparse column: entries written so far
  std::vector<double> y_;          // T: one row of L during the up-looking solve
  std::vector<int> pattern_;       // T
  std::vector<int> tags_;          // T
  linalg::DenseLlt dense_llt_;
  Eigen::MatrixXd solve_scratch_;  // t x n_rhs in the ordered rows
  std::vector<double> work_;       // T: the vector of solve_in_place, in the ordered rows
};

// log det(L L') = 2 sum log L_jj of a compressed-column lower factor, column by column: the
// diagonal entry is the column's entry whose row index equals the column index. +inf as soon as
// one is missing or not a finite number > 0; 0 for dimension 0.
double logdet_llt(std::span<const int> outer, std::span<const int> inner,
                  std::span<const double> values);

}  // namespace veltra::sparse
