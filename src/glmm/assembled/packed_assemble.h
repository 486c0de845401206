// glmm::assembled::packed_assemble: the closed-form gradient of the Laplace deviance of the
// packed-row layout over the outer parameters psi = (theta, beta), taken along the mode,
//
//   D(psi) = sum_i pw_i dev_i + |u|^2 + log det A,   A = I + sum_i W_i z_i z_i',
//   dD/dpsi_k = dD/dpsi_k |_u + (dD/du)' du/dpsi_k,   du/dpsi_k = -(2 H)^-1 cross_k,
//
// where z_i is row i of Z Lambda (its t packed values M(i, .) at the mode columns c(i, .)),
// cross_k = d/dpsi_k of the u-gradient of sum pw dev + |u|^2 at fixed u, and H the u-Hessian
// of that penalized deviance over 2: A itself for Poisson and binomial-logit (observed and
// Fisher weights agree there), else C = I + sum_i omega_i z_i z_i' with the observed weights
// omega_i. The mode enters through one adjoint solve with H, not one solve per parameter, and
// the residual u-gradient (v_dev + 2u) is kept rather than assumed zero, so the assembly gives
// the total derivative also at a mode that is not exactly stationary and, evaluated in
// `dual::Dual`, exact Hessian columns from seeded parameters and modes.
//
// Per row: h_i = z_i'A^-1 z_i (leverage), s_i the score, W'_i the eta-derivative of the weight
// (of the observed weight for the non-canonical pairs, whose omega_i is W_i), and for theta_k
// etadot_ik = dM(i,.)/dtheta_k . u[c] and m_ik = z_i'A^-1 dz_i/dtheta_k:
//   grad_dev  += -2 s_i (x_i ; etadot_i)          grad_logdet += h_i W'_i (x_i ; etadot_i)
//                                                  grad_logdet[k] += 2 W_i m_ik
//   cross[.,k] += 2 omega_i z_i (x_i ; etadot_i) - 2 s_i dz_i/dtheta_k
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), section 5 (Laplace deviance); the
// implicit-function derivative of the mode follows Skaug & Fournier, Comput. Stat. Data Anal.
// 51 (2006), section 2. The dense J x J system is factored with `blocked_chol` (row-major lower
// triangle) and inverted from its factor with `blocked_inverse` (glmm/assembled/packed_dense.h).
//
// Inputs: the packed part of the buffers (`row_k_vals`, `row_a` eta, `row_b` mu, `row_c` the
// weights W, `h_b` the modes) is filled by the caller; spans shorter than the shape are Faults.
// Memory: everything lives in the caller's `AssemblyBufs` (built with k = t); nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "glmm/assembled/assembly_bufs.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::assembled {

// The fixed inputs of one packed assembly, borrowed.
struct PackedAssemblyInput {
  const lmm::LmmGroupings* groupings = nullptr;  // the terms behind dM/dtheta
  spec::Family family;
  linalg::MatView x;                      // n x n_beta
  std::span<const double> covariates;     // the random-effect slope values (fill_z_f64)
  std::span<const double> y;              // n
  double shape = 0.0;                     // negative-binomial shape
  std::span<const double> prior_weights;  // n
  std::span<const std::uint32_t> cols;    // n t: the mode index of every slot
  std::size_t t = 0;                      // slots per row
  std::size_t n_modes = 0;                // J
  std::size_t n_theta = 0;
  std::size_t n_beta = 0;
  std::size_t n = 0;
};

// Whether the pair builds its own observed-information system C for the adjoint solve: every
// pair but Poisson and binomial-logit.
bool own_factor(spec::Family family);

// The order of the dense block that a dual assembly factors and inverts: the tail left after
// the primary clusters are eliminated, when it does so (Poisson and binomial-logit, no nested
// grouping, the elimination's buffers within the u x u system's), else all n_modes modes.
std::size_t dual_block_modes(const lmm::LmmGroupings& g, spec::Family family, std::size_t n_modes);

// Writes the gradient over (theta, beta) into out[0 .. n_theta + n_beta) and returns true; false,
// with out untouched, when A or C is not positive definite. On true `param_u` holds the cross
// columns and, over doubles, `hh_a` the factor of A, `hh_b` A^-1 and `hh_obs` the factor of C
// (own-factor pairs); a dual instance may instead eliminate the primary blocks in `hh_a` and
// `hh_b` (the blocks' inverses, the tail's Schur complement and the entries of A^-1 it reads).
template <scalar::Scalar T>
bool packed_assemble(const PackedAssemblyInput& in, AssemblyBufs<T>& bufs, std::span<T> out);

#define VELTRA_PACKED_ASSEMBLE_DECL(EXT, T) \
  EXT template bool packed_assemble<T>(const PackedAssemblyInput&, AssemblyBufs<T>&, std::span<T>);
#define VELTRA_PACKED_ASSEMBLE_EXTERN(T) VELTRA_PACKED_ASSEMBLE_DECL(extern, T)
VELTRA_PACKED_ASSEMBLE_EXTERN(double)
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_PACKED_ASSEMBLE_EXTERN)
#undef VELTRA_PACKED_ASSEMBLE_EXTERN

}  // namespace veltra::glmm::assembled
