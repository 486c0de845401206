// lmm::deviance_noise: how far the rounding of the profiled deviance leaves its optimum open.
//
// Rows weighted far above the others dominate the weighted cross-products, and every deviance
// evaluation forms the random effects' and the fixed effects' share as a difference of such
// sums: the light rows keep only the digits the heaviest leave them. Whether that matters is
// measured at the optimum, not read off the weights' spread (on the seeded scans one row at 1e9
// leaves some designs' variances open by 1e-4 and others' by 3e-3).
//
// `deviance_noise` compares the deviance at theta (the fit's last evaluation) with four points
// whose entries lie 2^-36 .. 2^-34 (relative; an entry at 0 by that share of the largest, or of
// 1) beside it, where the criterion itself moves by less than 1e-20 of its curvature: what the
// evaluations differ by is their rounding. The curvature along each entry comes from a second
// difference 2^-5 (relative) wide, where that rounding is 2^-10 of it (one-sided at 0, where the
// criterion is even in the entry). Each entry is then resolved to sqrt(2 noise / curvature), and
// the Satterthwaite stencil's second differences (satterthwaite::stencil_step at kDevianceStep) to
// noise / (step^2 curvature) of their size. With entries at 0 it also measures the rounding
// where they are a unit away, against how far the deviance rises there.
//
// The kernel is left as an evaluation at theta leaves it (the last one is there): the factor,
// residual variance and random-effect state the fit reads afterwards are those of theta.
#pragma once

#include <limits>
#include <span>
#include <vector>

#include "lmm/lmm_kernel.h"

namespace veltra::lmm {

struct DevianceNoise {
  double noise = 0.0;  // largest |D(theta') - D(theta)| over the four close points
  // Per theta entry: the curvature along it (0 where it is not positive) and its size,
  // max(|theta_i|, 2^-7 max(|theta|, 1)). An error e of the deviance leaves the entry open by
  // d = sqrt(2 e / curvature), and its variance by (2 |theta_i| d + d^2) / size^2 of its own.
  std::vector<double> curvature;
  std::vector<double> size;
  // Largest relative error rounding leaves in a second difference of the Satterthwaite stencil.
  double stencil_open = 0.0;
  // With entries at 0: the rounding at the point where they equal the largest entry (or 1) over
  // how far the deviance rises there from theta (inf when it does not rise); 0 without.
  double bound_open = 0.0;
  bool finite = true;  // every evaluation finite
};

// theta: the point (the fit's optimum); d0: the deviance the kernel's last evaluation gave there;
// reach: satterthwaite::block_reach of theta; work: scratch, resized to theta.size().
DevianceNoise deviance_noise(LmmKernel& kernel, std::span<const double> theta, double d0,
                             std::span<const double> reach, std::vector<double>& work);

}  // namespace veltra::lmm
