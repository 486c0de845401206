// The number-type interface that kernels and per-row formulas are written over once.
//
// `Scalar` is satisfied by double, `dual::Dual<N>` and `dual::HyperDual<N>`: one kernel
// instantiated over double computes a value, over `Dual<N>` the value and its derivatives along
// the N directions the caller seeded, over `HyperDual<N>` the value, gradient and Hessian in N
// variables. Everything is resolved at instantiation; the small operations are meant to inline.
//
// Rules every kernel follows:
// - Branches (clamps, range tests, floors) read `value(x)` only; derivative parts never choose.
// - Plain numbers (responses, weights, bounds, literal coefficients) enter arithmetic only after
//   `constant<T>(c)`. A quantity replaced by a bound or floor becomes such a constant, so it and
//   everything computed from it alone carries no derivative.
// - The product of a lifted c and x is c x' + 0 x, so an infinite or NaN x makes every
//   derivative part NaN, where scaling the derivative parts by c would not.
//
// Reference: the elementary functions lift their scalar value and first two derivatives through
// the chain rules of dual/ (Griewank & Walther, Evaluating Derivatives, 2nd ed., ch. 13).
// log1pexp evaluates log(1 + e^v) = max(v, 0) + log1p(e^-|v|) on simd_transcendental's exp and
// log1p kernels, so that its value matches the vectorised passes bit for bit.
//
// Inputs: none required; every function is total (outside a domain NaN or infinities follow
// IEEE arithmetic, derivative parts by the rules of dual/). Scratch: none.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "dual/dual.h"

namespace veltra::scalar {

// What the interface asks of a number type; the primary template describes no type at all, so
// `Scalar` is false for everything not specialised below.
template <class T>
struct Traits {};

template <>
struct Traits<double> {
  static constexpr int width = 0;
  static double constant(double c) { return c; }
  static double variable(double c, std::size_t) { return c; }
  static double value(double x) { return x; }
  static double lift(double, double f, double, double) { return f; }
};

template <int N>
struct Traits<dual::Dual<N>> {
  static constexpr int width = N;
  static dual::Dual<N> constant(double c) { return dual::Dual<N>(c); }
  static dual::Dual<N> variable(double c, std::size_t k) {
    if (k >= static_cast<std::size_t>(N)) throw std::out_of_range("variable: k must be below the width");
    dual::Dual<N> x(c);
    x.grad[k] = 1.0;
    return x;
  }
  static double value(const dual::Dual<N>& x) { return x.val; }
  // The second derivative is not carried at first order.
  static dual::Dual<N> lift(const dual::Dual<N>& x, double f, double f1, double) {
    return dual::chain1(x, f, f1);
  }
};

template <int N>
struct Traits<dual::HyperDual<N>> {
  static constexpr int width = N;
  static dual::HyperDual<N> constant(double c) { return dual::HyperDual<N>(c); }
  static dual::HyperDual<N> variable(double c, std::size_t k) {
    if (k >= static_cast<std::size_t>(N)) throw std::out_of_range("variable: k must be below the width");
    dual::HyperDual<N> x(c);
    x.grad[k] = 1.0;
    return x;
  }
  static double value(const dual::HyperDual<N>& x) { return x.val; }
  static dual::HyperDual<N> lift(const dual::HyperDual<N>& x, double f, double f1, double f2) {
    return dual::chain2(x, f, f1, f2);
  }
};

template <class T>
concept Scalar = std::is_trivially_copyable_v<T> &&
                 requires(const T a, const T b, T m, double c, std::size_t k) {
                   { Traits<T>::width } -> std::convertible_to<int>;
                   { Traits<T>::constant(c) } -> std::same_as<T>;
                   { Traits<T>::variable(c, k) } -> std::same_as<T>;
                   { Traits<T>::value(a) } -> std::same_as<double>;
                   { Traits<T>::lift(a, c, c, c) } -> std::same_as<T>;
                   { a + b } -> std::same_as<T>;
                   { a - b } -> std::same_as<T>;
                   { a * b } -> std::same_as<T>;
                   { a / b } -> std::same_as<T>;
                   { -a } -> std::same_as<T>;
                   { m += b } -> std::same_as<T&>;
                   { m -= b } -> std::same_as<T&>;
                 };

// The plain number c: value c, every derivative part 0.
template <Scalar T>
T constant(double c) {
  return Traits<T>::constant(c);
}

// The seeded parameter p_k at value c: gradient the k-th unit vector, second derivatives 0
// (plain doubles ignore k). k at or beyond the width of T throws std::out_of_range.
template <Scalar T>
T variable(double c, std::size_t k) {
  return Traits<T>::variable(c, k);
}

template <Scalar T>
double value(const T& x) {
  return Traits<T>::value(x);
}

// F(x) for a function F with F(v) = f, F'(v) = f1 and F''(v) = f2 at v = value(x).
template <Scalar T>
T lift(const T& x, double f, double f1, double f2) {
  return Traits<T>::lift(x, f, f1, f2);
}

// exp(v + h) = e + e h + e h^2 / 2, e = exp(v)
template <Scalar T>
T exp(const T& x);

// ln(v + h) = ln v + h / v - h^2 / (2 v^2)
template <Scalar T>
T ln(const T& x);

// log1p(v + h) = log1p(v) + h / (1 + v) - h^2 / (2 (1 + v)^2)
template <Scalar T>
T log1p(const T& x);

// expm1(v + h) = expm1(v) + e h + e h^2 / 2, e = exp(v)
template <Scalar T>
T expm1(const T& x);

// sqrt(v + h) = s + h / (2 s) - h^2 / (8 v s), s = sqrt(v)
template <Scalar T>
T sqrt(const T& x);

// L(v) = log(1 + e^v) without overflow; L' = sigma(v) = 1 / (1 + e^-v),
// L'' = sigma(v) (1 - sigma(v)) = sigma(v) sigma(-v), formed as the latter product.
// For every v <= -700 the value is log1p(e^-700) = 9.85967654375977e-305, never smaller.
template <Scalar T>
T log1pexp(const T& x);

}  // namespace veltra::scalar

#include "scalar/scalar_impl.h"

namespace veltra::scalar {

#define VELTRA_SCALAR_TYPES(X)                                                                \
  X(double)                                                                                   \
  X(dual::Dual<1>) X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>)       \
  X(dual::Dual<12>) X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>)        \
  X(dual::HyperDual<8>) X(dual::HyperDual<12>)

#define VELTRA_SCALAR_EXTERN(T)                    \
  extern template T exp<T>(const T&);              \
  extern template T ln<T>(const T&);               \
  extern template T log1p<T>(const T&);            \
  extern template T expm1<T>(const T&);            \
  extern template T sqrt<T>(const T&);             \
  extern template T log1pexp<T>(const T&);
VELTRA_SCALAR_TYPES(VELTRA_SCALAR_EXTERN)
#undef VELTRA_SCALAR_EXTERN

}  // namespace veltra::scalar
