// sparse::TailFactor: the sparse Cholesky factor of the crossed tail S22 = L L'.
//
// The pattern is fixed once: a fill-reducing approximate-minimum-degree ordering P (Amestoy,
// Davis & Duff 1996, as Eigen's AMDOrdering implements it), the matrix stored permuted as the
// upper triangle of P S22 P' in compressed columns, and the symbolic analysis (elimination tree,
// column counts) of Eigen's simplicial Cholesky. Each evaluation writes the values at fixed
// positions, factors numerically (Eigen's up-looking simplicial LLT; no search, no allocation)
// and solves in place. Callers address entries in tail indices; the permutation stays inside.
//
// Memory: `analyze` sizes everything; `factorize`, `logdet` and `solve_in_place` allocate nothing
// (Eigen keeps its per-column work arrays on the stack up to 16384 columns).
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace veltra::sparse {

using TailMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

namespace detail {

// Eigen's simplicial LLT on a matrix that is already in its final order, with the analysis and
// the numeric factorisation exposed without the copies the public interface makes.
class PreorderedLlt
    : public Eigen::SimplicialLLT<TailMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>> {
 public:
  void analyze(const TailMatrix& upper) { analyzePattern_preordered(upper, false); }
  bool factor(const TailMatrix& upper) {
    factorize_preordered<false>(upper);
    return info() == Eigen::Success;
  }
  const TailMatrix& lower_factor() const { return m_matrix; }
};

}  // namespace detail

class TailFactor {
 public:
  // Pattern of the lower triangle of a t x t matrix from (row, col) pairs, row >= col, given in
  // tail indices (repetitions allowed); every diagonal entry must be among them. Orders,
  // analyses and sizes the numeric buffers. A pair outside the matrix is a Fault
  // ("S22 pattern triplets well-formed").
  void analyze(std::size_t t, std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
               std::size_t n_rhs);

  std::size_t dim() const { return static_cast<std::size_t>(upper_.cols()); }
  std::size_t nnz() const { return static_cast<std::size_t>(upper_.nonZeros()); }
  // Value position of entry (r, c), r >= c in tail indices; none when it is not stored.
  std::optional<std::size_t> position(std::size_t r, std::size_t c) const;
  // The stored values (zeroed and filled by the caller before `factorize`).
  std::span<double> values() { return {upper_.valuePtr(), nnz()}; }
  // Tail indices (row >= col) of the entry stored at each value position.
  std::pair<std::uint32_t, std::uint32_t> entry_at(std::size_t pos) const;

  // Numeric factorisation of the current values; false on a pivot that is not positive.
  bool factorize();
  // log det(S22) = 2 sum log L_jj of the last factorisation (+inf on a non-positive pivot).
  double logdet() const;
  // b (t x n_rhs, tail-index rows) <- S22^-1 b with the last factorisation.
  void solve_in_place(Eigen::MatrixXd& b);
  // Stored entries of the factor.
  std::size_t factor_nnz() const { return static_cast<std::size_t>(llt_->lower_factor().nonZeros()); }

 private:
  TailMatrix upper_;               // P S22 P', upper triangle
  std::vector<int> perm_;          // tail index -> position in the ordered matrix
  std::vector<int> iperm_;         // position in the ordered matrix -> tail index
  std::vector<int> entry_col_;     // per value position: its column in the ordered matrix
  // Eigen's solvers are neither copyable nor movable; the box keeps the factor movable.
  std::unique_ptr<detail::PreorderedLlt> llt_ = std::make_unique<detail::PreorderedLlt>();
  Eigen::MatrixXd solve_scratch_;  // t x n_rhs in the ordered rows
};

// log det(L L') = 2 sum log L_jj of a compressed-column lower factor, column by column: the
// diagonal entry is the column's entry whose row index equals the column index. +inf as soon as
// one is missing or not a finite number > 0; 0 for dimension 0.
double logdet_llt(std::span<const int> outer, std::span<const int> inner,
                  std::span<const double> values);

}  // namespace veltra::sparse
