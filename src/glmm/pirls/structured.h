// The structured layout of the GLMM inner solve: a primary grouping with dense d x d cluster
// blocks (q primary effects, then np nested intercept slots), and a tail of T crossed intercept
// levels eliminated by a Schur complement.
//
//   I + Lambda'Z'WZ Lambda = [ A   B ]   A = diag(A_c)          (one d x d block per cluster)
//                            [ B'  C ]   S = C - sum_c B_c' A_c^-1 B_c
//   half log det = sum_c sum_k ln L_c(k, k) + sum_t ln L_S(t, t)
//
// Orders. Mode order (u): the G q primary entries (cluster c's entry k at c q + k), then the
// G np nested entries (slot s of cluster c at G q + c np + s), then the tail (entry t at G d + t).
// System order (right-hand sides, solutions, blocks): cluster c's d entries together at c d,
// then the tail at G d + t. Only the cluster part differs between the two.
//
// Coupling index (`build_coupling_csr`): per cluster, the distinct tail columns its rows touch,
// ascending (`coupling_cols`[`coupling_ptr`[c] .. `coupling_ptr`[c + 1])); B_c is a d x m_c
// matrix at d `coupling_ptr`[c], entry (r, k) at d ptr[c] + r m_c + k; `extra_slots` gives each
// row entry its k. Dense blocks and the dense tail are row-major, lower triangle only.
//
// The tail: doubles may use the sparse structure `StructuredSchur` (a fill-reducing sparse
// Cholesky of S, `sparse::TailFactor`, and the connected components of S for its inverse);
// every other number type, and doubles without the structure, factor S densely in place.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), sections 3.7 and 5; block elimination
// with a Schur complement as in Golub & Van Loan, Matrix Computations (4th ed.), section 4.2.
// Memory: every routine works in caller-owned buffers and fixed stack arrays; nothing
// allocates after `build_structured_schur`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "glmm/pirls/pirls.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"
#include "sparse/tail.h"
#include "spec/model.h"

namespace veltra::glmm::workspace {

// The sparse tail structure of one fit: pattern, ordering and symbolic factor of S (every pair of
// tail columns that one cluster couples, and the diagonal), its connected components and the
// scratch of the sparse downdate and of the per-component inverse.
struct StructuredSchur {
  sparse::TailFactor factor;
  std::vector<double> downdate_scratch;      // d * max m_c
  std::vector<double> product_scratch;       // (max m_c)^2
  std::vector<std::uint32_t> comp_ptr;       // components + 1
  std::vector<std::uint32_t> comp_members;   // T
  std::vector<double> comp_factor_scratch;   // m^2 for the largest component of m > 8 members
  std::vector<double> comp_work;             // m, the same
  // Per component of more than 8 members: the distinct pairs of its columns that share a cluster
  // (positions in its member list, the larger first, two entries a pair) when reading those
  // entries of the inverse costs less than the whole inverse; `comp_by_pairs` marks those.
  std::vector<std::uint8_t> comp_by_pairs;    // components
  std::vector<std::uint32_t> comp_pair_ptr;   // components + 1, into comp_pairs / 2
  std::vector<std::uint32_t> comp_pairs;      // 2 per pair
  Eigen::MatrixXd no_rhs;                    // T x 0
};

// The structure for T tail entries coupled by the clusters' lists (`dense_from` forces the split
// column of the sparse factor, for tests).
StructuredSchur build_structured_schur(std::size_t t, std::span<const std::uint32_t> coupling_cols,
                                       std::span<const std::uint32_t> coupling_ptr, std::size_t d,
                                       std::optional<std::size_t> dense_from = std::nullopt);

}  // namespace veltra::glmm::workspace

