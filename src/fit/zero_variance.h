// The linear mixed model at every variance 0: the weighted least-squares fit of its fixed part,
// formed from the rows for prior weights far apart.
//
// Every variance 0 is a point of the model, and a search that ends below it has not found the
// optimum (a row weighted 2^40 above the rest leaves a random-slope model's optimum there, beside
// a ridge toward which the search climbs). lmm::fit_lmm compares the kernel's deviance at 0 with
// the search's end. With weights far apart the kernel's group regressions lose the digits that
// the point's deviance rests on (its value there is 1e-5 off at 2^40, whole units at 2^60), so
// the road forms it from the rows rotated heaviest first (ols::spread_triangle): the triangle T of
// [X y] with T'T = [X y]' W [X y] gives the REML term 2 sum log T_ii (i < p), the residual sum of
// squares T_pp^2 and the coefficients, each to the precision of the rows.
//
// Inputs: the standardized design (n x p, column-major view), the kernel's response and the
// kernel's prior weights (divided by its weight scale). Memory: the triangle and the rotation
// scratch are allocated per call, which only fits with weights far apart make.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <span>

#include "linalg/view.h"

namespace veltra::fit::zero_variance {

struct LeastSquaresPoint {
  // The profiled deviance without its constant term, as the LMM kernel forms it: for REML
  // 2 sum log T_ii + (n - p) log sigma^2, for ML n log sigma^2, sigma^2 = T_pp^2 over that
  // divisor.
  double deviance = 0.0;
  double sigma2 = 0.0;
  Eigen::MatrixXd factor;  // (p + 1) x (p + 1) lower: T', in the design's basis
};

// Absent where the rows leave the point without a finite deviance (p = 0, n <= p, a residual or
// pivot that is not a positive finite number).
std::optional<LeastSquaresPoint> least_squares_point(linalg::MatView design,
                                                     std::span<const double> y,
                                                     std::span<const double> weights,
                                                     std::size_t n, std::size_t p, bool reml);

}  // namespace veltra::fit::zero_variance
