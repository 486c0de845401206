// glmm::pirls: the records shared by the penalized IRLS inner solves of a GLMM.
//
// - `PirlsOutcome<T>`: deviance at the mode, |u|^2, half the log-determinant of
//   I + Lambda'Z'WZ Lambda and the converged flag; a failed solve carries NaN.
// - `DualStep<T>`: the control record of a solve in dual arithmetic: the minimum number of
//   evaluations before convergence may be declared, and the optional second Newton step with
//   observed-information weights (exact derivatives of the mode for non-canonical links), or,
//   structured layout with Fisher weights equal to the observed ones, the plain-double factor
//   of the system at converged starting modes: the solve then makes one step whose value part
//   is zero and whose derivative parts are that factor's solves of the residual's derivative
//   parts (du/dpsi by the implicit-function theorem), so no Newton system is factored in duals.
// - `ExactProfileBufs`: buffers of the exact Laplace profile of the fixed effects.
// - `BetaStep`: whether the solve holds the fixed effects or profiles them.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), section 5 (PIRLS for GLMMs, Laplace
// approximation). Memory: the records own their buffers, sized once by their builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "linalg/view.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::pirls {

template <scalar::Scalar T>
struct PirlsOutcome {
  T deviance = scalar::constant<T>(std::numeric_limits<double>::quiet_NaN());
  T penalty = scalar::constant<T>(std::numeric_limits<double>::quiet_NaN());
  T half_logdet = scalar::constant<T>(std::numeric_limits<double>::quiet_NaN());
  bool converged = false;
};

template <scalar::Scalar T>
struct DualStep {
  std::vector<T> obs_blocks;      // G*q*q: per-group observed-weight blocks of the blocked layout
  std::vector<T> cluster_blocks;  // structured layout: cluster-block copies
  std::vector<T> coupling;        // structured layout: coupling copies
  std::vector<T> tail;            // structured layout: tail copies
  std::vector<T> step;            // the right-hand sides, solved into the second step
  // The plain factor of the starting modes' system (structured layout, dense tail) and one
  // system-order column of work; empty: the solve iterates.
  std::span<const double> plain_blocks, plain_coupling, plain_tail;
  std::vector<double> plain_work;
  std::size_t min_evals = 0;
  bool enabled = false;
  bool valid = false;

  // A record for the blocked layout with G groups of q effects, every buffer zero.
  static DualStep blocked(std::size_t g, std::size_t q, std::size_t min_evals, bool enabled) {
    DualStep d;
    const T zero = scalar::constant<T>(0.0);
    d.obs_blocks.assign(g * q * q == 0 ? 1 : g * q * q, zero);
    d.step.assign(g * q == 0 ? 1 : g * q, zero);
    d.min_evals = min_evals;
    d.enabled = enabled;
    return d;
  }
};

// The buffers of the exact Laplace profile of the fixed effects, sized by the workspace and kept
// across solves. Blocked layout (G groups of q, n rows, p fixed effects):
//   ld_grad_mode     G q   d log det H / du, then H^-1 times it per group
//   ld_grad_beta     p     d log det H / d beta, direct, then along the profile
//   mode_anchor      G q   the modes saved at the last exact-mode acceptance
//   cluster_factors  G q q a copy of the group factors of the evaluated point
//   curvature_matrix p x p K = 1/2 d2 log det H / d beta2, or zero while it is off
//   border_copy, rhs_copy, secular_work, plain_matrix, plain_step: the border solve's own
//   leverages       n     zl_i'H^-1 zl_i
//   mode_response   G q p the solved coupling as rows
//   work_a (n: t_i), work_b (p p: K before halving), work_c (p: a profiled row),
//   work_d (G q(q+1)/2 p: per group and pair, sums of w' zl_k zl_l xt)
//   exact_flag       the curvature is on; carried from one solve to the next
// tail_inv, spare, cluster_corr, coupling_sinv serve the structured layout.
struct ExactProfileBufs {
  std::vector<double> ld_grad_mode, ld_grad_beta, mode_anchor, tail_inv, spare, cluster_corr,
      coupling_sinv, cluster_factors;
  Eigen::MatrixXd curvature_matrix, border_copy;
  std::vector<double> rhs_copy, secular_work, leverages, mode_response, work_a, work_b, work_c,
      work_d;
  Eigen::MatrixXd plain_matrix;
  std::vector<double> plain_step;
  std::uint8_t exact_flag = 0;

  // Every buffer of the blocked layout, zero.
  static ExactProfileBufs blocked(std::size_t n, std::size_t g, std::size_t q, std::size_t p) {
    const auto one = [](std::size_t v) { return v < 1 ? std::size_t{1} : v; };
    const auto pi = static_cast<Eigen::Index>(p);
    ExactProfileBufs e;
    e.ld_grad_mode.assign(one(g * q), 0.0);
    e.ld_grad_beta.assign(p, 0.0);
    e.mode_anchor.assign(one(g * q), 0.0);
    e.tail_inv.assign(1, 0.0);
    e.spare.assign(1, 0.0);
    e.cluster_corr.assign(1, 0.0);
    e.coupling_sinv.assign(1, 0.0);
    e.cluster_factors.assign(one(g * q * q), 0.0);
    e.curvature_matrix = Eigen::MatrixXd::Zero(pi, pi);
    e.border_copy = Eigen::MatrixXd::Zero(pi, pi);
    e.plain_matrix = Eigen::MatrixXd::Zero(pi, pi);
    e.rhs_copy.assign(p, 0.0);
    e.secular_work.assign(p, 0.0);
    e.plain_step.assign(p, 0.0);
    e.leverages.assign(one(n), 0.0);
    e.work_a.assign(one(n), 0.0);
    e.mode_response.assign(one(g * q * p), 0.0);
    e.work_b.assign(one(p * p), 0.0);
    e.work_c.assign(one(p), 0.0);
    e.work_d.assign(one(p * g * q * (q + 1) / 2), 0.0);
    return e;
  }
};

// Held: the fixed effects stay as given. Profile: the solve moves them as well (doubles only),
// exact when `exact` is given, with the caller's buffers:
//   coupling         G q x p  B = Lambda'Z'WX
//   solved_coupling  G q x p  C = H^-1 B, contiguous columns
//   border           p x p    S, left holding its Cholesky factor (plain profile)
//   border_grad      p        g, then the beta step
//   beta_prev        p        beta at the last accepted point
//   solve_scratch             handed to the border solve
// border_at_mode: the caller reads C and S's factor after the solve, so they must be those of
// the returned point (the packed layout's solve otherwise may leave those of an earlier one).
struct BetaStep {
  bool profile = false;
  ExactProfileBufs* exact = nullptr;
  linalg::MutMatView coupling;
  linalg::MutMatView solved_coupling;
  linalg::MutMatView border;
  std::span<double> border_grad;
  std::span<double> beta_prev;
  std::span<double> solve_scratch;
  bool border_at_mode = false;

  static BetaStep held() { return {}; }
};

// 1e-9 for Poisson and binomial-logit, 1e-8 for every other family and link: the inner-solve
// tolerance when the caller gives none.
inline double default_tolerance(spec::Family family) {
  const bool tight = family.tag == spec::FamilyTag::Poisson ||
                     (family.tag == spec::FamilyTag::Binomial && family.link_code() == 0);
  return tight ? 1e-9 : 1e-8;
}

}  // namespace veltra::glmm::pirls
