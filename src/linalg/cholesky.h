// Small dense Cholesky factorisations shared by the mixed-model kernels.
//
// - `block_chol`: in-place Cholesky of one symmetric block (a cluster's few effects up to a
//   dense system of hundreds of modes, finished in blocks of rows), written once over the number
//   type so that doubles, first-order duals and hyper-duals share one code path (a factor, its
//   gradient, or its gradient and Hessian).
// - `SeqLlt`: the lower Cholesky factor of a larger symmetric matrix (Gram, Schur complement,
//   information matrix), computed sequentially.
// - `chol_lower` and `syrk_lower_sub`: the two dense operations of the profiled-deviance kernel.
//
// Reference: Golub & Van Loan, Matrix Computations (4th ed.), Algorithm 4.2.1 (gaxpy Cholesky).
//
// FACTOR CONVENTION (one convention for every kernel that uses these routines):
//   A small k x k block lives in a flat array; position r*k + c with c <= r holds entry (r, c)
//   of the lower triangle, and after `block_chol` it holds L[r][c] with A = L * L'.
//   Read as a column-major k x k array, the same memory holds the upper triangle R = L' with
//   A = R' * R, entry R[c][r] at column r, row c. The LMM kernel writes its family matrices
//   column-major into the upper triangle and reads the factor as that upper R; the gradient reads
//   the same memory as the lower L. Both are this one factor; positions above the diagonal of L
//   (below the diagonal of R) are never read nor written.
//
// Inputs: the block/matrix is symmetric; only the triangle named above is read.
// Scratch: `block_chol` works in place and allocates nothing; `SeqLlt::make` allocates its factor;
// `chol_lower` and `syrk_lower_sub` work in caller-owned buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "fault.h"
#include "linalg/row_axpy.h"
#include "linalg/view.h"

