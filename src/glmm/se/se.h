// glmm::se: the covariance of a GLMM's fixed effects.
//
// From the Hessian H of the fitted deviance (-2 log L up to constants) over the outer parameters
// x = (theta, beta): cov(beta) = 2 [H^-1]_beta,beta, the fixed-effect block of the inverse of the
// joint Hessian (not the inverse of H's beta block). H comes from the first route that serves
// the model:
//   1 the exact joint Hessian of the closed-form gradient in dual numbers;
//   2 central differences of the analytic quadrature gradient (quadrature, one random effect);
//   3 the hyper-dual Hessian of the deviance itself (glmm/derivative/derivative.h, P <= 12);
//   4 second differences of the deviance, 1 + 2 P^2 evaluations, each inner solve restarted
//     from the modes of the optimum; on the packed layout from their first-order prediction
//     (du/dx from solves with the optimum's factor), converged by chord steps on the last
//     solve's factor (or Newton steps) and evaluated with one factorisation
//     (`packed_mode_slopes`, `packed_newton_deviance`).
// A negative-binomial shape and an estimated Gamma dispersion are not among x; H is bordered by
// one row and column for the log shape (differences of the deviance plus the saturated term) or
// the log dispersion (from the penalized deviance at the mode). When no route gives a positive
// definite H, the covariance falls back on the inverse of the fixed-effect Schur complement
//   S = X'WX - X'WZ Lambda (I + Lambda'Z'WZ Lambda)^-1 Lambda'Z'WX    (W at the mode),
// lme4's RX'RX (Bates et al., J. Stat. Softw. 67 (2015), eq. (18)), which is also the "rx"
// standard-error source (`rx_schur_llt`, `rx_cov_into`). `schur_fill` forms S per layout as
// R'WR + N'N with N = A^-1 M', M = X'WZ Lambda, R = X - Z Lambda N, which is S and positive
// semidefinite by construction; a design with nearly dependent columns is factored again in a
// basis orthogonalised with respect to the prior weights (Givens rotations of the weighted
// rows).
//
// Inputs: a workspace whose last inner solve was at the optimum (weights, factors, modes).
// Memory: the evaluation point, saved modes and means, the Schur matrices and the hyper-dual
// buffers live in the workspace (`SeScratch`), the quadrature-gradient workspace is the one the
// gradient search uses (`workspace::quadrature_gradient`); the driver allocates only the
// bordered matrix, the border gradients and the factor and inverse of H.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <Eigen/Core>

#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"
#include "linalg/cholesky.h"
#include "linalg/view.h"
#include "lmm/kernel/design_qr.h"

