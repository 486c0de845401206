// check_stored_comparison: what a comparison of two stored fits may hold.
#include <cmath>

#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

using detail::check_positive_semidefinite;
using detail::kNaN;
using detail::reads_wald_f;

std::expected<void, std::string> check_stored_comparison(const formula::anova::Model& first,
                                                         const formula::anova::Model& second,
                                                         const formula::anova::Comparison& c) {
  const bool second_larger = c.larger == formula::anova::kLargerSecond;
  const formula::anova::Model& larger = second_larger ? second : first;
  const formula::anova::Model& smaller = second_larger ? first : second;
  if (larger.npar < smaller.npar) {
    return std::unexpected(message::format(
        "StoredFit.df of the larger model ({}) is below the smaller model's ({}); a larger model "
        "never has fewer parameters",
        larger.npar, smaller.npar));
  }
  // The Wald F read the larger fit's covariance.
  if (c.test.is_f() && reads_wald_f(larger)) {
    double log_det = kNaN;
    if (auto ok = check_positive_semidefinite(larger, log_det); !ok) return ok;
  }
  const double statistic = 2.0 * (larger.loglik - smaller.loglik);
  if (!c.test.is_f() && !std::isfinite(statistic)) {
    return std::unexpected(message::format(
        "StoredFit.loglik values {} and {} give no finite likelihood-ratio statistic",
        first.loglik, second.loglik));
  }
  // Least squares on more columns leaves at most the residual sum of squares of fewer; the cut
  // is far above the rounding of two sums of squares.
  if (larger.objective == fit::kObjectiveLeastSquares &&
      smaller.objective == fit::kObjectiveLeastSquares &&
      larger.rss - smaller.rss > 1e-7 * smaller.rss) {
    return std::unexpected(message::format(
        "StoredFit.rss of the larger model ({}) is above the smaller model's ({}); least squares "
        "on more columns never leaves more",
        larger.rss, smaller.rss));
  }
  // Where every random term the larger model adds has variance 0, the larger model is the
  // smaller one at its own estimates, so it cannot fit better than the smaller model's optimum
  // (beyond the two optimisations' tolerance).
  if (formula::anova::dropped_at_zero(larger, smaller, c.differs) && std::isfinite(statistic) &&
      statistic > 1e-4 + 1e-7 * std::abs(smaller.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik of the larger model ({}) is above the smaller model's ({}) although "
        "every random term it adds has variance 0, where the larger model is the smaller one",
        larger.loglik, smaller.loglik));
  }
  return {};
}

}  // namespace veltra::orchestrate