namespace veltra::linalg {

// The real part of a number, which decides a pivot. A dual number type provides its own
// `scalar_value` (found by argument-dependent lookup) and a `sqrt` with its chain rule.
inline double scalar_value(double x) { return x; }

// The row kernels of the dense factor and inverse below, over contiguous runs of n numbers:
//   row_dot_sub(s, x, y, n) = s - x[0] y[0] - x[1] y[1] - ...   (in that order)
//   row_dot_add(s, x, y, n) = s + x[0] y[0] + x[1] y[1] + ...   (in that order, as s += x y)
//   row_axpy(y, a, x, n):      y[c] += a x[c]
//   row_dots_sub4(s, x, y, ld, n): four row_dot_sub of x with the rows y, y + ld, y + 2 ld, y + 3 ld
// A number type may bring its own (found by argument-dependent lookup, as dual::Dual does for
// its vector route); each must give what these loops give, bit for bit. Doubles take
// row_axpy's vector route (linalg/row_axpy.h, an overload preferred to the template); the two
// sums stay these loops, whose additions must run in order.
template <class T>
T row_dot_sub(T s, const T* x, const T* y, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) s = s - x[c] * y[c];
  return s;
}
template <class T>
T row_dot_add(T s, const T* x, const T* y, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) s += x[c] * y[c];
  return s;
}
template <class T>
void row_axpy(T* y, const T& a, const T* x, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) y[c] += a * x[c];
}
// s[j] = row_dot_sub(s[j], x, y + j ld, n) for j < 4: four independent sums taken together, so
// that each addition need not wait for the one before it (each sum in its own order).
template <class T>
void row_dots_sub4(T* s, const T* x, const T* y, std::size_t ld, std::size_t n) {
  T s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  const T* y0 = y;
  const T* y1 = y + ld;
  const T* y2 = y + 2 * ld;
  const T* y3 = y + 3 * ld;
  for (std::size_t c = 0; c < n; ++c) {
    const T xc = x[c];
    s0 = s0 - xc * y0[c];
    s1 = s1 - xc * y1[c];
    s2 = s2 - xc * y2[c];
    s3 = s3 - xc * y3[c];
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
}

// Rows of a Cholesky factor finished together: the rows below a block of columns are updated
// one row at a time for the whole block, so each row read from memory serves kCholBlock columns
// held in cache (large dense systems, dual numbers above all, where a row-by-row factor reads
// every later row once per column). A block of at most kCholBlock rows is factored column by
// column.
inline constexpr std::size_t kCholBlock = 16;

// In-place Cholesky of a k x k block (convention above). True when factored; false when a
// pivot's value part is not finite and > 0: the buffer then holds a partial factor (for
// k <= kCholBlock, the columns before the failing one hold L, that column and later ones still
// hold A). k = 0 returns true. Every entry is computed by the same operations in the same order
// as the column-by-column gaxpy form, whatever the blocking.
template <class T>
bool block_chol(std::span<T> a, std::size_t k) {
  if (a.size() < k * k) throw Fault("block_chol: block shorter than k*k");
  using std::sqrt;
  for (std::size_t i0 = 0; i0 < k; i0 += kCholBlock) {
    const std::size_t i1 = std::min(k, i0 + kCholBlock);
    for (std::size_t i = i0; i < i1; ++i) {
      T* row_i = a.data() + i * k;
      const T d = row_dot_sub(row_i[i], row_i, row_i, i);
      const double v = scalar_value(d);
      // Positive subnormals pass; +-0, negatives, +inf and NaN fail.
      if (!(v > 0.0 && v < HUGE_VAL)) return false;
      const T lii = sqrt(d);
      row_i[i] = lii;
      for (std::size_t r = i + 1; r < i1; ++r) {
        T* row_r = a.data() + r * k;
        row_r[i] = row_dot_sub(row_r[i], row_r, row_i, i) / lii;
      }
    }
    // Each entry's sum runs over the columns before the block (four rows of the block at a
    // time, the partial sums parked in the entries), then over the block's columns before it.
    // Measured on an 8-core Xeon (one core): a 450 x 450 factor of doubles in 3.2 ms against
    // 7.1 ms with one sum at a time, whose every addition waits for the one before.
    for (std::size_t r = i1; r < k; ++r) {
      T* row_r = a.data() + r * k;
      std::size_t i = i0;
      for (; i + 4 <= i1; i += 4) row_dots_sub4(row_r + i, row_r, a.data() + i * k, k, i0);
      for (; i < i1; ++i) row_r[i] = row_dot_sub(row_r[i], row_r, a.data() + i * k, i0);
      for (i = i0; i < i1; ++i) {
        const T* row_i = a.data() + i * k;
        row_r[i] = row_dot_sub(row_r[i], row_r + i0, row_i + i0, i - i0) / row_i[i];
      }
    }
  }
  return true;
}

// b: an m x m row-major buffer whose lower triangle holds a Cholesky factor L (S = L L'); on
// return its lower triangle holds S^-1. In place and without scratch, in m^3 / 3 multiply-adds
// over contiguous runs: first U = L^-T into the upper triangle, row by row from the last
// (U(i, c) = -(sum over k = i+1 .. c of L(k, i) U(k, c)) / L(i, i), U(i, i) = 1 / L(i, i)), then
// S^-1(i, j) = sum over k >= i of U(i, k) U(j, k) for j <= i into the lower triangle, whose L is
// no longer read; each row's diagonal is written last, after the row's other entries used it.
// Written once over the number type (doubles and duals share it). `spd_upper_inverse` is the
// first stage alone (U in the upper triangle, L kept in the lower), after which
// `spd_inverse_entry` gives single entries equal to this function's.
template <class T>
void spd_upper_inverse(T* b, std::size_t m) {
  const T zero(0.0), one(1.0);
  for (std::size_t i = m; i-- > 0;) {
    T* ui = b + i * m;
    const T lii = ui[i];
    for (std::size_t c = i + 1; c < m; ++c) ui[c] = zero;
    for (std::size_t k = i + 1; k < m; ++k) {
      const T a = b[k * m + i];
      const T* uk = b + k * m;
      for (std::size_t c = k; c < m; ++c) ui[c] += a * uk[c];
    }
    for (std::size_t c = i + 1; c < m; ++c) ui[c] = (zero - ui[c]) / lii;
    ui[i] = one / lii;
  }
}

template <class T>
void spd_inverse_from_factor(T* b, std::size_t m) {
  const T zero(0.0);
  spd_upper_inverse(b, m);
  for (std::size_t i = 0; i < m; ++i) {
    T* ri = b + i * m;
    for (std::size_t j = 0; j < i; ++j) {
      const T* uj = b + j * m;
      T s = zero;
      for (std::size_t k = i; k < m; ++k) s += ri[k] * uj[k];
      ri[j] = s;
    }
    T s = zero;
    for (std::size_t k = i; k < m; ++k) s += ri[k] * ri[k];
    ri[i] = s;
  }
}

// The first stage of spd_inverse_blocked alone: U = L^-T into the upper triangle (diagonal
// included), in blocks of rows from the last; the lower triangle keeps L. S^-1(i, j) is then
// `spd_inverse_entry`.
template <class T>
void spd_upper_inverse_blocked(T* b, std::size_t m) {
  const T zero(0.0), one(1.0);
  for (std::size_t i1 = m; i1 > 0;) {
    const std::size_t i0 = i1 > kCholBlock ? i1 - kCholBlock : 0;
    for (std::size_t i = i0; i < i1; ++i) {
      T* ui = b + i * m;
      for (std::size_t c = i + 1; c < m; ++c) ui[c] = zero;
    }
    for (std::size_t k = i1; k < m; ++k) {
      const T* uk = b + k * m;
      for (std::size_t i = i0; i < i1; ++i) {
        T* ui = b + i * m;
        row_axpy(ui + k, uk[i], uk + k, m - k);
      }
    }
    for (std::size_t i = i1; i-- > i0;) {
      T* ui = b + i * m;
      const T lii = ui[i];
      for (std::size_t k = i + 1; k < i1; ++k) {
        const T* uk = b + k * m;
        row_axpy(ui + k, uk[i], uk + k, m - k);
      }
      for (std::size_t c = i + 1; c < m; ++c) ui[c] = (zero - ui[c]) / lii;
      ui[i] = one / lii;
    }
    i1 = i0;
  }
}

// S^-1(i, j), i >= j, from U in the upper triangle of b (`spd_upper_inverse_blocked` or
// `spd_upper_inverse`): the sum over k >= i of U(i, k) U(j, k) in the order the second stage of
// spd_inverse_blocked and spd_inverse_from_factor takes it, so an entry equals that function's. For callers that read a few entries of a dense inverse (m^3 / 6 multiply-adds
// for U, m per entry).
template <class T>
T spd_inverse_entry(const T* b, std::size_t m, std::size_t i, std::size_t j) {
  return row_dot_add(T(0.0), b + i * m + i, b + j * m + i, m - i);
}

// spd_inverse_from_factor in blocks of rows, each row read from memory serving a block of
// kCholBlock rows held in cache. First U = L^-T into the upper triangle,
// row blocks from the last: the finished rows below a block are applied to all its rows as
// each is read, then the rows within the block from its last; then S^-1(i, j) = sum over
// k >= i of U(i, k) U(j, k) with each row j read once per block of rows i (the same operations
// in the same order as the unblocked form; only U's sums run in another order).
template <class T>
void spd_inverse_blocked(T* b, std::size_t m) {
  const T zero(0.0);
  spd_upper_inverse_blocked(b, m);
  for (std::size_t i0 = 0; i0 < m; i0 += kCholBlock) {
    const std::size_t i1 = std::min(m, i0 + kCholBlock);
    for (std::size_t j = 0; j < i1; ++j) {
      const T* uj = b + j * m;
      for (std::size_t i = std::max(i0, j); i < i1; ++i) {
        T* ri = b + i * m;
        if (j < i) {
          ri[j] = row_dot_add(zero, ri + i, uj + i, m - i);
        } else {
          ri[i] = row_dot_add(zero, ri + i, ri + i, m - i);
        }
      }
    }
  }
}

// The lower Cholesky factor L (A = L L') of a dense symmetric matrix, zeros above the diagonal.
class SeqLlt {
 public:
  // Reads the lower triangle of the square matrix `a` (any strides); nothing when a pivot is
  // not finite and > 0. A non-square view is a broken invariant (Fault).
  static std::optional<SeqLlt> make(MatView a);

  std::size_t dim() const { return static_cast<std::size_t>(l_.rows()); }
  const Eigen::MatrixXd& factor() const { return l_; }
  double operator()(std::size_t i, std::size_t j) const {
    return l_(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }

 private:
  explicit SeqLlt(Eigen::MatrixXd l) : l_(std::move(l)) {}
  Eigen::MatrixXd l_;
};

// dst (n*n, column-major) <- the lower Cholesky factor of the lower triangle of src (n x n,
// column-major); zeros above the diagonal. False when a pivot is not finite and > 0 (dst then
// holds a partial factor).
bool chol_lower(std::span<const double> src, std::size_t n, std::span<double> dst);

// Lower triangle (diagonal included) of S (a x a, column-major) <- S - B * B', B a x b
// column-major. The strictly upper triangle of S is not touched.
void syrk_lower_sub(std::span<const double> b_mat, std::size_t a, std::size_t b,
                    std::span<double> s);

}  // namespace veltra::linalg
