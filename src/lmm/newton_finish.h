// lmm::newton_finish: one Newton step on the profiled deviance from where the search stopped,
// for deviances whose rounding hides the last stretch to the optimum from the search.
//
// Rows weighted far above the others leave the deviance a rounding of e (lmm/deviance_noise.h)
// between any two points. A derivative-free search that compares values stops where the
// deviance rises by about e, sqrt(2 e / c) from the optimum along a curvature c: on a crossed
// design with a slope and rows at 1e9, 1.4e-4 off in a covariance parameter of 0.1, the
// deviance 1.3e-6 above its optimum with e = 2.5e-6. Differences over steps h wide, where the
// deviance itself moves by far more than e, resolve the slope to e / h instead: the gradient
// from central differences at h and 2h (their Richardson combination, whose truncation is of
// order h^4), the Hessian from the differences at h, and one Newton step lands within about
// H^-1 e / h of the optimum (on that design within 6e-6 of the 60-digit optimum).
//
// The step widths are 2^-5 of each entry's size, max(|theta_i|, 2^-7 max(|theta|, 1)), as in
// the curvature probe of deviance_noise. The step is taken only where every stencil point lies
// inside the bounds, the Hessian is positive definite and the step stays within one width per
// entry (the stencil's region); otherwise theta is left as it is.
//
// What the step leaves open: entry i to sum_j |H^-1_ij| (1.5 e / h_j + t_j), where 1.5 e / h_j
// bounds the rounding of the combined gradient entry and t_j, a 2^-6 share of what the
// combination corrected the central difference at h by, its truncation (`open_width`).
#pragma once

#include <span>
#include <vector>

#include "lmm/lmm_kernel.h"

namespace veltra::lmm {

// The step widths' share of each entry's size.
inline constexpr double kFinishWidth = 0x1p-5;

struct NewtonFinish {
  bool moved = false;               // theta took the step
  std::vector<double> inverse;      // H^-1, k x k, entry (i, j) at i k + j
  std::vector<double> width;        // the step widths h
  std::vector<double> truncation;   // t per entry
  // Entry i of theta left open by a deviance error of e.
  double open_width(std::size_t i, double e) const;
};

// theta: the search's end (moved in place when the step is taken); d0: the deviance there;
// lower, upper: theta's bounds. The kernel is left as its last evaluation leaves it (the caller
// evaluates again at theta).
NewtonFinish newton_finish(LmmKernel& kernel, std::span<double> theta, double d0,
                           std::span<const double> lower, std::span<const double> upper);

}  // namespace veltra::lmm
