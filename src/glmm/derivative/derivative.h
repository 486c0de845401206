// glmm::derivative: the gradient and Hessian of the GLMM deviance over (theta, beta) by one
// evaluation in hyper-dual numbers.
//
// All P = n_theta + p parameters are seeded at once in a hyper-dual number of the narrowest width
// N that holds them (4, 5, 6, 8, 12; P > 12 is not served), and the deviance (Laplace, blocked or
// structured, or adaptive quadrature) is evaluated with its inner solve in hyper-dual arithmetic,
// so the second derivatives carry the dependence of the modes on the parameters. For the
// non-canonical pairs the solve also takes the observed-information Newton step (the dual-step
// record); when that step failed somewhere in the first pass, the evaluation is repeated, each
// pass continuing the inner iteration from the previous pass's modes, until two successive passes
// agree to 1e-10 relative (at most 12 more passes).
//
// Reference: Fike & Alonso, "The development of hyper-dual numbers for exact second-derivative
// calculations", AIAA 2011-886; Bates et al., J. Stat. Softw. 67 (2015), section 5.
// Inputs: the point in the workspace's SE evaluation point (`ws.se.eval`), the Z values filled.
// Memory: the hyper-dual buffers are cached in the workspace (`ws.se.hyper`) and rebuilt only when
// the width or the model's shape changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::derivative {

// Status 0 written, 1 failed, 2 not available (packed layout, a structured tail above 500,
// P > 12). A Gamma dispersion phi != 1 is folded into the prior weights for the call.
std::uint8_t laplace_hessian(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                             std::size_t n_beta, std::size_t n, std::span<double> gradient,
                             Eigen::Ref<Eigen::MatrixXd> hessian);

// The hyper-dual width for P parameters: 4, 5, 6, 8, 12, or 0 when P > 12.
std::size_t hyper_width(std::size_t p_total);

// packed[i(i+1)/2 + j] into entries (i, j) and (j, i), j <= i < n.
void unpack_hessian(Eigen::Ref<Eigen::MatrixXd> matrix, std::span<const double> packed,
                    std::size_t n);

}  // namespace veltra::glmm::derivative
