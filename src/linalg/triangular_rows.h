// veltra::linalg triangular solves over rows: a d x d lower-triangular factor L (row-major,
// l[r d + c], r >= c) applied to a d x m block Y (row-major, the d rows of m numbers each), in
// place. Each row is updated by whole rows of m numbers (y_r -= l y_j, then y_r /= l_rr), the
// layout of the per-cluster blocks of the inner solves, where m is a cluster's neighbours or a
// design's columns.
#pragma once

#include <cstddef>

namespace veltra::linalg {

// Y <- L^-1 Y (forward: rows from the first).
inline void lower_solve_rows(const double* l, std::size_t d, double* y, std::size_t m) {
  for (std::size_t r = 0; r < d; ++r) {
    double* row = y + r * m;
    for (std::size_t j = 0; j < r; ++j) {
      const double f = l[r * d + j];
      const double* rj = y + j * m;
      for (std::size_t k = 0; k < m; ++k) row[k] -= f * rj[k];
    }
    const double p = l[r * d + r];
    for (std::size_t k = 0; k < m; ++k) row[k] /= p;
  }
}

// Y <- L^-T Y (back: rows from the last).
inline void lower_transposed_solve_rows(const double* l, std::size_t d, double* y,
                                        std::size_t m) {
  for (std::size_t r = d; r-- > 0;) {
    double* row = y + r * m;
    for (std::size_t j = r + 1; j < d; ++j) {
      const double f = l[j * d + r];
      const double* rj = y + j * m;
      for (std::size_t k = 0; k < m; ++k) row[k] -= f * rj[k];
    }
    const double p = l[r * d + r];
    for (std::size_t k = 0; k < m; ++k) row[k] /= p;
  }
}

}  // namespace veltra::linalg
