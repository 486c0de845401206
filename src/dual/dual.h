// Forward-mode dual numbers of fixed width.
//
// - `Dual<N>`: a value and its N first derivatives with respect to seeded parameters p_0 .. p_{N-1}.
// - `HyperDual<N>`: a value, its N first derivatives and the M = N(N+1)/2 distinct second
//   derivatives, packed upper triangle by columns: entry (i, j) with i <= j sits at j(j+1)/2 + i,
//   so hess holds (0,0); (0,1), (1,1); (0,2), (1,2), (2,2); ...
//
// Running a kernel written over `scalar::Scalar` on these numbers carries exact derivatives
// through its arithmetic. Seeding (constants, variables) and the elementary functions live in
// scalar/; this module fixes the layout, the arithmetic and the chain rules they rest on.
//
// Reference: Griewank & Walther, Evaluating Derivatives (2nd ed., SIAM 2008), ch. 13 (univariate
// Taylor propagation to second order); Fike & Alonso, "The development of hyper-dual numbers for
// exact second-derivative calculations", AIAA 2011-886 (the hyper-dual product and chain rule).
//
// The evaluation order of every rule below is fixed (see dual_impl.h): kernels that must agree
// bit for bit with other code depend on it, which is also why the engine is compiled with
// -ffp-contract=off.
//
// Inputs: none required; every operation is total and IEEE arithmetic decides infinities and
// NaN in value and derivatives alike. Scratch: none; these are plain values without heap storage.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <limits>

#include <Eigen/Core>

namespace veltra::dual {

// The widths that exist; each is one explicit instantiation (dual.cpp).
#define VELTRA_DUAL_WIDTHS(X) X(1) X(4) X(5) X(6) X(8) X(12)
#define VELTRA_HYPER_DUAL_WIDTHS(X) X(4) X(5) X(6) X(8) X(12)

// Position of the second derivative (i, j) in the packed Hessian; (j, i) is the same entry.
constexpr std::size_t hess_index(std::size_t i, std::size_t j) {
  return i <= j ? j * (j + 1) / 2 + i : i * (i + 1) / 2 + j;
}

template <int N>
struct Dual {
  static_assert(N >= 1);
  static constexpr int width = N;

  double val;
  std::array<double, N> grad;

  // Like a double, a default-constructed number is uninitialised (value-initialise it, or use
  // a constant, for zeros); the operators below write every part of their results.
  Dual() = default;
  // The constant c: all derivative parts 0.
  explicit constexpr Dual(double c) : val(c), grad{} {}

  Dual operator+(const Dual& y) const;
  Dual operator-(const Dual& y) const;
  Dual operator*(const Dual& y) const;
  Dual operator/(const Dual& y) const;
  Dual operator-() const;
  Dual& operator+=(const Dual& y);
  Dual& operator-=(const Dual& y);
  // x = x * y and x = x / y by the rules above (Eigen's in-place scaling uses them).
  Dual& operator*=(const Dual& y) { return *this = *this * y; }
  Dual& operator/=(const Dual& y) { return *this = *this / y; }

  // Comparisons read the value part only (pivot tests and norms inside Eigen, value branches).
  friend bool operator==(const Dual& x, const Dual& y) { return x.val == y.val; }
  friend std::partial_ordering operator<=>(const Dual& x, const Dual& y) { return x.val <=> y.val; }
};

template <int N>
struct HyperDual {
  static_assert(N >= 1);
  static constexpr int width = N;
  static constexpr int packed = N * (N + 1) / 2;  // M

  double val;
  std::array<double, N> grad;
  std::array<double, packed> hess;

  // Uninitialised by default, like a double (see Dual).
  HyperDual() = default;
  // The constant c: all derivative parts 0.
  explicit constexpr HyperDual(double c) : val(c), grad{}, hess{} {}

  HyperDual operator+(const HyperDual& y) const;
  HyperDual operator-(const HyperDual& y) const;
  HyperDual operator*(const HyperDual& y) const;
  HyperDual operator/(const HyperDual& y) const;
  HyperDual operator-() const;
  HyperDual& operator+=(const HyperDual& y);
  HyperDual& operator-=(const HyperDual& y);
  // x = x * y and x = x / y by the rules above (Eigen's in-place scaling uses them).
  HyperDual& operator*=(const HyperDual& y) { return *this = *this * y; }
  HyperDual& operator/=(const HyperDual& y) { return *this = *this / y; }

