// glmm::assembled::packed_schur_gradient: the closed-form gradient of the packed layout's Laplace
// deviance over psi = (theta, beta) on the Schur form of its sparse system, for the gradient
// search.
//
// The terms are those of `packed_assemble` (Poisson and binomial-logit, whose mode system is A
// itself): per row the leverage h_i = z_i'A^-1 z_i and m_ia = z_i'A^-1 dz_i/dtheta_a, the score,
// the weight derivative, the cross columns and one adjoint solve with A. What differs is where
// the entries of A^-1 come from. A row meets one level of every grouping, so it reads A^-1 only
// within one cluster c of the eliminated grouping, between c and the tail modes c couples with
// (its list N_c), and among those tail modes. With the factor the inner solve left,
//
//   A = [D B; B' T],  L_c L_c' = D_c,  W_c = L_c^-1 B_c,  L_T L_T' = S = T - sum_c W_c'W_c,
//   S^-1 = L_T^-T L_T^-1                          (m^3 / 6 multiply-adds for L_T^-T, T modes)
//   Y_c = D_c^-1 B_c = L_c^-T W_c,   P_c = S^-1[N_c, N_c]
//   A^-1[c, N_c] = -Y_c P_c,         A^-1[c, c] = L_c^-T L_c^-1 + Y_c P_c Y_c'
//
// so the dense U x U inverse of the dense assembly (U^3 / 2, a hundred and more evaluations of
// the deviance at 800 modes) becomes the tail's own inverse and a few small products per
// cluster: about the work of one factorisation. The tail's lead columns (eliminated on their own
// rows) enter L_T from their stored values.
//
// Reference: the block inverse of a symmetric matrix through its Schur complement (Golub & Van
// Loan, Matrix Computations, 4th ed., section 3.2.11); the gradient as in packed_assemble.h.
// Memory: `PackedSchurGradientBufs`, kept by the workspace and resized only when the shape
// changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/dense_llt.h"

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
}
namespace veltra::glmm::deviance {
struct DevianceData;
}

namespace veltra::glmm::assembled {

struct PackedSchurGradientBufs {
  std::vector<double> tail;     // T x T row-major: L_T in the lower triangle, L_T^-T in the
                                // upper; or S^-1 whole (both triangles)
  std::vector<double> tail_work;  // V's copy by tiles, then V'V (the whole-tail kernels only)
  linalg::DenseLlt tail_llt;      // its trailing-update kernel and packing buffer
  std::vector<double> y, xc;    // per cluster d x k_c as the factor's W_c: Y_c and A^-1[c, N_c]
                                // (xc d x T a cluster where held T wide)
  std::vector<double> acc;      // per cluster d x d: A^-1[c, c]
  std::vector<double> pc;       // per cluster k_c x k_c, at pc_at[c]: P_c (none with S^-1 whole)
  std::vector<std::uint32_t> pc_at;  // clusters + 1
  std::vector<double> grad, grad_aux;  // P: the explicit terms
  std::vector<double> u_acc, u_acc_aux, u_rhs;  // U: the mode gradients, the adjoint
  std::vector<double> row_terms;  // 2 n: a row's -2 score and 2 omega, for the second pass
  std::vector<double> adjoint;    // P: the cross columns against the adjoint
  std::vector<double> sig;      // t x t: a row's A^-1 block
  std::vector<std::size_t> theta_slot, theta_cov;  // n_theta: the slot each moves, its covariate
  // 2t: a slot's cluster row, or for a tail slot d plus its index's place in N_c (then the
  // tail index itself at slot_at[t + k]), or d plus the tail index where A^-1[c, N_c] is held
  // T wide
  std::vector<std::uint32_t> slot_at;
};

// When the gradient pays: its work against the evaluations it saves. A gradient costs the
// tail's inverse (T^3 / 6 multiply-adds for L_T^-T, and either the whole inverse's other T^3 / 6
// or the entries the clusters' lists read, whichever is less), the clusters' products, and a
// pass over the rows (each row's A^-1 block, its leverage, and per parameter a few products of
// the slot width); an evaluation costs its inner iterations' factorisations and passes over the
// rows. The weights, the cap on the tail and the ratio that pays are set in
// packed_schur_gradient.cpp from measured fits.
struct SchurGradientCost {
  double gradient = 0.0, evaluation = 0.0;
};
SchurGradientCost packed_schur_gradient_cost(const workspace::GlmmWorkspace& ws);

// Whether the gradient search of this fit can take the gradient on the Schur form: a Laplace
// fit of the packed layout held sparse in the Schur form where the gradient pays (above),
// Poisson or binomial-logit, with exact gradients allowed.
bool packed_schur_gradient_serves(const workspace::GlmmWorkspace& ws);

// The largest tail the packed layout may hold in the Schur form for this fit: past
// pirls::packed::kSchurMaxTail only where the gradient search can take its gradient there (a
// Laplace fit with exact gradients, Poisson or binomial-logit, the tail's inverse on the 8-lane
// or 4-lane kernels). Crossed groupings with thousands of levels and a few rows a level leave such tails;
// elsewhere the general sparse factor keeps them.
std::size_t packed_schur_tail_cap(const workspace::GlmmWorkspace& ws);

// The gradient over (theta, beta in design coordinates) at the mode of the last inner solve,
// whose factor the workspace holds, into out[0 .. n_theta + n_beta); false when the form does
// not serve or the factor is not valid.
bool packed_schur_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                           std::span<const double> prior_weights, std::span<double> out);

}  // namespace veltra::glmm::assembled
