// glmm::assembled::assemble: the closed-form gradient of the Laplace deviance
//
//   D(theta, beta) = sum_i pw_i dev_i + |u|^2 + log det H,   H = I + Lambda'Z'WZ Lambda,
//
// over the covariance parameters theta and the fixed effects beta at the conditional mode u,
// the dependence of u on (theta, beta) included, for the blocked layout (one d x d block per
// cluster) and the structured layout (cluster blocks plus a crossed tail eliminated by the
// Schur complement S = C - B'A^-1 B).
//
// For a parameter psi: dD/dpsi = (explicit derivative at fixed u) + (dD/du)' du/dpsi, with
// du/dpsi = -(2 H_obs)^-1 d/dpsi (d pdev/du), H_obs = I + Lambda'Z' Omega Z Lambda (observed
// weights omega). Row by row:
//   explicit deviance part   -2 s_i d eta_i                         (s_i the row score)
//   explicit log-det part    tr(H^-1 dH) = 2 W_i z_i'H^-1 dz_i + h_i W'_i d eta_i
//                            (h_i = z_i'H^-1 z_i the leverage, W'_i = dW_i/deta)
//   cross matrix             d/dpsi of d(pdev)/du at fixed u
// then one solve of H_obs with the total u-gradient (its stationary part kept, so a mode that
// is not exactly stationary still gives the total derivative). Binomial-logit and Poisson reuse
// the caller's factor of H (their observed and Fisher weights coincide); every other pair builds
// and factors its own H_obs (false when it is not positive definite).
//
// Per row one block solve x = A_c^-1 zl gives the leverage zl'x and, since dZ Lambda/dtheta_k
// of a row is a single block entry (or a single crossed entry), every covariance parameter's
// block part dzl'x. In the structured layout z_i'H^-1 w_i = zl'A_c^-1 wl + `schur_row_form`,
// with S^-1 formed on the tail's connected components only and the per-cluster products
// K_c = B_c S^-1 (coupled columns) and M_c = K_c B_c'.
//
// Written once over the scalar type; instances for doubles and `dual::Dual<4, 5, 6, 8, 12>`
// (assemble.cpp). Seeded in N parameter directions (with the mode re-solved in the same
// arithmetic), the derivative slots of the output are N columns of the joint Hessian.
// References: Bates et al., J. Stat. Softw. 67 (2015), section 5 (Laplace deviance, PIRLS);
// implicit differentiation of the mode as in Kristensen et al., J. Stat. Softw. 70(5) (2016),
// section 2; the block inverse from Golub & Van Loan, Matrix Computations, 4th ed., 4.2.
// Memory: every buffer is the caller's `AssemblyBufs` (and row stream); fixed 8- and 6-slot stack
// arrays per row; nothing allocates. d > 8, more than 6 crossed entries per row, short buffers
// and out-of-range indices are Faults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glmm/assembled/assembly_bufs.h"
#include "glmm/pirls/stream_rows.h"
#include "glmm/pirls/structured.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::assembled {

// The inputs of one assembly at the mode. Number-type fields depend on (theta, beta); X, y,
// prior weights, slopes and codes are plain.
template <scalar::Scalar S>
struct AssembleInputs {
  const lmm::LmmGroupings* groupings = nullptr;
  spec::Family family;
  linalg::MatView x;                        // n x p
  std::span<const double> y;                // n
  std::span<const std::uint32_t> cluster;   // n: primary cluster of each row
  double family_param = 0.0;                // negative-binomial shape
  std::span<const std::vector<std::uint32_t>> nested_levels;  // per extra grouping: row codes
  std::span<const double> params;           // plain theta then beta (at least n_theta)
  std::span<const double> slopes;           // q - 1 per row
  std::span<const double> prior_weights;    // n (a Gamma dispersion already divided in)
  std::span<const S> eta, mu, weights;      // n each, at the mode (observed weights)
  std::span<const S> u;                     // mode order
  std::span<const S> zl;                    // n d
  std::span<const S> factors;               // G d d: L_c
  // Structured layout (read when T > 0; the row entries whenever they are given):
  std::span<const S> coupling;              // B: d x a_c per cluster at d off_c
  std::span<const std::uint32_t> coupling_ptr;   // G + 1
  std::span<const std::uint32_t> coupling_cols;  // ascending per cluster
  std::span<const S> tail_factor;           // T T dense L_S (unless the sparse tail is given)
  std::span<const S> extra_lambdas;         // per entry position
  std::span<const std::uint32_t> extra_cols;     // 6 per row
  std::span<const std::uint32_t> extra_slots;    // 6 per row: position in the cluster's list
  std::span<const std::uint8_t> extra_counts;    // per row (empty: no entries)
  std::size_t n_theta = 0, n_beta = 0, n = 0;
  // Doubles only: the buffers' tail_inv already holds S^-1 on every component, and the sparse
  // factor of S the caller's factors use (then tail_factor is not read).
  bool tail_inverse_ready = false;
  workspace::StructuredSchur* sparse_tail = nullptr;
};

