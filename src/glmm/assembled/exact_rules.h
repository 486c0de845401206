// The small rules shared by the exact-derivative routes of a GLMM (gradient and Hessian
// assembly, the standard errors that call them):
//
// - `dual_width`: the dual width N and the scratch tag for P parameters, chosen so that few
//   passes of ceil(P / N) leave few idle derivative slots:
//       P    0-4  5  6  7-8  9-10  11-12  13-16  17-18  19+
//       N    4    5  6  8    5     12     8      6      12
// - `eta_range` / `eta_out_of_range`: the open interval of linear predictors inside which the
//   row formulas are smooth (the log-type links clamp at +-700, the reciprocal links at 1e-75
//   and 1e75); a row on or beyond a bound makes the exact routes step aside. A Poisson row
//   below -700 does not: its mean and weight are nothing and its score y - mu is y at eta and
//   at the clamp alike, so the row formulas hold there (the family pass takes its deviance at
//   the unclamped eta).
// - `packed_memory_estimate`: the bytes the packed-row Hessian route would hold,
//       E = 112 (n (k + 7) + h (3h + 5) + g h + 2g) + 8 (g + k + g h) + 16 h,  g = n_theta + p,
//   in unsigned 64-bit arithmetic; the route is taken only while E <= 2^28.
// - `exact_tolerance`: the inner-solve tolerance of every exact-derivative evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "spec/model.h"

namespace veltra::glmm::assembled {

// A structured tail above this many crossed levels is left to the other routes.
inline constexpr std::uint64_t kExactTailLimit = 500;
// The packed route's memory limit, 2^28 bytes.
inline constexpr std::uint64_t kPackedMemoryLimit = std::uint64_t{1} << 28;

struct DualWidth {
  int width = 4;
  std::uint8_t tag = 0;  // the scratch variant of the width
};

constexpr DualWidth dual_width(std::size_t p) {
  if (p <= 4) return {4, 0};
  if (p == 5) return {5, 1};
  if (p == 6) return {6, 2};
  if (p <= 8) return {8, 3};
  if (p <= 10) return {5, 1};
  if (p <= 12) return {12, 4};
  if (p <= 16) return {8, 3};
  if (p <= 18) return {6, 2};
  return {12, 4};
}

inline std::pair<double, double> eta_range(spec::Family family) {
  using spec::FamilyTag;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (family.tag) {
    case FamilyTag::Binomial:
      return family.link_code() == 2 ? std::pair{-700.0, 700.0} : std::pair{-kInf, kInf};
    case FamilyTag::Poisson:
      return {-kInf, 700.0};
    case FamilyTag::NegativeBinomial:
      return {-700.0, 700.0};
    case FamilyTag::Gamma:  // log 0, inverse 1
      return family.link_code() == 0 ? std::pair{-700.0, 700.0} : std::pair{1e-75, 1e75};
    case FamilyTag::InverseGaussian:  // inverse squared 0, log 1
      return family.link_code() == 1 ? std::pair{-700.0, 700.0} : std::pair{1e-75, 1e75};
    default:
      return {-kInf, kInf};
  }
}

// Whether some eta_i lies on or beyond a bound of the family's open range.
inline bool eta_out_of_range(spec::Family family, std::span<const double> eta) {
  const auto [lo, hi] = eta_range(family);
  for (const double e : eta) {
    if (e <= lo || e >= hi) return true;
  }
  return false;
}

constexpr std::uint64_t packed_memory_estimate(std::uint64_t n, std::uint64_t k, std::uint64_t h,
                                               std::uint64_t n_theta, std::uint64_t p) {
  const std::uint64_t g = n_theta + p;
  return 112 * (n * (k + 7) + h * (3 * h + 5) + g * h + 2 * g) + 8 * (g + k + g * h) + 16 * h;
}

// The override when one is set, else 1e-9 for Poisson and binomial-logit, 1e-8 otherwise.
inline double exact_tolerance(std::optional<double> override_tol, spec::Family family) {
  if (override_tol) return *override_tol;
  const bool tight = family.tag == spec::FamilyTag::Poisson ||
                     (family.tag == spec::FamilyTag::Binomial && family.link_code() == 0);
  return tight ? 1e-9 : 1e-8;
}

}  // namespace veltra::glmm::assembled
