// The body of family_pass, written once over the number type and instantiated for the closed
// set of family_pass.h. It is the one file of scalar/ that sees the family formulas: the pass is
// an operation of the number-type interface, but its rows are the families' rows.
#include "scalar/family_pass.h"

#include <concepts>
#include <cstddef>
#include <span>

#include "fault.h"
#include "family/family.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::scalar {

namespace {

constexpr double kWeightFloor = 1e-300;

// How a pair clamps eta and when a clamped row raises the flag.
enum class Clamp {
  None,        // Gaussian, binomial logit and probit
  Cloglog,     // [-700, 700]; flag above with y < 1
  Log,         // [-700, 700]; flag below with y > 0 (but Poisson), always above
  Reciprocal,  // [1e-75, 1e75]; flag at either end (every eta at or below 0 included)
};

Clamp clamp_of(spec::Family fam) {
  switch (fam.tag) {
    case spec::FamilyTag::Binomial:
      return fam.link == 0 || fam.link == 1 ? Clamp::None : Clamp::Cloglog;
    case spec::FamilyTag::Poisson:
    case spec::FamilyTag::NegativeBinomial:
      return Clamp::Log;
    case spec::FamilyTag::Gamma:
      return fam.link == 0 ? Clamp::Log : Clamp::Reciprocal;
    case spec::FamilyTag::InverseGaussian:
      return fam.link == 1 ? Clamp::Log : Clamp::Reciprocal;
    case spec::FamilyTag::Gaussian:
      break;
  }
  return Clamp::None;
}

// The row's entry of a caller's array; a short array is the caller's broken contract.
template <class A>
A& at(std::span<A> values, std::size_t i) {
  if (i >= values.size()) throw Fault("family_pass: index out of range");
  return values[i];
}

template <Scalar T>
FamilyPassResult<T> fast_path(std::span<const T> eta, const T& s, std::span<T> mu,
                              std::span<T> W) {
  T S = constant<T>(0.0);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const T& e = eta[i];
    const double v = value(e);
    // p = sigma(v) and c = 1 - p = sigma(-v), each from the logistic function itself:
    // sigma' = p c and sigma'' = p c (c - p), none of them formed by a subtraction from 1.
    const double p = detail::logistic(v);
    const double c = detail::logistic(-v);
    const double d1 = p * c;
    const double d2 = d1 * (c - p);
    const T m = lift(e, p, d1, d2);
    at(mu, i) = m;
    // W = mu (1 - mu) by the product rule, 1 - mu lifted as sigma(-eta).
    at(W, i) = d1 >= kWeightFloor ? m * lift(e, c, -d1, -d2) : constant<T>(kWeightFloor);
    S = S + log1pexp(e);
  }
  return {constant<T>(2.0) * (S - s), false};
}

template <Scalar T>
FamilyPassResult<T> general_path(spec::Family fam, std::span<T> eta, std::span<const double> y,
                                 std::span<const double> pw, double theta, std::span<T> mu,
                                 std::span<T> W) {
  const Clamp clamp = clamp_of(fam);
  const bool log_like = clamp == Clamp::Cloglog || clamp == Clamp::Log;
  const double lo = log_like ? -700.0 : 1e-75;
  const double hi = log_like ? 700.0 : 1e75;
  // A Poisson or negative-binomial row with a count below the clamp keeps the model
  // (simd_transcendental's clamp_flag): its deviance takes 2 y (-700 - eta) on top of the
  // clamped row's, with eta's derivatives.
  const bool poisson =
      fam.tag == spec::FamilyTag::Poisson || fam.tag == spec::FamilyTag::NegativeBinomial;
  T D = constant<T>(0.0);
  bool flag = false;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double yi = at(y, i);
    const double v = value(eta[i]);
    switch (clamp) {
      case Clamp::None:
        break;
      case Clamp::Cloglog:
        // Successes below the clamp keep the model as a count does (clamp_flag).
        flag = flag || (v > hi && yi < 1.0);
        if (yi > 0.0 && v < lo) {
          const double p = pw.empty() ? 1.0 : at(pw, i);
          D = D + constant<T>(2.0 * yi * p) * (constant<T>(lo) - eta[i]);
        }
        break;
      case Clamp::Log:
        flag = flag || (yi > 0.0 && v < lo && !poisson) || v > hi;
        if (poisson && yi > 0.0 && v < lo) {
          const double p = pw.empty() ? 1.0 : at(pw, i);
          D = D + constant<T>(2.0 * yi * p) * (constant<T>(lo) - eta[i]);
        }
        break;
      case Clamp::Reciprocal:
        flag = flag || v < lo || v > hi;
        break;
    }
    if (clamp != Clamp::None) {
      if (v < lo) {
        eta[i] = constant<T>(lo);
      } else if (v > hi) {
        eta[i] = constant<T>(hi);
      }
    }
    const T& eta_c = eta[i];
    const T m = family::link_inv(fam, eta_c);
    T W0;
    double w_floor = kWeightFloor;
    if (family::in_tail(fam, eta_c, m)) {
      W0 = family::tail_row(fam, theta, yi, eta_c, m)[1];
      w_floor = family::tail_weight_floor(fam);
    } else if (fam.tag == spec::FamilyTag::Poisson) {
      W0 = family::variance(fam.tag, m, theta);
    } else if (fam.tag == spec::FamilyTag::Binomial && fam.link == 0) {
      W0 = m * (constant<T>(1.0) - m);
    } else {
      const T mup = family::mu_eta(fam, eta_c);
      W0 = (mup * mup) / family::variance(fam.tag, m, theta);
    }
    at(mu, i) = m;
    const double p = pw.empty() ? 1.0 : at(pw, i);
    at(W, i) = value(W0) * p >= w_floor ? constant<T>(p) * W0 : constant<T>(w_floor);
    D = D + constant<T>(p) * family::dev_resid_at(fam, theta, yi, eta_c, m);
  }
  return {D, flag};
}

}  // namespace

template <Scalar T>
FamilyPassResult<T> family_pass(spec::Family family, std::span<T> eta, std::span<const double> y,
                                std::span<const double> pw, double theta, const T& s,
                                bool general, std::span<T> mu, std::span<T> W) {
  if constexpr (std::same_as<T, double>) {
    const simd_transcendental::FamilyPassResult r =
        simd_transcendental::family_pass(family, eta, y, pw, theta, s, general, mu, W, {});
    return {r.deviance, r.flag};
  } else {
    if (family.tag == spec::FamilyTag::Binomial && family.link == 0 && !general) {
      return fast_path<T>(eta, s, mu, W);
    }
    return general_path<T>(family, eta, y, pw, theta, mu, W);
  }
}

#define VELTRA_FAMILY_PASS_INSTANTIATE(T)                                                     \
  template FamilyPassResult<T> family_pass<T>(spec::Family, std::span<T>,                    \
                                              std::span<const double>, std::span<const double>, \
                                              double, const T&, bool, std::span<T>,          \
                                              std::span<T>);
VELTRA_FAMILY_PASS_TYPES(VELTRA_FAMILY_PASS_INSTANTIATE)
#undef VELTRA_FAMILY_PASS_INSTANTIATE

}  // namespace veltra::scalar