// Rows read through a stream (dual Hessian of a large structured model): filled by
// `stream_fill` range after range as the row loop reaches the end of the current range.
template <scalar::Scalar S>
struct RowStream {
  std::uint8_t mode = 2;  // 0 stream without the nested lambda, 1 with it, 2 no stream
  std::size_t nested_index = 0;
  pirls::blocked_extras::StreamRows<S>* rows = nullptr;
  std::span<const S> beta;
  S nested_lambda = scalar::constant<S>(0.0);
  std::optional<std::span<const double>> offset;
  std::size_t first = 0, end = 0;  // the range the buffers hold (reset by every assembly)
  std::uint8_t pass_option = 0;    // the family pass's weighted flag
};

template <scalar::Scalar S>
struct SchurForm {
  S form, cross, tail;
};

// The Schur part of z'H^-1 w for two rows of cluster c (block parts zl, wl with x = A_c^-1 zl,
// y = A_c^-1 wl; entry values a and b on the row's tail columns): x'M_c y - cross + tail.
// Entries whose column is not in c's list contribute nothing.
template <scalar::Scalar S>
SchurForm<S> schur_row_form(const AssemblyBufs<S>& bufs, std::size_t d, std::size_t t,
                            std::span<const std::uint32_t> coupling_ptr,
                            std::span<const std::uint32_t> coupling_cols, std::size_t c,
                            std::span<const S> x, std::span<const S> y,
                            std::span<const std::uint32_t> entries, std::span<const S> a,
                            std::span<const S> b);

// Fills out[0 .. n_theta + n_beta) with dD/dtheta then dD/dbeta and returns true; false, with
// `out` untouched, when the own observed-information system does not factor. On return the
// buffers hold the explicit deviance part (`grad`), the log-determinant part (`grad_aux`), the
// cross matrix and half H_obs^-1 times the total u-gradient (`u_rhs`).
template <scalar::Scalar S>
bool assemble(const AssembleInputs<S>& in, AssemblyBufs<S>& bufs, std::span<S> out,
              RowStream<S>* stream = nullptr);

#define VELTRA_ASSEMBLE_DECL(EXT, S)                                                            \
  EXT template bool assemble<S>(const AssembleInputs<S>&, AssemblyBufs<S>&, std::span<S>,       \
                                RowStream<S>*);                                                 \
  EXT template SchurForm<S> schur_row_form<S>(                                                  \
      const AssemblyBufs<S>&, std::size_t, std::size_t, std::span<const std::uint32_t>,         \
      std::span<const std::uint32_t>, std::size_t, std::span<const S>, std::span<const S>,      \
      std::span<const std::uint32_t>, std::span<const S>, std::span<const S>);
#define VELTRA_ASSEMBLE_TYPES(X) \
  X(double) X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)
#define VELTRA_ASSEMBLE_EXTERN(S) VELTRA_ASSEMBLE_DECL(extern, S)
VELTRA_ASSEMBLE_TYPES(VELTRA_ASSEMBLE_EXTERN)
#undef VELTRA_ASSEMBLE_EXTERN

}  // namespace veltra::glmm::assembled
