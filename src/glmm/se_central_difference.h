// glmm::se over central differences: the covariance of a GLMM's fixed effects and covariance
// parameters from a central-difference Hessian of the Laplace deviance, and the "rx" factor of
// the fixed-effect Schur complement of the penalised system at the mode.
//
// Stand-in: the Hessian here is a finite-difference one (steps 1e-3 max(|x_j|, 1), inner solves
// at tolerance 1e-12 from the mode at the centre), to be replaced by the exact hyper-dual
// Hessian. Since the deviance is -2 log L, the covariance is 2 H^-1.
//
//   rx:  X'WX - X'WZ Lambda (I + Lambda'Z'WZ Lambda)^-1 Lambda'Z'WX   (W at the mode),
// the information of the fixed effects with the modes profiled out (Bates et al., J. Stat.
// Softw. 67 (2015), eq. (18), R_X).
//
// Inputs: the blocked layout; a point of n_theta + p values whose fixed effects are in the
// coordinates of the data's design. Memory: the Hessian and the Schur complement are allocated
// per call (once per fit); the inner solves run on the workspace's PIRLS scratch, whose mode
// is left at the centre's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "glmm/laplace_deviance.h"
#include "glmm/workspace.h"

namespace veltra::glmm::se {

// The lower Cholesky factor of the rx matrix at the point (its modes solved from `mode`); none
// when the solve fails or the matrix is not positive definite.
std::optional<Eigen::MatrixXd> rx_schur_llt(workspace::GlmmWorkspace& ws,
                                            const deviance::DevianceData& data,
                                            std::span<const double> point,
                                            std::span<const double> mode);

// The p x p covariance of the fixed effects into `cov`. False: from the inverted Hessian (the
// workspace's theta covariance, pivot ratio and column are then written too). True: fell back to
// the rx covariance (its factor into `root`), or left NaN when neither is available.
bool joint_hessian_cov_at(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                          std::span<const double> point, std::span<const double> mode,
                          Eigen::MatrixXd& cov, Eigen::MatrixXd& root);

}  // namespace veltra::glmm::se
