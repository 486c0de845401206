// glmm::pirls: the records shared by the penalized IRLS inner solves of a GLMM.
//
// - `PirlsOutcome<T>`: deviance at the mode, |u|^2, half the log-determinant of
//   I + Lambda'Z'WZ Lambda and the converged flag; a failed solve carries NaN.
// - `DualStep<T>`: the control record of a solve in dual arithmetic: the minimum number of
//   evaluations before convergence may be declared, and the optional second Newton step with
//   observed-information weights (exact derivatives of the mode for non-canonical links).
// - `ExactProfileBufs`: buffers of the exact Laplace profile of the fixed effects.
// - `BetaStep`: whether the solve holds the fixed effects or profiles them.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), section 5 (PIRLS for GLMMs, Laplace
// approximation). Memory: the records own their buffers, sized once by their builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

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

// The exact-profile buffers, sized by the workspace (the profile itself is not built yet; the
// flag is kept across solves).
struct ExactProfileBufs {
  std::vector<double> ld_grad_mode, ld_grad_beta, mode_anchor, tail_inv, spare, cluster_corr,
      coupling_sinv, cluster_factors;
  Eigen::MatrixXd curvature_matrix, border_copy;
  std::vector<double> rhs_copy, secular_work, leverages, mode_response, work_a, work_b, work_c,
      work_d;
  Eigen::MatrixXd plain_matrix;
  std::vector<double> plain_step;
  std::uint8_t exact_flag = 0;
};

// Held: the fixed effects stay as given. Profile: the solve moves them as well (doubles only),
// exact when `exact` is given.
struct BetaStep {
  bool profile = false;
  ExactProfileBufs* exact = nullptr;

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
