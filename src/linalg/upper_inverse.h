// veltra::linalg::upper_inverse: the inverse of an upper-triangular matrix, in place, and the
// inverse Gram matrix (R'R)^-1 = R^-1 R^-T read off it.
//
// The inverse is taken by halves, inv([A B; 0 C]) = [A^-1, -A^-1 B C^-1; 0, C^-1], so that nearly
// all of its k^3 / 3 multiply-adds are matrix products rather than the column-at-a-time sweeps of
// a triangular solve against the identity (a few times faster at a few hundred columns). R^-1 R^-T
// then takes the dense factor's trailing-update kernel on the processor's vector route. Both work
// on R itself, never on R'R, whose rounding would square R's condition number.
// Inputs: a square upper-triangular matrix with nonzero diagonal (what is below the diagonal is
// neither read nor kept). Memory: scratch of one off-diagonal block per level.
#pragma once

#include <Eigen/Core>

namespace veltra::linalg {

// r <- R^-1 (upper triangular; the strict lower part is set to 0).
void upper_inverse(Eigen::Ref<Eigen::MatrixXd> r);

// (R'R)^-1, symmetric, for the upper-triangular R.
Eigen::MatrixXd gram_inverse_of_triangle(const Eigen::MatrixXd& r);

}  // namespace veltra::linalg
