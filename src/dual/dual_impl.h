// Arithmetic of the dual types declared in dual.h. Notation: x, y are the values, x_i, y_i the
// first derivatives and x_ij, y_ij the second derivatives (i <= j) of the operands; q is the
// result. Every loop runs over the whole fixed width (no sparsity tracking), and the Hessian
// loops walk the packed entries in storage order: column j, rows i = 0 .. j.
//
// The parenthesisation of each formula is its evaluation order; do not reassociate.
//
// Every loop is unrolled completely (at most 78 entries): as loops, the triangular ones stay
// scalar at -O2 and results go through a temporary on the stack; as straight-line code the
// compiler pairs neighbouring entries into 2-lane instructions and writes results in place.
#pragma once

#include <cmath>

#define VELTRA_UNROLL _Pragma("GCC unroll 128")

namespace veltra::dual {

// ---- Dual<N> ----

// (x + x'h) + (y + y'h) = (x + y) + (x' + y')h
template <int N>
inline Dual<N> Dual<N>::operator+(const Dual& y) const {
  Dual q;
  q.val = val + y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = grad[i] + y.grad[i];
  return q;
}

// (x + x'h) - (y + y'h) = (x - y) + (x' - y')h
template <int N>
inline Dual<N> Dual<N>::operator-(const Dual& y) const {
  Dual q;
  q.val = val - y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = grad[i] - y.grad[i];
  return q;
}

// (x + x'h)(y + y'h) = xy + (x y' + y x')h
template <int N>
inline Dual<N> Dual<N>::operator*(const Dual& y) const {
  Dual q;
  q.val = val * y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = val * y.grad[i] + y.val * grad[i];
  return q;
}

// (x + x'h) / (y + y'h) = q + (x' - q y') / y h with q = x / y (a true division by y)
template <int N>
inline Dual<N> Dual<N>::operator/(const Dual& y) const {
  Dual q;
  q.val = val / y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = (grad[i] - q.val * y.grad[i]) / y.val;
  return q;
}

// -(x + x'h) = -x - x'h: every sign bit flips, so a constant 0 becomes -0 throughout.
template <int N>
inline Dual<N> Dual<N>::operator-() const {
  Dual q;
  q.val = -val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = -grad[i];
  return q;
}

template <int N>
inline Dual<N>& Dual<N>::operator+=(const Dual& y) {
  val += y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) grad[i] += y.grad[i];
  return *this;
}

template <int N>
inline Dual<N>& Dual<N>::operator-=(const Dual& y) {
  val -= y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) grad[i] -= y.grad[i];
  return *this;
}

// F(x + x'h) = F(x) + F'(x) x'h
template <int N>
inline Dual<N> chain1(const Dual<N>& x, double f, double f1) {
  Dual<N> q;
  q.val = f;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = f1 * x.grad[i];
  return q;
}

// ---- HyperDual<N> ----

// Componentwise: (x + y)_ij = x_ij + y_ij
template <int N>
inline HyperDual<N> HyperDual<N>::operator+(const HyperDual& y) const {
  HyperDual q;
  q.val = val + y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = grad[i] + y.grad[i];
  VELTRA_UNROLL
  for (int k = 0; k < packed; ++k) q.hess[k] = hess[k] + y.hess[k];
  return q;
}

// Componentwise: (x - y)_ij = x_ij - y_ij
template <int N>
inline HyperDual<N> HyperDual<N>::operator-(const HyperDual& y) const {
  HyperDual q;
  q.val = val - y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = grad[i] - y.grad[i];
  VELTRA_UNROLL
  for (int k = 0; k < packed; ++k) q.hess[k] = hess[k] - y.hess[k];
  return q;
}

// (xy)_i = x y_i + y x_i;  (xy)_ij = x_ij y + x_i y_j + x_j y_i + x y_ij, summed innermost first,
// so on the diagonal the two middle terms (both x_i y_i) are added separately.
template <int N>
inline HyperDual<N> HyperDual<N>::operator*(const HyperDual& y) const {
  HyperDual q;
  q.val = val * y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = val * y.grad[i] + y.val * grad[i];
  int k = 0;
  VELTRA_UNROLL
  for (int j = 0; j < N; ++j) {
    VELTRA_UNROLL
    for (int i = 0; i <= j; ++i, ++k) {
      q.hess[k] = hess[k] * y.val + (grad[i] * y.grad[j] + (grad[j] * y.grad[i] + val * y.hess[k]));
    }
  }
  return q;
}

// From x = q y: q_i = (x_i - q y_i) / y and q_ij = (x_ij - q y_ij - q_j y_i - y_j q_i) / y, the
// subtractions left to right and a true division by y (not a product with 1/y).
template <int N>
inline HyperDual<N> HyperDual<N>::operator/(const HyperDual& y) const {
  HyperDual q;
  q.val = val / y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = (grad[i] - q.val * y.grad[i]) / y.val;
  int k = 0;
  VELTRA_UNROLL
  for (int j = 0; j < N; ++j) {
    VELTRA_UNROLL
    for (int i = 0; i <= j; ++i, ++k) {
      q.hess[k] = (hess[k] - q.val * y.hess[k] - q.grad[j] * y.grad[i] - y.grad[j] * q.grad[i]) / y.val;
    }
  }
  return q;
}

// Every component negated (sign bit flipped, so a constant 0 becomes -0 throughout).
template <int N>
inline HyperDual<N> HyperDual<N>::operator-() const {
  HyperDual q;
  q.val = -val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = -grad[i];
  VELTRA_UNROLL
  for (int k = 0; k < packed; ++k) q.hess[k] = -hess[k];
  return q;
}

template <int N>
inline HyperDual<N>& HyperDual<N>::operator+=(const HyperDual& y) {
  val += y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) grad[i] += y.grad[i];
  VELTRA_UNROLL
  for (int k = 0; k < packed; ++k) hess[k] += y.hess[k];
  return *this;
}

template <int N>
inline HyperDual<N>& HyperDual<N>::operator-=(const HyperDual& y) {
  val -= y.val;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) grad[i] -= y.grad[i];
  VELTRA_UNROLL
  for (int k = 0; k < packed; ++k) hess[k] -= y.hess[k];
  return *this;
}

// F(x)_i = F' x_i;  F(x)_ij = F'' x_i x_j + F' x_ij, formed as x_i (F'' x_j) + F' x_ij with plain
// products and one addition (no fused multiply-add).
template <int N>
inline HyperDual<N> chain2(const HyperDual<N>& x, double f, double f1, double f2) {
  HyperDual<N> q;
  q.val = f;
  VELTRA_UNROLL
  for (int i = 0; i < N; ++i) q.grad[i] = f1 * x.grad[i];
  int k = 0;
  VELTRA_UNROLL
  for (int j = 0; j < N; ++j) {
    VELTRA_UNROLL
    for (int i = 0; i <= j; ++i, ++k) q.hess[k] = x.grad[i] * (f2 * x.grad[j]) + f1 * x.hess[k];
  }
  return q;
}

// sqrt: F = s = sqrt(v), F' = 0.5 / s, F'' = -0.25 / (v s).
template <int N>
inline Dual<N> sqrt(const Dual<N>& x) {
  const double s = std::sqrt(x.val);
  return chain1(x, s, 0.5 / s);
}

template <int N>
inline HyperDual<N> sqrt(const HyperDual<N>& x) {
  const double s = std::sqrt(x.val);
  return chain2(x, s, 0.5 / s, -0.25 / (x.val * s));
}

}  // namespace veltra::dual

#undef VELTRA_UNROLL
