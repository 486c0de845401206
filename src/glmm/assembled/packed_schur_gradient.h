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

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
}
namespace veltra::glmm::deviance {
struct DevianceData;
}

namespace veltra::glmm::assembled {

struct PackedSchurGradientBufs {
  std::vector<double> tail;     // T x T row-major: L_T in the lower triangle, L_T^-T in the upper
  std::vector<double> y, xc;    // per cluster d x k_c as the factor's W_c: Y_c and A^-1[c, N_c]
  std::vector<double> acc;      // per cluster d x d: A^-1[c, c]
  std::vector<double> pc;       // per cluster k_c x k_c, at pc_at[c]: P_c
  std::vector<std::uint32_t> pc_at;  // clusters + 1
  std::vector<double> grad, grad_aux;  // P: the explicit terms
  std::vector<double> u_acc, u_acc_aux, u_rhs;  // U: the mode gradients, the adjoint
  std::vector<double> cross;    // U x P, column k at k U
  std::vector<double> dm, sig;  // t and t x t: a row's theta derivative and its A^-1 block
  std::vector<std::uint32_t> slot_at;  // t: a slot's cluster row, or its tail index's place in N_c
};

// When the gradient pays: the tail's inverse (T^3 / 6 multiply-adds, on kernels several times
// slower than the factorisation's) at most kSchurGradientFactors numeric factorisations of the
// system (PackedSparse::factor_work), and a tail of at most kSchurGradientTail modes. Measured
// on crossed Poisson fits with random slopes (675-1,130 rows, 4 and 6 covariance parameters;
// one core, old and new trees side by side): at T = 230-400 and a ratio of 1.6-4.1 the search
// took 16-29 evaluations (84-92 where a slope's variance is near zero and the polish follows)
// instead of 130-283, in 0.3-0.6 of the time; at a ratio of 11 (T = 331, a tail of many
// lead columns and cheap factorisations) it took 2-5 times as long, and at T = 448-460 with the
// polish twice as long.
inline constexpr double kSchurGradientFactors = 5.0;
inline constexpr std::size_t kSchurGradientTail = 400;

// Whether the gradient search of this fit can take the gradient on the Schur form: a Laplace
// fit of the packed layout held sparse in the Schur form where the gradient pays (above),
// Poisson or binomial-logit, with exact gradients allowed.
bool packed_schur_gradient_serves(const workspace::GlmmWorkspace& ws);

// The gradient over (theta, beta in design coordinates) at the mode of the last inner solve,
// whose factor the workspace holds, into out[0 .. n_theta + n_beta); false when the form does
// not serve or the factor is not valid.
bool packed_schur_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                           std::span<const double> prior_weights, std::span<double> out);

}  // namespace veltra::glmm::assembled
