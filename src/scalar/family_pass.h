// family_pass over the number types: one pass over every row of a GLM or GLMM that clamps each
// linear predictor and writes its mean and Fisher working weight, and returns the prior-weighted
// deviance sum with a flag for clamped rows, all carrying the derivatives seeded into eta (and s).
//
// Over double it is simd_transcendental::family_pass without a working response. Over
// dual::Dual<N> and dual::HyperDual<N> (N = 4, 5, 6, 8, 12) it is one sequential loop of the
// row formulas of family/ evaluated in T: the mean from family::link_inv, the Fisher weight
// mu'^2 / V (from family::tail_row for tail rows), the deviance from family::dev_resid_at. The
// values agree with the double pass to the last bits where that pass's own kernels and block
// sums round differently. Reference: McCullagh & Nelder, Generalized Linear Models (2nd ed.,
// 1989), section 2.5 and table 2.1.
//
// Rules of the dual pass (branches read value parts only):
// - eta is clamped to [-700, 700] (log links, cloglog) or [1e-75, 1e75] (inverse and
//   inverse-squared links) and written back; a clamped eta is a constant, so its row carries no
//   derivative. The flag is set where the clamp changes the model (eta above the range, or below
//   it with y > 0; the reciprocal links at either end). A Poisson, negative-binomial or cloglog
//   row below the range with y > 0 sets none: its deviance adds 2 y (-700 - eta), which carries
//   eta's derivatives. A NaN eta passes, sets no flag and gives NaN in mu and the deviance.
// - W = pw W0 where value(pw W0) >= 1e-300; otherwise (NaN included) the constant 1e-300. A
//   tail row's floor is family::tail_weight_floor (the smallest normal double for the inverse
//   Gaussian log link, whose weight 1/mu is a true weight of the fit down to e^-700).
// - general = false with binomial logit: the fast path, mu = sigma(eta), W = mu (1 - mu) with
//   1 - mu = sigma(-eta) formed directly, D = 2 (sum of log1pexp(eta) - s); eta, y and pw are
//   not read or written. Its D is the binomial deviance only for 0/1 responses without prior
//   weights.
//
// Inputs: y, mu and W hold at least eta.size() entries, pw is empty (unit weights) or as long;
// a short array is a Fault at the first row that needs the missing entry (the dual pass) or
// before any row (the double pass). Scratch: none; nothing allocates.
#pragma once

#include <span>

#include "dual/dual.h"
#include "scalar/scalar.h"

namespace veltra::spec {
struct Family;
}

namespace veltra::scalar {

template <Scalar T>
struct FamilyPassResult {
  T deviance;
  bool flag;
};

template <Scalar T>
FamilyPassResult<T> family_pass(spec::Family family, std::span<T> eta, std::span<const double> y,
                                std::span<const double> pw, double theta, const T& s,
                                bool general, std::span<T> mu, std::span<T> W);

// The closed set, instantiated in family_pass.cpp.
#define VELTRA_FAMILY_PASS_TYPES(X)                                                           \
  X(double)                                                                                   \
  X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)      \
  X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>) X(dual::HyperDual<8>)    \
  X(dual::HyperDual<12>)

#define VELTRA_FAMILY_PASS_EXTERN(T)                                                           \
  extern template FamilyPassResult<T> family_pass<T>(spec::Family, std::span<T>,              \
                                                     std::span<const double>,                 \
                                                     std::span<const double>, double, const T&, \
                                                     bool, std::span<T>, std::span<T>);
VELTRA_FAMILY_PASS_TYPES(VELTRA_FAMILY_PASS_EXTERN)
#undef VELTRA_FAMILY_PASS_EXTERN

}  // namespace veltra::scalar
