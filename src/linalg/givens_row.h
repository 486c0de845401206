// veltra::linalg::givens_row_update: folds one row into an upper-triangular factor by Givens
// rotations, so that R'R gains v v'. Rows of any spread of scales fold in stably: no product of
// two rows is ever formed, so a row 1e8 times the others leaves their digits alone, where a sum
// of cross-products would keep only the difference of the large terms.
#pragma once

#include <cmath>
#include <cstddef>

namespace veltra::linalg {

// r: d x d, row-major, upper triangle significant (R(i, j) at r[i*d + j], j >= i); v: d entries,
// consumed. Every diagonal entry stays >= 0; a zero diagonal entry need not have a zero row.
inline void givens_row_update(double* r, double* v, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    const double vj = v[j];
    if (vj == 0.0) continue;
    double* rj = r + j * d;
    const double rjj = rj[j];
    if (rjj == 0.0) {
      // The row takes the empty pivot; what row j held beyond it (R may carry entries right of
      // a zero diagonal, as after a column was cleared) folds on into the rows below.
      const double sign = vj < 0.0 ? -1.0 : 1.0;
      for (std::size_t k = j; k < d; ++k) {
        const double old = rj[k];
        rj[k] = sign * v[k];
        v[k] = old;
      }
      continue;
    }
    // The plain root unless the squares leave the doubles (hypot costs several times as much).
    double h = std::sqrt(rjj * rjj + vj * vj);
    if (!(h > 0.0 && h <= 0x1p1000)) h = std::hypot(rjj, vj);
    const double inv = 1.0 / h;
    const double c = rjj * inv;
    const double s = vj * inv;
    rj[j] = h;
    for (std::size_t k = j + 1; k < d; ++k) {
      const double a = rj[k];
      const double b = v[k];
      rj[k] = c * a + s * b;
      v[k] = c * b - s * a;
    }
  }
}

}  // namespace veltra::linalg
