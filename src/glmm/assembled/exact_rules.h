// The small rules shared by the exact-derivative routes of a GLMM (gradient and Hessian
// assembly, the standard errors that call them):
//
// - `dual_width`: the dual width N and the scratch tag for P parameters, chosen so that few
//   passes of ceil(P / N) leave few idle derivative slots:
//       P    0-4  5  6  7-8  9-10  11-12  13-16  17-18  19+
//       N    4    5  6  8    5     12     8      6      12
// - `eta_range` / `eta_out_of_range`: the open interval of linear predictors inside which the
//   row formulas are smooth (the log-type links clamp at +-700, the reciprocal links at 1e-75
//   and 1e75); a row on or beyond a bound makes the exact routes step aside. A Poisson or
//   cloglog row below -700 does not: its mean and weight are nothing and its score is y at eta
//   and at the clamp alike, so the row formulas hold there (the family pass takes its deviance
//   at the unclamped eta).
// - `packed_memory_estimate`: the bytes the packed-row Hessian route would hold,
//       E = 112 (n (k + 7) + h (3h + 5) + g h + 2g) + 8 (g + k + g h) + 16 h,  g = n_theta + p,
//   in unsigned 64-bit arithmetic; the route is taken only while E <= 2^28.
// - `packed_route_work`: what the two Hessian routes of a packed-row fit cost, in multiply-adds
//   of the dense kernel (see there); the standard errors take the cheaper.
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
      return family.link_code() == 2 ? std::pair{-kInf, 700.0} : std::pair{-kInf, kInf};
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

// The work of the packed-row layout's two Hessian routes, in multiply-adds of the dense kernel.
//
// Exact (dual) route: one double stage that factors and inverts the dense system of the u modes
// (u^3 / 2), then ceil(P / N) passes in Dual<N> (N = dual_width(P)), each factoring and
// inverting a dense block of s modes: the tail left after the primary clusters are eliminated
// (the s of `PackedShape::schur_modes`), or all u modes. A Dual<N> multiply-add is 2N + 1 of
// doubles and runs on narrower kernels than the dense one: kDualMadd weighs it.
// Difference route: 1 + 2 P^2 evaluations of the deviance, each a numeric factorisation of the
// sparse (or dense) system in the form the layout chose with the chord steps' solves
// (kEvaluationFactor of its work), and the rows' family passes, scores and scatter (kRowWork
// per row and slot pair, t^2 + 8 a row). The weights are those that put both routes' estimates
// in the ratio of their measured times on crossed Poisson fits with slopes (560-900 modes, 9 and
// 11 parameters) within a factor of two; there the differences cost 6 to 14 times less.
struct PackedShape {
  std::uint64_t n = 0, t = 0, modes = 0, n_theta = 0, p = 0;
  std::uint64_t schur_modes = 0;  // the dual passes' dense block (the tail, or every mode)
  double factor_work = 0.0;       // one numeric factorisation of the evaluations' system
};
struct PackedRouteWork {
  double exact = 0.0, differences = 0.0;
};
inline constexpr double kDualMadd = 4.0;
inline constexpr double kEvaluationFactor = 1.5;
inline constexpr double kRowWork = 250.0;

inline PackedRouteWork packed_route_work(const PackedShape& s) {
  const double u = static_cast<double>(s.modes), b = static_cast<double>(s.schur_modes);
  const std::uint64_t g = s.n_theta + s.p;
  const auto w = static_cast<std::uint64_t>(dual_width(g).width);
  const double passes = static_cast<double>((g + w - 1) / w);
  const double rows = static_cast<double>(s.n) * static_cast<double>(s.t * s.t + 8);
  PackedRouteWork out;
  out.exact = u * u * u / 2.0 + rows * static_cast<double>(g) +
              passes * kDualMadd * static_cast<double>(2 * w + 1) * (b * b * b / 2.0 + rows);
  out.differences =
      static_cast<double>(1 + 2 * g * g) * (kEvaluationFactor * s.factor_work + kRowWork * rows);
  return out;
}

// The override when one is set, else 1e-9 for Poisson and binomial-logit, 1e-8 otherwise.
inline double exact_tolerance(std::optional<double> override_tol, spec::Family family) {
  if (override_tol) return *override_tol;
  const bool tight = family.tag == spec::FamilyTag::Poisson ||
                     (family.tag == spec::FamilyTag::Binomial && family.link_code() == 0);
  return tight ? 1e-9 : 1e-8;
}

}  // namespace veltra::glmm::assembled
