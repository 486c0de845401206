// lmm::kernel::group_inverse: the end of one group's solve on the group-regression route, shared
// by the tables formed from accumulated cross-products and those formed from the rows.
//
// Given R, the upper-triangular factor of the group Gram A_g = R'R (q x q, column-major,
// q <= MAX_PRIMARY_Q), writes the upper triangle of A_g^-1 = R^-1 R^-T into `gram_inv` and
// turns C = b'R^-1 (m rows of q, as `coef` holds it) into b'A_g^-1 in place.
#pragma once

#include <cstddef>

namespace veltra::lmm::kernel {

void group_inverse(const double* r, std::size_t q, double* gram_inv, double* coef, std::size_t m);

}  // namespace veltra::lmm::kernel