namespace veltra::glmm::se {

// Status of a Hessian route.
inline constexpr std::uint8_t kWritten = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kNotAvailable = 2;

// Dispersion border of the driver.
inline constexpr std::uint8_t kBorderGamma = 0;  // log dispersion, from the penalized deviance
inline constexpr std::uint8_t kBorderNb = 1;     // log negative-binomial shape
inline constexpr std::uint8_t kBorderNone = 2;

// The data the driver hands to every route and evaluation.
struct SeInputs {
  // The deviance's view of the fit; its design (`hessian_design`) is the fit's X or X in the
  // search coordinates of the workspace's BetaScale (then so are the fixed effects of the point).
  deviance::DevianceData data;
  linalg::MatView design;    // the fit's own X (Z values, the Schur-complement fallback)
  bool search_basis = false; // data.x is in search coordinates
  // Negative binomial: the (response, multiplicity) pairs of the saturated log-likelihood.
  std::span<const std::pair<double, double>> nb_groups;
};

// The covariance of beta into out (p x p). The point is the workspace's `params` (theta, beta,
// P = n_theta + p entries; beta in the coordinates of data.x). False: from the inverted Hessian
// (theta's covariance, the pivot record written too). True: the Schur-complement covariance in
// the coordinates of `design` (its factor B, cov = B'B, in the estimates' covariance root), or
// NaN everywhere when that fails as well or the deviance at the optimum is not finite; `se.not_pd`
// tells whether the fallback came from a finite Hessian that does not factor. Every way
// out restores the evaluation point, modes and means, clears the warm start and the tolerance
// override and leaves the negative-binomial shape bitwise as found.
bool joint_hessian_cov_at(workspace::GlmmWorkspace& ws, const SeInputs& in,
                          double dispersion_curvature, std::size_t p, std::size_t n,
                          Eigen::MatrixXd& out, std::uint8_t mode);

// sum_i w_i d(y_i, mu_i) + |u|^2 at the workspace's current eta, mu and modes.
double penalized_deviance_at_mode(const workspace::GlmmWorkspace& ws,
                                  const deviance::DevianceData& data, std::size_t n);

// Packed layout, after an inner solve at a point x (the solve's modes, linear predictor, means,
// observed weights and factor still in the workspace): du/dx, the modes' first-order change
// along each of the P outer parameters (theta, then beta in the coordinates of data.x), into
// `se.mode_slopes` (n_modes x P). False when the factor is not at hand or a slope is not finite.
bool packed_mode_slopes(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                        std::size_t n);

// The workspace's modes moved by h along the slope of outer parameter k from
// `packed_mode_slopes`: u += h du/dx_k.
void move_modes_along_slope(workspace::GlmmWorkspace& ws, std::size_t k, double h);

// Packed layout: the Laplace deviance at `point` (theta, beta; P entries) from the modes the
// workspace holds, meant for a start near the mode (a first-order prediction from the slopes
// above). First chord steps on the factor the last solve left, when it is at hand (a nearby
// point's system standing in for this one's: a solve a step, no factorisation), kept while each
// decrement falls below a hundredth of the last, until one is at most 1e-28 (1 + |deviance|);
// else Newton steps (at most three, each decrement g'A^-1 g below the last) until one's is at
// most 1e-12 (1 + |deviance|), which from an O(h^2) start is the first and leaves O(h^4). Then
// the evaluation at the modes, as the inner solve evaluates its converged modes. True with the
// value; false (value untouched) when the steps do not get there or on any numerical trouble,
// and the caller runs the full inner solve. The workspace is left as an inner solve leaves it.
bool packed_newton_deviance(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                            std::span<const double> point, double& value);

// The deviance at the base point moved by steps[k] in coordinate indices[k] (the first two pairs
// only), the inner solve restarted from the saved modes (warm start) or from zero; on the packed
// layout with slopes at the base point (`se.predicted`), from the modes' first-order prediction,
// by `packed_newton_deviance` where it serves.
double fd_eval(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
               std::span<const std::size_t> indices, std::span<const double> steps);

// ((f(+,+) - f(+,-)) - f(-,+) + f(-,-)) / (4 h_i h_j), evaluated in that order.
double mixed_diff(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                  std::size_t i, std::size_t j, double h_i, double h_j);

// Route 2: column i of out from the analytic quadrature gradients at x^ +- h_i e_i, h_i =
// 1e-5 max(|x^_i|, 1); checked for symmetry (1e-6 sqrt|H_ii H_jj|) and symmetrised. 0 or 2.
std::uint8_t agq_gradient_difference_hessian(workspace::GlmmWorkspace& ws,
                                             const deviance::DevianceData& data, std::size_t p,
                                             std::size_t n, Eigen::Ref<Eigen::MatrixXd> out);

// Route 1, the exact joint Hessian over (theta, beta) and the gradient: the status of the
// exact-derivative entry point, 2 while that is not part of the build.
std::uint8_t exact_joint_hessian(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                                 std::size_t p, std::size_t n, std::span<double> gradient,
                                 Eigen::Ref<Eigen::MatrixXd> hessian);

// The closed-form gradient at the base point and its part at fixed modes (the derivative of the
// penalized deviance); false where it does not apply.
bool exact_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                    std::size_t p, std::size_t n, std::span<double> gradient,
                    std::optional<std::span<double>> deviance_part);

// ---------------------------------------------------------------- the Schur complement

// Row i of Z Lambda in the blocked layout: z = (1, the row's slope values), entry j =
// sum_{k >= j} z_k Lambda[k][j]; entries q .. 7 zero.
std::array<double, 8> blocked_m_row(const workspace::GlmmWorkspace& ws, std::size_t i);

// S of the penalized system the last inner solve left, for the p columns of xt, into ws.se.s.
// False only for the packed layout when its factor is unusable.
bool schur_fill(workspace::GlmmWorkspace& ws, linalg::MatView xt,
                std::span<const std::uint32_t> cluster_codes, std::size_t n);

// The lower Cholesky factor of S, and the change of basis when S was factored in the
// orthogonalised basis (S~ = L L', S = U' S~ U). Writes the conditioning record.
struct RxFactor {
  linalg::SeqLlt factor;
  std::optional<lmm::kernel::DesignQr> basis;
};
std::optional<RxFactor> rx_schur_llt(workspace::GlmmWorkspace& ws, linalg::MatView x,
                                     std::span<const std::uint32_t> cluster_codes, std::size_t n);

// S^-1 into out (p x p) and its factor B (cov = B'B) into the estimates' covariance root.
bool rx_cov_into(workspace::GlmmWorkspace& ws, linalg::MatView x,
                 std::span<const std::uint32_t> cluster_codes, std::size_t p, std::size_t n,
                 Eigen::MatrixXd& out);

}  // namespace veltra::glmm::se