  // Comparisons read the value part only (pivot tests and norms inside Eigen, value branches).
  friend bool operator==(const HyperDual& x, const HyperDual& y) { return x.val == y.val; }
  friend std::partial_ordering operator<=>(const HyperDual& x, const HyperDual& y) {
    return x.val <=> y.val;
  }
};

// F(x) for a scalar function F with f = F(x.val) and f1 = F'(x.val): first-order chain rule.
template <int N>
inline Dual<N> chain1(const Dual<N>& x, double f, double f1);

// F(x) with f = F(x.val), f1 = F'(x.val), f2 = F''(x.val): second-order chain rule.
template <int N>
inline HyperDual<N> chain2(const HyperDual<N>& x, double f, double f1, double f2);

// Square root and absolute value for Eigen's algorithms, which call them unqualified (found by
// argument-dependent lookup). Kernels use scalar::sqrt, which lands here.
// sqrt(a + h) = sqrt(a) + h / (2 sqrt(a)) - h^2 / (8 a sqrt(a))
template <int N>
inline Dual<N> sqrt(const Dual<N>& x);
template <int N>
inline HyperDual<N> sqrt(const HyperDual<N>& x);
// |x| is x for a value >= 0 and -x otherwise: at 0 the right-hand derivative (+x') is returned.
template <int N>
inline Dual<N> abs(const Dual<N>& x) {
  return x.val >= 0.0 ? x : -x;
}
template <int N>
inline HyperDual<N> abs(const HyperDual<N>& x) {
  return x.val >= 0.0 ? x : -x;
}
// The value part, by which generic kernels (linalg::block_chol's pivot test) decide branches.
template <int N>
inline double scalar_value(const Dual<N>& x) {
  return x.val;
}
template <int N>
inline double scalar_value(const HyperDual<N>& x) {
  return x.val;
}

// The row kernels of linalg's dense factor and inverse (linalg/cholesky.h: row_dot_sub,
// row_dot_add, row_axpy, row_dots_sub4), found there by argument-dependent lookup. Each number's value and
// derivative parts sit in the lanes of 4- and 2-lane vectors on the AVX2 route, with the
// product's parts formed as the rules of dual_impl.h form them and the numbers of a row taken in
// order, so the results are bit for bit those of the scalar loops, which every other processor
// runs (dual/rows.cpp).
template <int N>
Dual<N> row_dot_sub(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n);
template <int N>
Dual<N> row_dot_add(Dual<N> s, const Dual<N>* x, const Dual<N>* y, std::size_t n);
template <int N>
void row_axpy(Dual<N>* y, const Dual<N>& a, const Dual<N>* x, std::size_t n);
template <int N>
void row_dots_sub4(Dual<N>* s, const Dual<N>* x, const Dual<N>* y, std::size_t ld, std::size_t n);
// Whether the row kernels take the vector route now: this processor has AVX2 and the test
// switch is off.
bool wide_rows_active();
// Test-only switch: while on, the scalar loops serve every call.
void force_scalar_rows(bool on);

}  // namespace veltra::dual

#include "dual/dual_impl.h"

namespace veltra::dual {

// The closed set is instantiated once, in dual.cpp. The operators are inline so that kernels
// compile them to straight-line code; where the compiler declines to inline one, it calls that
// single copy instead of compiling another in every translation unit.
#define VELTRA_DUAL_EXTERN(N)                                                \
  extern template struct Dual<N>;                                            \
  extern template Dual<N> chain1<N>(const Dual<N>&, double, double);         \
  extern template Dual<N> sqrt<N>(const Dual<N>&);
#define VELTRA_HYPER_DUAL_EXTERN(N)                                                         \
  extern template struct HyperDual<N>;                                                      \
  extern template HyperDual<N> chain2<N>(const HyperDual<N>&, double, double, double);      \
  extern template HyperDual<N> sqrt<N>(const HyperDual<N>&);
VELTRA_DUAL_WIDTHS(VELTRA_DUAL_EXTERN)
VELTRA_HYPER_DUAL_WIDTHS(VELTRA_HYPER_DUAL_EXTERN)
#undef VELTRA_DUAL_EXTERN
#undef VELTRA_HYPER_DUAL_EXTERN

namespace detail {

// Eigen's description of a dual type: a real, signed, non-integer scalar whose limits are those
// of its value part. Costs are in flops of the whole number, so Eigen unrolls less for wide ones.
template <class T, int Read, int Add, int Mul>
struct DualNumTraits {
  using Real = T;
  using NonInteger = T;
  using Nested = T;
  using Literal = T;
  enum {
    IsComplex = 0,
    IsInteger = 0,
    IsSigned = 1,
    RequireInitialization = 0,  // trivially constructible, like double
    ReadCost = Read,
    AddCost = Add,
    MulCost = Mul
  };
  static T epsilon() { return T(std::numeric_limits<double>::epsilon()); }
  static T dummy_precision() { return T(Eigen::NumTraits<double>::dummy_precision()); }
  static T highest() { return T(std::numeric_limits<double>::max()); }
  static T lowest() { return T(std::numeric_limits<double>::lowest()); }
  static T infinity() { return T(std::numeric_limits<double>::infinity()); }
  static T quiet_NaN() { return T(std::numeric_limits<double>::quiet_NaN()); }
  static int digits() { return std::numeric_limits<double>::digits; }
  static int digits10() { return std::numeric_limits<double>::digits10; }
  static int min_exponent() { return std::numeric_limits<double>::min_exponent; }
  static int max_exponent() { return std::numeric_limits<double>::max_exponent; }
};

}  // namespace detail
}  // namespace veltra::dual

namespace Eigen {

// Product: 3N + 1 flops; hyper-dual product: 3N + 7M + 1 (dual_impl.h).
template <int N>
struct NumTraits<veltra::dual::Dual<N>>
    : veltra::dual::detail::DualNumTraits<veltra::dual::Dual<N>, 1 + N, 1 + N, 1 + 3 * N> {};

template <int N>
struct NumTraits<veltra::dual::HyperDual<N>>
    : veltra::dual::detail::DualNumTraits<veltra::dual::HyperDual<N>,
                                          1 + N + N * (N + 1) / 2, 1 + N + N * (N + 1) / 2,
                                          1 + 3 * N + 7 * (N * (N + 1) / 2)> {};

}  // namespace Eigen
