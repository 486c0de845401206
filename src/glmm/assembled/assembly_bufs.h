// glmm::assembled buffers: the work vectors of one closed-form gradient assembly of the Laplace
// deviance (`AssemblyBufs`, with the packed-row extras `PackedAsmBufs`) and of one row block of
// the row-blocked exact Hessian (`RowBlockBufs`).
//
// Shape symbols (unsigned 64-bit counts; o a flag):
//   P  outer parameters assembled (theta, then beta)    h  random effects (length of u)
//   n  rows    G  clusters    d  cluster block size (primary effects + nested slots)
//   T  crossed-tail levels (u = G blocks of d, then T)  k  nonzeros per packed row (0 otherwise)
//   o  own observed-information system: set for every pair but Poisson and binomial-logit
//   C  coupling capacity d min(6n, G T), at least 1: a row meets at most six tail columns, so
//      the per-cluster coupling products never need a dense G x T array.
// Lengths (all zero-filled; "max(., 1)" keeps one element for an empty dimension):
//   tail_inv max(T^2,1)  tail_work max(T,1)  tail_comp T  comp_start T+1  comp_cols T
//   grad P  grad_aux P  u_acc, u_acc_aux, u_rhs max(h,1)  param_u max(P h,1)
//   coupling C  blocks max(G d^2,1)  obs_blocks, obs_coupling, obs_tail as blocks, C, tail_inv
//   when o is set, else empty.
// With k > 0 (packed rows) G, d and T are ignored (sized as 0, 1, 0) and `packed` holds
// hh_a, hh_b h^2, hh_obs o ? h^2 : 0, h_a, h_b max(h,1), row_k_vals k n, row_a, row_b, row_c n,
// k_work k doubles; with k = 0 every packed vector is empty.
//
// Memory: every record owns its vectors, sized once per shape, so an assembly never allocates.
// `for_shape_coup` exists for doubles and `dual::Dual<4, 5, 6, 8, 12>` (assembly_bufs.cpp); the
// hyper-dual scratch carries a default-constructed (empty) set. Row-block buffers only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"

namespace veltra::glmm::assembled {

template <scalar::Scalar S>
struct PackedAsmBufs {
  std::vector<S> hh_a;              // h^2: the packed system, then its Cholesky factor
  std::vector<S> hh_b;              // h^2: its inverse
  std::vector<S> hh_obs;            // o ? h^2 : 0: the observed-information matrix
  std::vector<S> h_a;               // max(h, 1): unit-vector scratch
  std::vector<S> row_k_vals;        // k n: the k values of each row
  std::vector<S> row_a;             // n: linear predictor
  std::vector<S> row_b;             // n: mean
  std::vector<S> row_c;             // n: working weight
  std::vector<S> h_b;               // max(h, 1): the modes
  std::vector<double> k_work;       // k: one row's theta derivative
};

template <scalar::Scalar S>
struct AssemblyBufs {
  std::vector<S> tail_inv;                 // S^-1 by components, column t at t T
  std::vector<S> tail_work;                // unit column of the component solves
  std::vector<std::uint32_t> tail_comp;    // component of each tail column
  std::vector<std::uint32_t> comp_start;   // component offsets into comp_cols
  std::vector<std::uint32_t> comp_cols;    // tail columns grouped by component
  std::vector<S> grad;                     // d(sum pw dev)/d(theta, beta) at fixed u
  std::vector<S> grad_aux;                 // d(log det H)/d(theta, beta) at fixed u
  std::vector<S> u_acc;                    // d(sum pw dev)/du
  std::vector<S> u_acc_aux;                // d(log det H)/du
  std::vector<S> param_u;                  // P x h: d/d(param) of d(pdev)/du at fixed u
  std::vector<S> u_rhs;                    // total d D/du, then half H_obs^-1 times it
  std::vector<S> coupling;                 // K_c = B_c S^-1 on each cluster's coupled columns
  std::vector<S> blocks;                   // M_c = K_c B_c', d x d per cluster
  std::vector<S> obs_blocks;               // own observed-information system: cluster blocks,
  std::vector<S> obs_coupling;             //   coupling values
  std::vector<S> obs_tail;                 //   and tail
  PackedAsmBufs<S> packed;

