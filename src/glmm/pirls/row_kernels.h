// glmm::pirls row kernels shared by the inner solves, the evaluation at the mode and the
// derivative routes, written once over the number type:
//
// - `refresh_eta_fixed`: eta_fixed = X beta (+ offset), X a strided view of doubles.
// - `observed_weights_in_place`: Fisher weights -> observed-information weights
//   W - pw (y - mu) d(mu'/V)/deta for the non-canonical family and link pairs, so that the
//   Laplace log-determinant uses the exact second derivative of the row log-likelihoods.
// - `block_forward_solve`: x = L^-1 b for one dense lower-triangular block factor.
//
// Reference: McCullagh & Nelder, Generalized Linear Models (2nd ed., 1989), section 2.5 (observed
// against expected information). Inputs: spans at least n long (Fault otherwise). No scratch,
// no allocation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "family/family.h"
#include "fault.h"
#include "linalg/view.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::pirls {

namespace detail {
inline void require(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}
}  // namespace detail

template <scalar::Scalar T>
void refresh_eta_fixed(linalg::MatView x, std::span<const T> beta, std::span<T> eta_fixed,
                       std::size_t n, std::size_t p, std::optional<std::span<const double>> offset) {
  detail::require(p <= beta.size() && n <= eta_fixed.size() && (p == 0 || (n <= x.rows && p <= x.cols)),
                  "refresh_eta_fixed: index out of range");
  detail::require(!offset || n <= offset->size(), "refresh_eta_fixed: offset shorter than n");
  for (std::size_t i = 0; i < n; ++i) {
    T s = scalar::constant<T>(0.0);
    for (std::size_t j = 0; j < p; ++j) s = s + scalar::constant<T>(x(i, j)) * beta[j];
    if (offset) s = s + scalar::constant<T>((*offset)[i]);
    eta_fixed[i] = s;
  }
}

// Whether the pair's observed weight differs from its Fisher weight (the Gamma and inverse
// Gaussian tests read the lowest bit of the link code only).
inline bool observed_differs(spec::Family family) {
  switch (family.tag) {
    case spec::FamilyTag::Gaussian:
    case spec::FamilyTag::Poisson:
      return false;
    case spec::FamilyTag::Binomial:
      return family.link != 0;
    case spec::FamilyTag::Gamma:
      return (family.link & 1) == 0;
    case spec::FamilyTag::InverseGaussian:
      return (family.link & 1) == 1;
    default:
      return true;
  }
}

template <scalar::Scalar T>
void observed_weights_in_place(spec::Family family, std::span<const double> y,
                               std::span<const double> pw, std::span<const T> eta, double theta,
                               std::span<const T> mu, std::span<T> weights, std::size_t n) {
  detail::require(n <= y.size() && n <= pw.size() && n <= eta.size() && n <= mu.size() &&
                      n <= weights.size(),
                  "observed_weights_in_place: span shorter than n");
  if (!observed_differs(family)) return;
  if constexpr (std::is_same_v<T, double>) {
    if (family.tag == spec::FamilyTag::Binomial && family.link == 1) {
      // One vectorised sweep of normal densities per 64 rows instead of an exponential per row;
      // rows at or beyond the tail bounds take the tail form from ln Phi.
      family::ProbitRows rows(eta, mu);
      for (std::size_t i = 0; i < n; ++i) weights[i] = rows.observed_weight(i, y[i], pw[i], weights[i]);
      return;
    }
  }
  // The probit rows of the dual types go through the general path too.
  spec::Family f = family;
  if (f.tag == spec::FamilyTag::Gamma) f.link = 0;
  if (f.tag == spec::FamilyTag::InverseGaussian) f.link = 1;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = family::observed_weight(f, theta, y[i], pw[i], eta[i], mu[i], weights[i]);
  }
}

template <scalar::Scalar T>
void block_forward_solve(std::span<const T> l, std::size_t q, std::span<const T> b, std::span<T> x) {
  detail::require(q <= b.size() && q <= x.size() && (q == 0 || q * q <= l.size()),
                  "block_forward_solve: index out of range");
  for (std::size_t i = 0; i < q; ++i) {
    T s = b[i];
    for (std::size_t j = 0; j < i; ++j) s = s - l[i * q + j] * x[j];
    x[i] = s / l[i * q + i];
  }
}

}  // namespace veltra::glmm::pirls
