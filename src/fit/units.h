// Linear tests of a fit's coefficients at their units.
//
// A fit with a column far from unit scale (a covariate near 1e160 or 1e-160 in size) has
// coefficients and covariances whose caller-scale values leave the doubles: the variance of the
// coefficient of a column near 1e160 is near 1e-320, its square's ratio to it is 0 / 0. Such a
// fit carries its units u (`Fit::coef_unit`, powers of two near the column scales) and its
// covariance at them (`Fit::unit_vcov`). A hypothesis L b = 0 is the hypothesis
// (L U^-1)(U b) = 0, U = diag(u), with each row scaled by a power of two near its largest
// entry: the same test, with every quantity near the size of the standardized fit's. Powers of
// two scale exactly, so where nothing leaves the doubles the statistic is the one on the caller's
// scale to the bit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "inference/wald.h"

namespace veltra::fit::units {

// The coefficients at their units, b_j u_j (b itself when `unit` is empty).
std::vector<double> beta_at(std::span<const double> beta, std::span<const double> unit);

// L (rows x p, row after row) for coefficients at their units: column j divided by u_j, then
// row r divided by 2^e_r, the power of two at its largest entry (0 for a row of zeros). The
// exponents e_r are returned: an estimate or standard error of row r read at the units is
// 2^-e_r times the caller's.
std::vector<int> rows_at(std::span<const double> l, std::size_t rows, std::span<const double> unit,
                         std::vector<double>& out);

// The Wald chi-square of L b = 0 (`inference::wald::wald_chisq`), at the units when `unit` is
// not empty (then `unit_vcov` is the covariance at them), else on `beta` and `vcov` as given.
inference::wald::LinearTest wald_chisq(std::span<const double> beta,
                                       const std::vector<bool>& aliased,
                                       const std::vector<std::vector<double>>& vcov,
                                       std::span<const double> unit,
                                       const std::vector<std::vector<double>>& unit_vcov,
                                       std::span<const double> l, std::size_t rows);

}  // namespace veltra::fit::units