  // A zeroed set for the shape (see the header comment).
  static AssemblyBufs for_shape_coup(std::uint64_t p, std::uint64_t h, std::uint64_t n,
                                     std::uint64_t g, std::uint64_t d, std::uint64_t t,
                                     bool observed, std::uint64_t k);
  // The dual sets may be given their coupling capacity (at least 1), used as given when k = 0.
  static AssemblyBufs for_shape_coup(std::uint64_t p, std::uint64_t h, std::uint64_t n,
                                     std::uint64_t g, std::uint64_t d, std::uint64_t t,
                                     bool observed, std::uint64_t k,
                                     std::optional<std::uint64_t> capacity)
    requires(!std::is_same_v<S, double>);

  // Whether a set kept from an earlier call may serve a gradient of this shape (k = 0): the
  // lengths of grad, param_u, u_rhs, tail_inv, coupling, blocks and obs_blocks are those
  // for_shape_coup would give.
  bool fits_shape(std::uint64_t p, std::uint64_t h, std::uint64_t n, std::uint64_t g,
                  std::uint64_t d, std::uint64_t t, bool observed) const;
};

// The coupling capacity d min(6n, G T), at least 1.
std::uint64_t coupling_capacity(std::uint64_t n, std::uint64_t g, std::uint64_t d, std::uint64_t t);

// The buffers of one row block of the row-blocked exact Hessian (blocked layout, more rows than
// the row-block size), over a dual type. R = max_rows, K = max_clusters; they only grow.
template <scalar::Scalar S>
struct RowBlockBufs {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> row_blocks;  // (first cluster, end cluster)
  workspace::PirlsScratch<S> pirls;  // R rows, K d effects, block d, K clusters
  AssemblyBufs<S> asm_bufs;          // (P, K d, R, K, d, 0, o, 0)
  pirls::DualStep<S> step;           // block_dual_step(K, d, o)
  std::vector<S> param_duals;        // P, never resized
  Eigen::MatrixXd x_rows_a;          // R x n_beta
  Eigen::MatrixXd x_rows_b;          // R x n_beta
  std::vector<double> row_buf_a;     // R
  std::vector<double> row_buf_b;     // R
  std::vector<double> row_slopes;    // R (d - 1)
  std::vector<double> row_opt;       // R when in use, else empty
  std::vector<std::uint32_t> row_idx;  // R
  std::optional<lmm::LmmGroupings> groupings;
  std::uint64_t max_rows = 0;
  std::uint64_t max_clusters = 0;
  std::uint64_t block = 0;
  std::uint64_t n_beta = 0;
  std::uint64_t n_params = 0;
  std::uint8_t observed = 0;
  std::uint8_t nagq = 1;

  // Holding nothing yet (R = K = 0, every row and cluster buffer empty, no groupings), with
  // param_duals P zeros.
  static RowBlockBufs empty(std::uint64_t block, std::uint64_t n_beta, std::uint64_t n_params,
                            bool observed, std::uint8_t nagq);
  // Large enough for a block of `rows` rows and `clusters` clusters: nothing changes when both
  // fit; otherwise both maxima move to the larger of old and asked and every row and cluster
  // buffer is rebuilt zeroed (row_opt only when it is in use).
  void ensure(std::uint64_t rows, std::uint64_t clusters);
};

#define VELTRA_ASSEMBLY_BUFS_DUAL(X) X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)
#define VELTRA_ASSEMBLY_BUFS_EXTERN(T) \
  extern template struct AssemblyBufs<T>; \
  extern template struct RowBlockBufs<T>;
extern template struct AssemblyBufs<double>;
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_ASSEMBLY_BUFS_EXTERN)
#undef VELTRA_ASSEMBLY_BUFS_EXTERN

}  // namespace veltra::glmm::assembled
