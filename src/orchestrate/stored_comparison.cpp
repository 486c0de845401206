// check_stored_comparison: what a comparison of two stored fits may hold; of_stored_model: a
// refusal of one stored fit said of the model it reads.
#include <cmath>

#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

using detail::check_positive_semidefinite;
using detail::kNaN;
using detail::reads_wald_f;

std::string of_stored_model(const std::string& refusal, bool second) {
  const char* place = second ? "the second model" : "the first model";
  if (refusal.starts_with("StoredFit.")) return message::format("{}'s {}", place, refusal);
  return message::format("{}: {}", place, refusal);
}

std::expected<void, std::string> check_stored_comparison(const formula::anova::Model& first,
                                                         const formula::anova::Model& second,
                                                         const formula::anova::Comparison& c) {
  const bool second_larger = c.larger == formula::anova::kLargerSecond;
  const formula::anova::Model& larger = second_larger ? second : first;
  const formula::anova::Model& smaller = second_larger ? first : second;
  // Each refusal names the models by size and by their place in the call.
  const char* larger_place = second_larger ? "second" : "first";
  const char* smaller_place = second_larger ? "first" : "second";
  if (larger.npar < smaller.npar) {
    return std::unexpected(message::format(
        "StoredFit.df of the larger, {} model ({}) is below the smaller, {} model's ({}); a larger "
        "model never has fewer parameters",
        larger_place, larger.npar, smaller_place, smaller.npar));
  }
  // The Wald F read the larger fit's covariance.
  if (c.test.is_f() && reads_wald_f(larger)) {
    double log_det = kNaN;
    if (auto ok = check_positive_semidefinite(larger, log_det); !ok) {
      return std::unexpected(of_stored_model(ok.error(), second_larger));
    }
  }
  const double statistic = 2.0 * (larger.loglik - smaller.loglik);
  if (!c.test.is_f() && !std::isfinite(statistic)) {
    return std::unexpected(message::format(
        "StoredFit.loglik values {} of the first model and {} of the second give no finite "
        "likelihood-ratio statistic",
        first.loglik, second.loglik));
  }
  // Least squares on more columns leaves at most the residual sum of squares of fewer; the cut
  // is far above the rounding of two sums of squares.
  if (larger.objective == fit::kObjectiveLeastSquares &&
      smaller.objective == fit::kObjectiveLeastSquares &&
      larger.rss - smaller.rss > 1e-7 * smaller.rss) {
    return std::unexpected(message::format(
        "StoredFit.rss of the larger, {} model ({}) is above the smaller, {} model's ({}); least "
        "squares on more columns never leaves more",
        larger_place, larger.rss, smaller_place, smaller.rss));
  }
  // Where every random term the larger model adds has variance 0, the larger model is the
  // smaller one at its own estimates, so it cannot fit better than the smaller model's optimum
  // (beyond the two optimisations' tolerance).
  if (formula::anova::dropped_at_zero(larger, smaller, c.differs) && std::isfinite(statistic) &&
      statistic > 1e-4 + 1e-7 * std::abs(smaller.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik of the larger, {} model ({}) is above the smaller, {} model's ({}) "
        "although every random term it adds has variance 0, where the larger model is the smaller "
        "one",
        larger_place, larger.loglik, smaller_place, smaller.loglik));
  }
  return {};
}

}  // namespace veltra::orchestrate
