// sparse::TailFactor: the sparse Cholesky factor of the crossed tail S22 = L L'.
//
// The pattern is fixed once: a fill-reducing approximate-minimum-degree ordering P (Amestoy,
// Davis & Duff 1996, as Eigen's AMDOrdering implements it), the matrix stored permuted as the
// upper triangle of P S22 P' in compressed columns, and the symbolic analysis (elimination tree
// and column counts of L, from Eigen's simplicial Cholesky). Callers address entries in tail
// indices; the permutation stays inside.
//
// Numeric factorisation: crossed groupings whose levels share many primary groups (lecturers
// rated by the same students) fill the trailing part of L almost completely, and the columns
// before it in long runs of nearly the same rows. The columns are therefore split at k0:
//
//   P S22 P' = [ A11  A12 ]   L = [ L11       ]   L11, L21: supernodal, right-looking;
//              [ A21  A22 ]       [ L21  L22  ]   L22 L22' = A22 - L21 L21' dense (blocked LLT).
//
// Columns before k0 are grouped into supernodes: runs of consecutive columns, each the parent of
// the one before it in the elimination tree, stored as one dense block on the union of their
// rows (relaxed amalgamation, Ashcraft & Grimes 1989, with CHOLMOD's default thresholds: a few
// explicit zeros buy dense kernels). Each supernode is factored as a small dense block with its
// rows below solved on the way, then its update of every later column, B B' for its rows B
// below the diagonal block, is formed by the dense rank update in a scratch and added by row
// index into the later supernodes and the dense block.
//
// k0 is chosen by one of two rules (`SplitRule`): LeastWork minimises an estimate of the work,
// the supernodes' multiply-adds and scattered entries before k0 against (T - k0)^3 / 6 for the
// dense block; DenseShare takes the first column from which the trailing block of L is at least
// `kDenseShare` full (callers that compare its cost with other layouts count from that split).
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

// Share of a full lower triangle from which the DenseShare rule factors the trailing block of L
// densely.
inline constexpr double kDenseShare = 0.6;
// Smallest trailing block worth the dense factorisation.
inline constexpr std::size_t kMinDenseBlock = 64;

// Work estimate of the split, in multiply-adds of the dense block's factorisation: a
// multiply-add of a supernode's (thin) blocks costs kSupernodeMadd of them, an entry added by
// row index kScatteredEntry (callers may weigh that entry otherwise, see `analyze`).
inline constexpr double kSupernodeMadd = 2.0;
inline constexpr double kScatteredEntry = 12.0;

// How `TailFactor::analyze` chooses the split column k0 (see the header comment).
enum class SplitRule : std::uint8_t { DenseShare, LeastWork };

class TailFactor {
 public:
  // Pattern of the lower triangle of a t x t matrix from (row, col) pairs, row >= col, given in
  // tail indices (repetitions allowed); every diagonal entry must be among them. Orders,
  // analyses and sizes the numeric buffers. A pair outside the matrix is a Fault
  // ("S22 pattern triplets well-formed"). `dense_from` forces the split column (tests), else
  // `rule` chooses it. `scattered_weight`: what an entry added by row index costs in the
  // estimate of the work (LeastWork's choice and `work()`), in dense multiply-adds.
  void analyze(std::size_t t, std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
               std::size_t n_rhs, std::optional<std::size_t> dense_from = std::nullopt,
               SplitRule rule = SplitRule::DenseShare, double scattered_weight = kScatteredEntry);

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
  // The estimated work of one factorisation at the chosen split, in dense multiply-adds: the
  // supernodes' multiply-adds and scattered entries weighted by what each costs against one
  // (kSupernodeMadd, the weight given to `analyze`), and (T - k0)^3 / 6 for the dense block.
  double work() const { return est_work_; }

 private:
  // solve_scratch_ <- P b, then L11 and L21 applied (the sparse columns of the forward solve).
  void forward_sparse(const Eigen::MatrixXd& b);
  // x <- L11^-1 x with L21 applied to the rows after it / x <- L11^-T (x - L21' x2): the
  // supernodes' part of the forward and backward solves (x in the factor's order).
  void sparse_forward(double* x) const;
  void sparse_backward(double* x) const;
  // The supernodes of columns 0 .. k0-1 (`first`: the relaxed partition of all t columns, cut
  // at k0), their rows, value blocks and update runs.
  void lay_out_supernodes(std::size_t t, const int* lp, const std::vector<int>& parent,
                          const std::vector<int>& first);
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
  double est_work_ = 0.0;
  // Entries of rows < k0 (A11 and A12) by ordered column: values at sparse_ptr_[k] ..
  // sparse_ptr_[k+1] - 1 of `vals_`, their rows in sparse_row_.
  std::vector<int> sparse_ptr_;
  std::vector<int> sparse_row_;
  std::size_t n_sparse_ = 0;       // values before the dense block
  std::size_t md_ = 0;             // T - k0
  std::size_t ld_ = 0;             // md + n_rhs: the dense block's leading dimension
  std::vector<double> vals_;       // n_sparse_ + ld_ * md_
  std::size_t sparse_l_nnz_ = 0;   // entries of L in columns < k0 (explicit zeros not counted)
  // Supernodes of columns 0 .. k0-1: supernode s holds columns sn_first_[s] .. sn_first_[s+1]-1
  // as a column-major block in lx_ from sn_val_[s], leading dimension its row count, rows
  // sn_row_[sn_row_ptr_[s] ..] (ascending, its own columns first).
  std::vector<int> sn_first_;
  std::vector<std::size_t> sn_row_ptr_;
  std::vector<int> sn_row_;
  std::vector<std::size_t> sn_val_;
  std::vector<int> sn_of_;         // k0: supernode of each sparse column
  std::vector<std::size_t> assemble_;  // n_sparse_: position in lx_ of each stored A11/A12 value
  // Per supernode, its update's runs of target columns before k0: (first below row, supernode
  // of the target, start in rel_); rel_ holds, for each below row from the run's first on, its
  // row's place in the target's rows.
  struct UpdateRun {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t target;
    std::size_t rel;
  };
  std::vector<std::size_t> run_ptr_;  // supernodes + 1
  std::vector<UpdateRun> runs_;
  std::vector<std::int32_t> rel_;
  std::vector<double> lx_;         // the supernodes' blocks
  std::vector<double> update_;     // ldu_ x ldu_: one supernode's B B' (lower triangle)
  std::size_t ldu_ = 0;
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
