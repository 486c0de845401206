// glmm::GlmmFit, the summary record of one outer optimisation, glmm::GlmmEstimates, the bulky
// results it leaves in the workspace, and glmm::nan_fit, the failure outcome.
//
// The fit driver reads both after `glmm::fit_glmm` (fit/glmm_road.cpp): the record gives the
// log-likelihood (from `objective`), the boundary and convergence codes and the note flags; the
// estimates give the fixed effects on the caller's scale, their covariance and per-coefficient
// statistics, the covariance of theta, the random-effect modes and the fitted means.
// Memory: `GlmmEstimates` is sized once per workspace (`for_shape`) and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace veltra::glmm {

struct GlmmFit {
  std::uint64_t pinned_mask = 0;  // bit k: the k-th diagonal theta position pinned at 0
  std::uint64_t evaluations = 0;
  double joint_wald = std::numeric_limits<double>::quiet_NaN();
  double objective = std::numeric_limits<double>::infinity();  // deviance + dispersion term
  std::uint8_t boundary = 2;  // 0 interior, 1 pinned at zero, 2 no optimum
  std::uint8_t converged = 0;
  std::uint8_t hessian_se_fallback = 0;
  std::uint8_t exact_profile_fallback = 0;
  std::uint8_t gradient_search_fallback = 0;
  std::uint8_t se_unavailable = 0;
  std::uint8_t precision_limited = 0;
  std::uint8_t separated = 0;
  // 1 + the random-effect block (0 the primary grouping, then the further groupings in
  // declaration order) whose growing variance kept lowering the objective: the fit reached no
  // optimum. 0: none.
  std::uint32_t rising_grouping = 0;
  // A fit that reached no optimum: the rows whose linear predictor sat at the log link's clamp
  // (|eta| 700, means past e^700) where it ended. The likelihood there still changes with those
  // rows' means, which the doubles no longer hold. 0: none, or a fit that converged.
  std::uint32_t rows_at_clamp = 0;
  // A Gamma fit whose log dispersion ran to its bound (the fit fails there): 1 the lower bound,
  // 2 the upper. 0: neither.
  std::uint8_t dispersion_at_bound = 0;
};

struct GlmmEstimates {
  std::vector<double> beta_estimate;  // p, caller's columns
  std::vector<double> coef_variance;  // p, listed coefficients only
  std::vector<double> coef_wald;      // p
  Eigen::MatrixXd coef_covariance;    // p x p, NaN but the listed pairs
  Eigen::MatrixXd theta_covariance;   // n_theta x n_theta, NaN unless the Hessian route filled it
  Eigen::MatrixXd wald_factor;        // p x p: V[i][j] = f_i . f_j for listed columns
  Eigen::MatrixXd covariance_root;    // p x p, design coordinates
  std::vector<double> fitted;         // n: means at the final point
  double pivot_ratio = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t pivot_column = 0;
  std::uint8_t unconverged_at_end = 0;

  static GlmmEstimates for_shape(std::size_t n, std::size_t p, std::size_t n_theta);
};

// The failure outcome: NaN fixed effects, covariance block, pivot ratio and the listed
// variances and Wald values; the record with objective +inf, boundary 2, not converged, and the
// fallback flags given. A listed index beyond the per-coefficient vectors is a Fault.
void nan_fit(GlmmFit& out, GlmmEstimates& est, std::span<const std::uint32_t> reported,
             std::uint64_t evaluations, std::uint8_t exact_profile_fallback,
             std::uint8_t gradient_search_fallback);

}  // namespace veltra::glmm
