// Diagnostic notes attached to a fit.
//
// A closed set of sixteen kinds; the variant order is the kind number, and `kind_text` gives the
// name the result record shows. Notes are plain values owned by the fit that carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltra::fit {

namespace note {

// The fixed-effect factorization had a pivot ratio below 1e-12 at these columns.
struct IllConditioned {
  std::vector<std::uint32_t> columns;
  double pivot = 0.0;
  friend bool operator==(const IllConditioned&, const IllConditioned&) = default;
};
// Objective evaluations whose inner PIRLS solve ran out of iterations.
struct PirlsExhausted {
  std::uint32_t evals = 0;
  bool final_eval = false;
  friend bool operator==(const PirlsExhausted&, const PirlsExhausted&) = default;
};
struct NbShapeUnsettled {
  std::uint32_t count = 0;
  friend bool operator==(const NbShapeUnsettled&, const NbShapeUnsettled&) = default;
};
// Levels of a grouping that no row uses.
struct UnusedGroupingLevels {
  std::string group;
  std::vector<std::string> levels;
  friend bool operator==(const UnusedGroupingLevels&, const UnusedGroupingLevels&) = default;
};
struct HessianSeFallback {
  friend bool operator==(const HessianSeFallback&, const HessianSeFallback&) = default;
};
struct ExactProfileFallback {
  friend bool operator==(const ExactProfileFallback&, const ExactProfileFallback&) = default;
};
struct GradientSearchFallback {
  friend bool operator==(const GradientSearchFallback&, const GradientSearchFallback&) = default;
};
struct SeUnavailable {
  friend bool operator==(const SeUnavailable&, const SeUnavailable&) = default;
};
// Rows whose count response is not a whole number.
struct NonIntegerResponse {
  std::uint32_t count = 0;
  friend bool operator==(const NonIntegerResponse&, const NonIntegerResponse&) = default;
};
struct SingleLevelGroupingDropped {
  std::string group;
  friend bool operator==(const SingleLevelGroupingDropped&,
                         const SingleLevelGroupingDropped&) = default;
};
// A random-effect term with at least as many random effects as rows.
struct FewRowsForRandomEffects {
  std::string term;
  std::string group;
  std::uint32_t effects = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const FewRowsForRandomEffects&, const FewRowsForRandomEffects&) = default;
};
struct PrecisionLimited {
  friend bool operator==(const PrecisionLimited&, const PrecisionLimited&) = default;
};
struct SatterthwaiteCurvature {
  std::uint32_t dropped = 0;
  std::uint32_t negative = 0;
  bool converged = false;
  bool nonfinite = false;
  // The curvature of the criterion in the covariance parameters is singular (the criterion is
  // flat along some direction), so the degrees of freedom that rest on it mean nothing.
  bool singular = false;
  // The share of the second differences the deviance's rounding leaves (prior weights far
  // apart), where it is too large for the df; 0 otherwise.
  double rounding = 0.0;
  friend bool operator==(const SatterthwaiteCurvature&, const SatterthwaiteCurvature&) = default;
};
struct Separated {
  friend bool operator==(const Separated&, const Separated&) = default;
};
struct VarianceAtLimit {
  friend bool operator==(const VarianceAtLimit&, const VarianceAtLimit&) = default;
};
// Why a fit found no optimum: the first of its results that is not a finite number, or the
// cause that left it so (an exact fit of a mixed model: no residual variance).
struct FailureCause {
  std::string what;
  std::vector<std::uint32_t> columns;  // the coefficient the result belongs to, if any
  // The random-effect grouping the cause belongs to, if any (declaration order); the result
  // record names it in place of the "{}" in `what`.
  std::optional<std::uint32_t> grouping = std::nullopt;
  friend bool operator==(const FailureCause&, const FailureCause&) = default;
};

}  // namespace note

using Note = std::variant<note::IllConditioned, note::PirlsExhausted, note::NbShapeUnsettled,
                          note::UnusedGroupingLevels, note::HessianSeFallback,
                          note::ExactProfileFallback, note::GradientSearchFallback,
                          note::SeUnavailable, note::NonIntegerResponse,
                          note::SingleLevelGroupingDropped, note::FewRowsForRandomEffects,
                          note::PrecisionLimited, note::SatterthwaiteCurvature, note::Separated,
                          note::VarianceAtLimit, note::FailureCause>;

// "ill_conditioned", "pirls_exhausted", ... by kind number (the variant index).
inline std::string_view kind_text(const Note& n) {
  static constexpr std::string_view kTexts[] = {
      "ill_conditioned",        "pirls_exhausted",
      "nb_shape_unsettled",     "unused_grouping_levels",
      "hessian_se_fallback",    "exact_profile_fallback",
      "gradient_search_fallback", "se_unavailable",
      "non_integer_response",   "single_level_grouping_dropped",
      "few_rows_for_random_effects", "precision_limited",
      "satterthwaite_curvature", "separated",
      "variance_at_limit",      "failure_cause",
  };
  static_assert(std::size(kTexts) == std::variant_size_v<Note>);
  return kTexts[n.index()];
}

}  // namespace veltra::fit
