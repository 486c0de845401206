// glmm::assembled::packed_joint_hessian_columns: the exact Hessian over psi = (theta, beta) of
// the Laplace deviance of a packed-row GLMM, with its gradient, in two stages.
//
//   doubles  packed PIRLS at the point (beta held), checks, packed_assemble, and the mode
//            sensitivities S[., k] = du/dpsi_k = -1/2 H^-1 cross_k from the factor it left
//   duals    ceil(P / N) passes of N seeded directions: the modes enter as u + S eps, the
//            slot values M + dM/dtheta eps (M is linear in theta, so both are exact to first
//            order), then eta, the family pass, observed weights and packed_assemble in
//            dual::Dual<N>; the N derivative slots of the gradient are N Hessian columns.
//
// No Newton iteration runs in duals: the first-order mode expansion is all the first
// derivative of the gradient needs. Status: 0 written, 1 the solve at the point failed (not
// converged, deviance not finite), 2 not available (eta out of range, a factorization failed;
// the caller takes its next route). The modes of the workspace are the same on return as on
// entry; its beta, factor buffer, slot values and PIRLS state are left at the point.
// The Hessian is written column by column as assembled, not symmetrised.
//
// Reference: Skaug & Fournier, Comput. Stat. Data Anal. 51 (2006) (Laplace derivatives through
// the implicit mode); forward-mode duals as in Griewank & Walther, Evaluating Derivatives (2nd
// ed., 2008), chapter 3. Memory: the double stage's buffers (`PackedGradientBufs`) and the dual
// scratch are cached in the workspace and reused while the shape holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "glmm/assembled/assembly_bufs.h"
#include "linalg/view.h"

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
}
namespace veltra::glmm::deviance {
struct DevianceData;
}
namespace veltra::glmm::derivative {
template <scalar::Scalar X>
struct GlmmDualBufs;
}

namespace veltra::glmm::assembled {

// The double stage's results, carried into the dual passes (U modes, P parameters):
//   bufs         AssemblyBufs<double> for (P, U, n, 0, 1, 0, own factor, t)
//   mode_sens    max(U P, 1): column k at k U is du/dpsi_k
//   gradient     P: the gradient at the point
//   saved_modes  max(U, 1): the workspace's modes on entry
//   point_modes  max(U, 1): the modes at the point
struct PackedGradientBufs {
  AssemblyBufs<double> bufs;
  std::vector<double> mode_sens;
  std::vector<double> gradient;
  std::vector<double> saved_modes;
  std::vector<double> point_modes;

  static PackedGradientBufs for_shape(std::size_t p, std::size_t u, std::size_t n, std::size_t t,
                                      bool own);
  // Whether a kept record serves this shape.
  bool fits(std::size_t p, std::size_t u, std::size_t n, std::size_t t, bool own) const;
};

// The packed assembly over doubles on the state the last packed inner solve left in the workspace
// (slot values, eta, mu, working weights, modes) into out[0 .. n_theta + n_beta); prior_weights
// are those of that solve (a Gamma dispersion divided in). False when a factorization failed.
bool packed_gradient_at_mode(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                             std::span<const double> y, std::span<const double> prior_weights,
                             std::size_t n_beta, std::size_t n, AssemblyBufs<double>& bufs,
                             std::span<double> out);

// The gradient search's gradient of a packed Laplace fit over (theta, beta in design
// coordinates) at the point of its last evaluation, on the assembly buffers of the packed
// route's cache. The sparse form of the system (256 modes and more) takes the gradient on its
// Schur form (packed_schur_gradient.h) and declines (false, nothing written) where that does not
// serve: the dense inverse of the assembly costs a hundred evaluations and more there.
bool packed_search_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                            std::span<const double> prior_weights, std::span<double> out);

// See the header comment. x: n x n_beta; grad_out receives min(P, its length) entries;
// hess_out at least P x P.
std::uint8_t packed_joint_hessian_columns(workspace::GlmmWorkspace& ws, linalg::MatView x,
                                          std::span<const double> y,
                                          std::span<const std::uint32_t> cluster_ids,
                                          std::size_t n_beta, std::size_t n,
                                          std::span<double> grad_out, linalg::MutMatView hess_out);

// The dual stage at width N on the workspace after the double stage: 0 when every pass wrote
// its columns, 2 when a factorization failed in a pass (earlier columns stay written).
template <int N>
std::uint8_t packed_hessian_chunks(derivative::GlmmDualBufs<dual::Dual<N>>& bufs,
                                   const workspace::GlmmWorkspace& ws, linalg::MatView x,
                                   std::span<const double> y, std::size_t n_beta, std::size_t n,
                                   const PackedGradientBufs& pg, std::span<double> grad_out,
                                   linalg::MutMatView hess_out);

}  // namespace veltra::glmm::assembled
