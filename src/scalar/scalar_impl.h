// Bodies of the elementary functions declared in scalar.h. exp, ln, log1p, expm1 and sqrt take
// their values from the system math library for every number type; plain doubles return that
// value and skip the derivative factors.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>

#include "simd_transcendental/simd_transcendental.h"

namespace veltra::scalar {
namespace detail {

// log(1 + e^v) from the vector module's exp and log1p kernels, so that the value matches the
// vectorised passes bit for bit. They run on a non-positive argument: z = max(-|v|, -700) keeps
// the exponential inside the kernel's range (so the value never drops below log1p(e^-700)),
// and v >= 0 adds v back: log(1 + e^v) = v + log(1 + e^-v). A NaN v stays NaN throughout.
inline double log1pexp_value(double v) {
  const double z = std::max(-std::fabs(v), -700.0);
  const double l0 = simd_transcendental::log1p_kernel(simd_transcendental::exp_kernel(z));
  return v >= 0.0 ? v + l0 : l0;
}

// The logistic function sigma(v) = 1 / (1 + e^-v), with the exponential of a non-positive
// argument only, so neither side overflows.
inline double logistic(double v) {
  if (v >= 0.0) return 1.0 / (1.0 + std::exp(-v));
  const double e = std::exp(v);
  return e / (e + 1.0);
}

}  // namespace detail

template <Scalar T>
T exp(const T& x) {
  const double e = std::exp(value(x));
  return lift(x, e, e, e);
}

template <Scalar T>
T ln(const T& x) {
  const double v = value(x);
  if constexpr (std::same_as<T, double>) {
    return std::log(v);
  } else {
    return lift(x, std::log(v), 1.0 / v, -1.0 / (v * v));
  }
}

template <Scalar T>
T log1p(const T& x) {
  const double v = value(x);
  if constexpr (std::same_as<T, double>) {
    return std::log1p(v);
  } else {
    const double u = 1.0 + v;
    return lift(x, std::log1p(v), 1.0 / u, -1.0 / (u * u));
  }
}

template <Scalar T>
T expm1(const T& x) {
  const double v = value(x);
  if constexpr (std::same_as<T, double>) {
    return std::expm1(v);
  } else {
    const double e = std::exp(v);
    return lift(x, std::expm1(v), e, e);
  }
}

template <Scalar T>
T sqrt(const T& x) {
  if constexpr (std::same_as<T, double>) {
    return std::sqrt(x);
  } else {
    return dual::sqrt(x);  // lifted with (s, 0.5 / s, -0.25 / (v s))
  }
}

template <Scalar T>
T log1pexp(const T& x) {
  const double v = value(x);
  const double l = detail::log1pexp_value(v);
  if constexpr (std::same_as<T, double>) {
    return l;
  } else {
    // L'' = sigma(v) sigma(-v), both factors from the logistic function itself: 1 - sigma(v)
    // by subtraction keeps no digit once sigma(v) rounds near 1 (above v ~ 20).
    const double s = detail::logistic(v);
    return lift(x, l, s, s * detail::logistic(-v));
  }
}

}  // namespace veltra::scalar
