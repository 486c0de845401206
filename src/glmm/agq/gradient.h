// glmm::agq_gradient: the exact gradient of the adaptive Gauss-Hermite deviance in (theta, beta)
// for one random intercept per cluster (q = 1, blocked layout, no extra grouping) with the
// Poisson family or the binomial family with the logit or probit link.
//
//   D = -2 sum_j [ ln(sqrt(2) / L_j) + ln sum_k exp(psi_jk) ] + terms free of (theta, beta),
//   psi_jk = -b_jk^2 / 2 + sum_{i in j} w_i l_i(f_i + theta b_jk) + ln w_k + z_k^2,
//   b_jk = u_j + sqrt(2) z_k / L_j,   L_j^2 = H_j = 1 - theta^2 sum_{i in j} l_i''(eta_i(u_j)),
//
// with u_j the conditional mode left by the last inner solve and f_i = x_i beta + offset_i. The
// nodes move with u_j and L_j; their derivatives follow from the mode equation
// theta sum_i l_i'(f_i + theta u) = u by implicit differentiation (third derivatives of the row
// log-likelihoods enter). No term is dropped because the mode is stationary, so the result is
// the gradient of the quadrature deviance as evaluated, not of an approximation to it.
//
// Reference: Liu & Pierce, Biometrika 81 (1994); Pinheiro & Bates, J. Comput. Graph. Stat. 4
// (1995), section 3.
//
// Memory: `AgqGd::for_shape` sizes every work vector once for (p, nagq); `assemble` allocates
// nothing and keeps nothing between calls except the per-node log weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "glmm/agq/rules.h"
#include "glmm/workspace/scratch.h"
#include "linalg/view.h"

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
}

namespace veltra::glmm::agq_gradient {

struct AgqGradScratch {
  std::vector<double> curv_x;           // p: sum over the cluster of d2_i x_im
  std::vector<double> third_x;          // p: sum over the cluster of d3_i x_im
  std::vector<double> mode_deriv;       // p + 1: du_j / d(theta, beta_m)
  std::vector<double> log_scale_deriv;  // p + 1: d ln(1 / L_j) / d(theta, beta_m)
  std::vector<double> node_score_x;     // K p: per node, sum of w_i s_ik x_im
  std::vector<double> node_score;       // K: per node, sum of w_i s_ik
  std::vector<double> node_log;         // K: psi_k
  std::vector<double> node_b;           // K: node position b_k
  std::vector<double> node_log_weight;  // K: ln w_k + z_k^2, fixed at creation
  std::size_t n_beta = 0;
  std::size_t nagq = 0;
};

struct AgqGd {
  agq::ClusterRowIndex index;  // empty until rebuilt from the fit's cluster codes
  AgqGradScratch scratch;

  // Zero-filled work vectors for p fixed effects and the nagq-node rule (odd, 1 .. 25; a count
  // outside the table is a Fault).
  static AgqGd for_shape(std::size_t n_beta, std::uint8_t nagq);
};

// Whether the workspace's fit has the shape `assemble` differentiates: nagq >= 2, q = 1, blocked
// layout, no extra grouping, Poisson or binomial logit or probit.
bool covers(const workspace::GlmmWorkspace& ws);

// out[0] = dD/dtheta, out[1 + m] = dD/dbeta_m at the point of the last inner solve, whose modes
// (`u`) and fixed parts of the linear predictor (`eta_fixed`) `pirls` holds; theta[0] is the
// standard deviation of the intercept. Entries after p + 1 are left alone. False when some linear
// predictor, at a mode or a node, reached the family's bound (|eta| >= 700 for Poisson, infinite
// for binomial); the output is written in full either way and may then hold non-finite values,
// as it may for a cluster whose node terms are all -inf or NaN. A family and link that `covers`
// rejects is a Fault, as are buffers shorter than the shape needs.
bool assemble(std::uint8_t family, std::uint8_t link, std::size_t n_clusters,
              const workspace::PirlsScratch<double>& pirls, std::span<const double> prior_weights,
              linalg::MatView design, std::span<const double> y,
              const agq::ClusterRowIndex& index, std::span<const double> theta,
              AgqGradScratch& scratch, std::span<double> out);

}  // namespace veltra::glmm::agq_gradient
