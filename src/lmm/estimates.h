// Post-fit pieces shared by the LMM and GLMM drivers.
//
// `canonicalize_pinned_blocks` rewrites every covariance block of theta (2 <= k <= 8) that has
// a diagonal entry pinned at the zero boundary (at most 1e-4) as the canonical lower factor of
// the covariance it represents, so that a pinned direction is an exact zero column.
// `joint_wald_chi_sq` is beta_S' (sigma2 W_S' W_S)^-1 beta_S over the target columns S of W, by
// modified Gram-Schmidt on W_S (W_S = Q R, so the z values are R^-T beta_S).
// Inputs: theta laid out as lmm/groupings.h says; W with at least as many columns as the
// largest target, Q with one column per target and W's rows, b one entry per target.
// Memory: fixed-size stack buffers and the caller's scratch; only the short list of theta
// blocks is allocated, once per call.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>

#include "lmm/groupings.h"

namespace veltra::lmm {

// True when any theta entry changed (in any bit).
bool canonicalize_pinned_blocks(const LmmGroupings& layout, std::span<double> theta);

// NaN unless sigma2 is finite and > 0, targets and beta are non-empty, every target indexes
// beta and every column norm met in the Gram-Schmidt sweep is finite and > 0.
double joint_wald_chi_sq(const Eigen::MatrixXd& w, std::span<const double> beta,
                         std::span<const std::uint32_t> targets, Eigen::MatrixXd& q,
                         std::span<double> b, double sigma2);

}  // namespace veltra::lmm
