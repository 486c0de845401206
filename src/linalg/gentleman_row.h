// veltra::linalg::gentleman_row_update: folds one weighted row into a factor kept as D and a unit
// upper-triangular U (R = D^(1/2) U), so that R'R gains w v v'. These are Givens rotations in
// Gentleman's form (Gentleman 1973; Miller's AS 274): the same row-by-row stability for any
// spread of the row weights, with one division per pivot and no square root, where
// givens_row_update takes a root and a division. gentleman_to_root gives R at the end.
#pragma once

#include <cmath>
#include <cstddef>

namespace veltra::linalg {

// f: d x d, row-major; D(j) at f[j*d + j], U(j, k) at f[j*d + k] for k > j (U's unit diagonal is
// not stored). A zero D(j) has a zero row of U. w > 0 with w v_j^2 finite for every j (the caller
// keeps the weights far below the overflow); v: d entries, consumed.
inline void gentleman_row_update(double* f, double* v, double w, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    const double vj = v[j];
    if (vj == 0.0) continue;
    double* fj = f + j * d;
    const double dj = fj[j];
    const double wv = w * vj;
    const double grown = dj + wv * vj;
    if (grown == 0.0) continue;  // w v_j^2 below the doubles on an empty pivot
    const double inv = 1.0 / grown;
    const double c = dj * inv;
    const double s = wv * inv;
    fj[j] = grown;
    for (std::size_t k = j + 1; k < d; ++k) {
      const double u = fj[k];
      const double b = v[k];
      v[k] = b - vj * u;
      fj[k] = c * u + s * b;
    }
    w *= c;
    if (w == 0.0) return;
  }
}

// R = D^(1/2) U in place (upper triangle, row-major).
inline void gentleman_to_root(double* f, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    double* fj = f + j * d;
    const double root = std::sqrt(fj[j]);
    fj[j] = root;
    for (std::size_t k = j + 1; k < d; ++k) fj[k] *= root;
  }
}

}  // namespace veltra::linalg
