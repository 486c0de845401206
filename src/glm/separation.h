// glm::separable: whether a binomial, Poisson or negative-binomial likelihood has no finite
// maximum because the data are separated by the columns of the design.
//
// The likelihood keeps rising without end along a direction d of the coefficients exactly when
// u = X d is not zero and moves no row against its response: for the binomial, u_i >= 0 where
// y_i = 1, u_i <= 0 where y_i = 0 and u_i = 0 where 0 < y_i < 1; for the log-link counts,
// u_i <= 0 where y_i = 0 and u_i = 0 where y_i > 0 (Albert & Anderson, Biometrika 71, 1984;
// Haberman, The Analysis of Frequency Data, 1974). Offsets move no such direction, so they
// never separate. Rows with a zero prior weight take no part.
//
// The test reads only the column space of X: the rows' design is replaced by an orthonormal
// basis of that space (a pivoted QR), the rows with an interior response restrict it to their
// null space, and what remains is decided by a phase-one simplex: no direction exists exactly
// when some lambda >= 1 balances the signed rows, A' lambda = 0 (Stiemke's alternative). With
// A orthonormal the two cases are far apart: the phase-one optimum is 0 when lambda exists and
// at least 1 when a direction exists, so the verdict does not hang on a rounding tolerance.
// Moving or rescaling a column changes neither the space nor the verdict.
//
// Cost: one pass over the rows for their cross-products, which settle data whose interior rows
// clearly fix every direction (most binomial fits of many trials); otherwise one QR of the rows
// (n x p) and a simplex over the sign-constrained rows. Meant for the end of a fit, not for
// every step. Allocates its own working arrays.
#pragma once

#include <optional>
#include <span>

#include "linalg/view.h"
#include "spec/model.h"

namespace veltra::glm {

// x: n x p design (n = y.size()); y: responses (binomial: proportions); prior weights: optional,
// at least n values. Families other than binomial, Poisson and negative binomial: false.
bool separable(spec::Family family, linalg::MatView x, std::span<const double> y,
               std::optional<std::span<const double>> prior_weights);

}  // namespace veltra::glm
