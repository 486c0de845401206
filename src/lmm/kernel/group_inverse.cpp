/*
 * Inverts R once for the Gram inverse, while the coefficients take their own triangular solve
 * against R.
 */
#include "lmm/kernel/group_inverse.h"

#include "linalg/triangular_rows.h"
#include "lmm/scratch.h"

namespace veltra::lmm::kernel {

void group_inverse(const double* r, std::size_t q, double* gram_inv, double* coef, std::size_t m) {
  // R^-1 (upper) by back substitution, column by column.
  double ri[MAX_PRIMARY_Q * MAX_PRIMARY_Q];
  for (std::size_t t = 0; t < q * q; ++t) ri[t] = 0.0;
  for (std::size_t c = 0; c < q; ++c)
    for (std::size_t i = c + 1; i-- > 0;) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t k = i + 1; k <= c; ++k) v -= r[k * q + i] * ri[c * q + k];
      // The pivot is not tested here: callers give up beforehand unless it is finite and positive.
      ri[c * q + i] = v / r[i * q + i];
    }
  // A^-1 = R^-1 R^-T (upper triangle).
  for (std::size_t j = 0; j < q; ++j)
    for (std::size_t i = 0; i <= j; ++i) {
      double v = 0.0;
      // Terms before k = j vanish, since R^-1 is upper triangular; q = 1 with R = 2 gives 0.25.
      for (std::size_t k = j; k < q; ++k) v += ri[k * q + i] * ri[k * q + j];
      gram_inv[j * q + i] = v;
    }
  linalg::lower_transposed_solve_rows(r, q, coef, m);
}

}  // namespace veltra::lmm::kernel
