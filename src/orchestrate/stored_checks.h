// The checks of a stored fit (orchestrate/compare.h: check_stored_model, check_stored_comparison,
// stored_units), as the files that hold them share them:
//
//   stored_model.cpp           check_stored_model: the fields one by one; the family's word
//   objective.cpp              the objective against the reml flag, family and random effects
//   stored_estimates.cpp       the estimates and log-likelihood of a converged fit
//   stored_covariance.cpp      the scan of the covariance, its semi-definiteness, its units
//   stored_design_summary.cpp  the design summary against the fit's rows
//   stored_comparison.cpp      check_stored_comparison
//   stored_references.cpp      references_apart, which the settling of two fits' names reads
//
// Each check returns the refusal's text naming the StoredFit key; the records are read only.
// Internal to orchestrate/: only those files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formula/anova/compare.h"
#include "message/format.h"
#include "spec/model.h"

namespace veltra::orchestrate::detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first entry of `values` that fails `ok`, as "got {value} at index {i}".
template <typename Ok>
std::optional<std::string> first_bad(const std::vector<double>& values, Ok ok) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ok(values[i])) return message::format("got {} at index {}", values[i], i);
  }
  return std::nullopt;
}

// The family's word as a stored fit gives it.
const char* family_word(spec::FamilyTag tag);

// The objective against the reml flag, the family and the presence of random effects.
std::expected<void, std::string> check_objective(const formula::anova::Model& m);

using Entry = std::pair<std::size_t, std::size_t>;

// What one pass over the covariance between kept columns finds (each first in row order).
struct VcovScan {
  // The first entry that is not a normal double: infinite, NaN, a subnormal, or a variance of 0.
  std::optional<Entry> abnormal;
  // The first entry that is not finite, rows and columns of an infinite variance passed over.
  std::optional<Entry> non_finite;
  bool all_nan = true;  // every entry so read is NaN
  // The first entry above the diagonal that differs from its mirror by more than rounding.
  std::optional<Entry> asymmetric;
};

// One pass over the covariance between kept columns.
VcovScan scan_vcov(const formula::anova::Model& m);

// The estimates of a converged fit, the covariance read through `scan`.
std::expected<void, std::string> check_converged_estimates(const formula::anova::Model& m,
                                                           const VcovScan& scan);

// The covariance between kept columns is positive semi-definite; `log_det` gets the logarithm
// of its determinant.
std::expected<void, std::string> check_positive_semidefinite(const formula::anova::Model& m,
                                                             double& log_det);

// Where the logarithm of the determinant of the covariance between kept columns may lie when each
// entry may be off by `rel` of itself: low -inf where an eigenvalue may be 0, both NaN where a
// variance is not > 0 or the covariance has no eigenvalues.
struct LogDetRange {
  double low;
  double high;
};
LogDetRange log_det_range(const formula::anova::Model& m, double rel);

// A fit whose comparisons test by the Wald F, which reads its covariance.
bool reads_wald_f(const formula::anova::Model& m);

// The log-likelihood of a converged least-squares fit against its rss (and, by REML, the log
// determinant of its covariance of `estimated` coefficients).
std::expected<void, std::string> check_least_squares_loglik(const formula::anova::Model& m,
                                                            std::uint64_t estimated,
                                                            double log_det);

// The log-likelihood of a discrete family's fit is at most 0.
std::expected<void, std::string> check_probability_loglik(const formula::anova::Model& m);

// Two fits' columns (keys and aliased flags) whose reference levels of a factor that both code
// beside an intercept no one data set gives: a fit whose intercept and main-effect columns of the
// factor are all estimated leaves out a level with rows, which the other fit codes or leaves out
// as its own reference.
bool references_apart(const std::vector<formula::anova::ColumnKey>& c0,
                      const std::vector<bool>& a0,
                      const std::vector<formula::anova::ColumnKey>& c1,
                      const std::vector<bool>& a1);

// The design summary describes the fit's rows and groups.
std::expected<void, std::string> check_design_summary(const formula::anova::Model& m);

}  // namespace veltra::orchestrate::detail
