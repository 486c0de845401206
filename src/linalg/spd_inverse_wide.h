// linalg::spd_inverse_wide: the whole inverse of S = L L' from its dense lower Cholesky factor,
// in register-blocked 8-lane kernels (AVX-512), for tails of a few thousand modes.
//
// Two products, each about m^3 / 6 multiply-adds:
//   1. V = L^-1 (lower, row-major, zeros above the diagonal), by blocks of 32 rows from the top:
//      the rows' product with the finished rows above them, L[I, 0:i0] V[0:i0, 0:i0], in tiles
//      of 8 rows by 16 columns held in registers (V's columns read from a copy by tiles of 16,
//      written as each row is finished), then the block's own rows one at a time;
//   2. S^-1 = V'V by the dense Cholesky factor's trailing-update kernel (linalg/dense_llt.h), a
//      panel of 256 rows of V at a time, each the rank update of the leading block it reaches.
// Where a tile's sum starts inside the triangle, the exact zeros of V above its diagonal add
// nothing. S^-1 comes out exactly symmetric (its upper triangle is a copy of the lower).
//
// The row-at-a-time form (`spd_inverse_blocked`, linalg/cholesky.h) streams a row of the triangle
// from the second-level cache for every multiply-add: at m = 2,900 on the Intel Xeon with AVX-512
// it took 3.8 s, this form 0.65 s (0.13 s of it the second product).
//
// Inputs: l (m x m row-major) holds L in its lower triangle (what lies above is not read) with a
// finite nonzero diagonal. Memory: the caller's scratch (`spd_inverse_wide_work`) and the
// factor object's packing buffer (sized here once); nothing else is allocated.
#pragma once

#include <cstddef>
#include <span>

#include "linalg/dense_llt.h"

namespace veltra::linalg {

// Whether this processor takes the 8-lane kernels (and the dense factor's route is not forced
// onto a narrower one).
bool spd_inverse_wide_available();

// Doubles of scratch `spd_inverse_wide` takes for an m x m factor (V and its copy by tiles: about
// 2 m^2).
std::size_t spd_inverse_wide_work(std::size_t m);

// out (m x m row-major, both triangles) <- (L L')^-1 for L the lower triangle of l; work: at
// least spd_inverse_wide_work(m) doubles; llt: lends its trailing-update kernel and packing
// buffer. out may be l itself. Without the 8-lane kernels, or with short scratch, this is a
// Fault: callers ask `spd_inverse_wide_available` first.
void spd_inverse_wide(const double* l, std::size_t m, std::span<double> work, DenseLlt& llt,
                      double* out);

}  // namespace veltra::linalg
