// linalg::spd_inverse_wide: the whole inverse of S = L L' from its dense lower Cholesky factor,
// in register-blocked vector kernels (8 lanes with AVX-512, 4 with AVX2), for tails of a few
// thousand modes.
//
// Two products, each about m^3 / 6 multiply-adds:
//   1. V = L^-1 (lower, row-major, zeros above the diagonal), by blocks of 32 rows from the top:
//      the rows' product with the finished rows above them, L[I, 0:i0] V[0:i0, 0:i0], in tiles
//      of 8 rows by 16 columns held in registers (V's columns read from a copy by tiles of 16,
//      written as each row is finished), then the block's own rows one at a time; the 4-lane
//      route takes a tile as four 4 x 8 quarters, with the same sums in the same order;
//   2. S^-1 = V'V by the dense Cholesky factor's trailing-update kernel (linalg/dense_llt.h), a
//      panel of 256 rows of V at a time, each the rank update of the leading block it reaches.
// Where a tile's sum starts inside the triangle, the exact zeros of V above its diagonal add
// nothing. S^-1 comes out exactly symmetric (its upper triangle is a copy of the lower).
//
// The row-at-a-time form (`spd_inverse_blocked`, linalg/cholesky.h) streams a row of the triangle
// from the second-level cache for every multiply-add: at m = 2,900 on the Intel Xeon with AVX-512
// it took 3.8 s, this form 0.65 s (0.13 s of it the second product); forced onto the 4-lane
// route, on the same machine, 1.0 s.
//
// The route follows the dense factor's (`DenseLlt::route`): the 8-lane and 4-lane routes agree
// bit for bit; the plain route has no kernel here.
//
// In place: V overwrites L row by row, and the scratch holds V's copy by tiles, then V'V, so
// that the whole call holds about 2 m^2 doubles (the matrix and the scratch; at m = 4,096,
// 268 MB).
//
// Inputs: a (m x m row-major) holds L in its lower triangle (what lies above is not read) with a
// finite nonzero diagonal. Memory: the caller's scratch (`spd_inverse_wide_work`) and the
// factor object's packing buffer (sized here once); nothing else is allocated.
#pragma once

#include <cstddef>
#include <span>

#include "linalg/dense_llt.h"

namespace veltra::linalg {

// Whether the dense factor's route (`DenseLlt::route`) has a kernel here: the 8-lane or the
// 4-lane one; not the plain route.
bool spd_inverse_wide_available();

// Doubles of scratch `spd_inverse_wide` takes for an m x m factor (V's copy by tiles, columns
// padded to 16: about m^2).
std::size_t spd_inverse_wide_work(std::size_t m);

// a (m x m row-major, both triangles) <- (L L')^-1 for L the lower triangle of a on entry;
// work: at least spd_inverse_wide_work(m) doubles; llt: lends its trailing-update kernel and
// packing buffer. Without a vector kernel, or with short scratch, this is a Fault: callers ask
// `spd_inverse_wide_available` first.
void spd_inverse_wide(double* a, std::size_t m, std::span<double> work, DenseLlt& llt);

}  // namespace veltra::linalg
