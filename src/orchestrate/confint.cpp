/*
 * Turns estimates and standard errors into two-sided intervals, beta + q * se at a lower and an
 * upper quantile. Each coefficient picks its own distribution from its degrees of freedom, and
 * results keep the input order.
 */
#include "orchestrate/confint.h"

#include <cmath>

#include "message/format.h"
#include "ostrel/dist/continuous.h"
#include "ostrel/special/inverse.h"

namespace veltra::orchestrate {

namespace {

// Normal quantile at probability a: -sqrt(2) erfc_inv(2a), with a negative zero made +0.
double normal_quantile(double a) {
  // At a = 0.5 erfc_inv(1) is 0 and the minus sign would give -0; the next line returns +0
  // instead.
  double q = -std::sqrt(2.0) * ostrel::special::inverse::erfc_inv(2.0 * a);
  return q == 0.0 ? 0.0 : q;
}

}  // namespace

std::expected<std::vector<std::pair<double, double>>, std::string> confint(
    const std::vector<double>& beta, const std::vector<double>& se,
    const std::vector<double>& coef_df, double level) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(level > 0.0 && level < 1.0)) {
    return std::unexpected(
        message::format("level must be a number strictly between 0 and 1, got {}", level));
  }
  if (beta.size() != se.size() || beta.size() != coef_df.size()) {
    return std::unexpected(message::format(
        "beta, se and coef_df must have the same length, got {}, {} and {}", beta.size(),
        se.size(), coef_df.size()));
  }
  using ostrel::dist::continuous::StudentT;
  // Level 0.95 gives a = 0.025 and c = 0.975.
  const double a = (1.0 - level) / 2.0;
  const double c = 1.0 - a;
  std::vector<std::pair<double, double>> out;
  out.reserve(beta.size());
  for (std::size_t i = 0; i < beta.size(); ++i) {
    const double df = coef_df[i];
    double q_lo, q_hi;
    if (std::isfinite(df) && df > 0.0) {
      // Both tails are asked as upper-tail probabilities below one half, where the solver is
      // most accurate.
      q_lo = a < 0.5 ? -StudentT::solve_tail(df, a) : StudentT::solve_tail(df, c);
      q_hi = c < 0.5 ? -StudentT::solve_tail(df, c) : StudentT::solve_tail(df, 1.0 - c);
    } else {
      // Infinite, NaN or non-positive df use the normal: at level 0.95, beta 2 and se 0.5 give
      // about (1.02, 2.98).
      q_lo = normal_quantile(a);
      q_hi = normal_quantile(c);
    }
    out.emplace_back(beta[i] + q_lo * se[i], beta[i] + q_hi * se[i]);
  }
  return out;
}

}  // namespace veltra::orchestrate