namespace veltra::glmm::pirls {

// The coupling index from the rows' extra entries (stride 6): fills coupling_ptr (G + 1),
// coupling_cols and extra_slots in place, with no scratch. Short buffers, clusters out of range
// and an entry missing from its list are Faults.
void build_coupling_csr(std::span<const std::uint32_t> row_cluster,
                        std::span<const std::uint32_t> extra_cols,
                        std::span<const std::uint8_t> extra_counts, std::size_t n_clusters,
                        std::size_t n, std::span<std::uint32_t> coupling_cols,
                        std::span<std::uint32_t> coupling_ptr, std::span<std::uint32_t> extra_slots);

namespace blocked_extras {

// G clusters, q primary effects, np nested slots, T tail entries; d = q + np (at most 8).
struct StructuredDims {
  std::size_t g = 0, q = 0, np = 0, t = 0;
  std::size_t d() const { return q + np; }
  std::size_t n_modes() const { return g * d() + t; }
  // Mode-order index of cluster c's k-th system entry (k < d): its primary values c q + k, then
  // its nested slots G q + c np + (k - q).
  std::size_t mode_of(std::size_t c, std::size_t k) const { return k < q ? c * q + k : g * q + c * np + (k - q); }
  // The dimensions of a structured layout's groupings.
  static StructuredDims of(const lmm::LmmGroupings& groupings);
};

// The four tail operations. A `sparse` structure selects the sparse mode (doubles only; the
// other number types pass nullptr and work densely).
template <scalar::Scalar T>
struct TailKernel {
  // tail(cols[l], cols[k]) -= b_l' A_c^-1 b_k for k <= l; L_c the cluster's factor.
  static void tail_downdate(std::span<const T> lc, std::size_t d, std::span<const T> bc,
                            std::size_t t, std::span<const std::uint32_t> cols,
                            workspace::StructuredSchur* sparse, std::span<T> tail);
  // Half log det S, or absent when S is not positive definite.
  static std::optional<T> tail_factor(std::span<T> tail, std::size_t t,
                                      workspace::StructuredSchur* sparse);
  // out (T x T, row a = column a) <- S^-1; doubles only. In the sparse mode only the entries
  // within a component are written, unless a component fails to factor (then every entry);
  // with `pairs_only` a component the structure marks `comp_by_pairs` writes only its diagonal
  // and its listed pairs (columns that share a cluster), each equal to the whole inverse's (the
  // gradient assembly reads no others).
  static void tail_inverse(std::span<const T> tail, std::size_t t,
                           workspace::StructuredSchur* sparse, std::span<double> work,
                           std::span<double> out, bool pairs_only = false);
  // rhs[0 .. T) <- S^-1 rhs.
  static void tail_solve(std::span<const T> tail, std::size_t t,
                         workspace::StructuredSchur* sparse, std::span<T> rhs);
};

// Factors [[A, B], [B', C]] (identity already added) in place: the cluster blocks into L_c, the
// tail into L_S (dense) or S with the factor in `sparse`. Half the log-determinant, or absent.
template <scalar::Scalar T>
std::optional<T> structured_factor(const StructuredDims& dims, std::span<T> blocks,
                                   std::span<const T> coupling, std::span<T> tail,
                                   std::span<const std::uint32_t> coupling_cols,
                                   std::span<const std::uint32_t> coupling_ptr,
                                   workspace::StructuredSchur* sparse);

// x (system order) <- M^-1 x with the factors of `structured_factor`.
template <scalar::Scalar T>
void structured_ainv_solve(const StructuredDims& dims, std::span<const T> blocks,
                           std::span<const T> coupling, std::span<const T> tail,
                           std::span<const std::uint32_t> coupling_cols,
                           std::span<const std::uint32_t> coupling_ptr,
                           workspace::StructuredSchur* sparse, std::span<T> x);

// The factor view of the structured layout: borrowed buffers for one solve or evaluation.
template <scalar::Scalar T>
struct StructuredFactor {
  std::span<T> blocks;                          // G d d
  std::span<T> coupling;                        // d coupling_ptr[G]
  std::span<T> tail;                            // T T
  std::span<T> rhs;                             // G d + T, system order
  std::span<T> scores;                          // n
  std::span<const T> zl;                        // n d: the row's q primary, then np nested values
  std::span<const T> extra_lambdas;             // per present crossed grouping
  std::span<const std::uint32_t> extra_cols;    // 6 n
  std::span<const std::uint8_t> extra_counts;   // n
  std::span<const std::uint32_t> coupling_cols;
  std::span<const std::uint32_t> coupling_ptr;  // G + 1
  std::span<const std::uint32_t> extra_slots;   // 6 n
  StructuredDims dims;
  std::span<const std::uint32_t> row_cluster;   // n
  workspace::StructuredSchur* sparse_tail = nullptr;
  double dispersion = 0.0;
  spec::Family family;
  bool dense_tail = false;
  bool weighted = false;  // caller-given prior weights: binomial-logit scores go through the family

  // eta = eta_fixed + Z Lambda u (u in mode order); returns sum eta_i r_i.
  T eta_from_mode(std::span<const T> u, std::span<const T> eta_fixed, std::span<T> eta,
                  std::span<const double> r, std::size_t n) const;
  // Lambda'Z'WZ Lambda (no identity) into blocks, coupling and tail; Lambda'Z's into rhs. An
  // enabled step record receives the same sums with observed weights (not for doubles).
  void scatter(std::span<const T> w, std::span<const T> mu, std::span<const T> eta,
               std::span<const double> y, std::span<const double> pw, std::size_t n,
               DualStep<T>* step);
  // Adds the identity and factors; half the log-determinant or absent.
  std::optional<T> factor_logdet();
  // rhs <- M^-1 rhs (system order).
  void solve_in_place();

  // The sparse tail structure when the factor uses it (doubles without `dense_tail`).
  workspace::StructuredSchur* tail_structure() const {
    if constexpr (std::is_same_v<T, double>) return dense_tail ? nullptr : sparse_tail;
    return nullptr;
  }

  // Checks the first n rows' cluster, crossed entries and slots (Fault when one is out of range)
  // unless done already: the index buffers are fixed for the life of a view, so the check runs
  // once, not at every evaluation, and the row loops then index without checks.
  void check_rows(std::size_t n) const;
  mutable std::size_t rows_checked_ = 0;
};

#define VELTRA_STRUCTURED_DECL(EXT, T)                                                          \
  EXT template struct TailKernel<T>;                                                            \
  EXT template struct StructuredFactor<T>;                                                      \
  EXT template std::optional<T> structured_factor<T>(                                           \
      const StructuredDims&, std::span<T>, std::span<const T>, std::span<T>,                    \
      std::span<const std::uint32_t>, std::span<const std::uint32_t>, workspace::StructuredSchur*); \
  EXT template void structured_ainv_solve<T>(                                                   \
      const StructuredDims&, std::span<const T>, std::span<const T>, std::span<const T>,        \
      std::span<const std::uint32_t>, std::span<const std::uint32_t>, workspace::StructuredSchur*, \
      std::span<T>);

#define VELTRA_STRUCTURED_ALL(X)                                                          \
  X(double) X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>)           \
  X(dual::Dual<12>) X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>)     \
  X(dual::HyperDual<8>) X(dual::HyperDual<12>)

#define VELTRA_STRUCTURED_EXTERN(T) VELTRA_STRUCTURED_DECL(extern, T)
VELTRA_STRUCTURED_ALL(VELTRA_STRUCTURED_EXTERN)
#undef VELTRA_STRUCTURED_EXTERN

}  // namespace blocked_extras
}  // namespace veltra::glmm::pirls
