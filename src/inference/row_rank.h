// veltra::inference::row_rank: which rows of a hypothesis are linearly independent.
//
// The fit keeps a design column when the part of it that the kept columns before it leave is at
// least 1e-7 of its norm; a hypothesis over the kept coefficients is read by the same rule, row
// by row: a row is kept when what the kept rows before it leave of it is at least 1e-7 of its
// norm. Every kept row is a direction of the coefficients the fit estimates, so a test of them
// has as many degrees of freedom as kept rows, however ill-conditioned the covariance of the
// estimates along them (a nearly aliased column makes some of those directions barely
// estimable, not untestable). Rows are compared after scaling to unit norm (Gram-Schmidt with
// a second pass), so neither the units of a row nor its order of magnitude move the decision.
//
// Inputs: q x k rows. Output: the indices of the kept rows, ascending. A row with a non-finite
// entry, or of zero norm, is never kept. Allocates its q x k and q x q scratch.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace veltra::inference::row_rank {

// Relative remainder below which a row counts as a combination of the rows kept before it.
inline constexpr double kRowTolerance = 1e-7;

std::vector<Eigen::Index> independent_rows(const Eigen::MatrixXd& rows);

}  // namespace veltra::inference::row_rank
