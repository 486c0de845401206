// What the estimates of a converged stored fit may be: finite coefficients, covariances and
// variance blocks, and a log-likelihood that fits the family and, for least squares, the rss.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "message/format.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate::detail {

namespace {

// 1 + log(2 pi), as the least-squares fit writes its log-likelihood.
constexpr double kOnePlusLog2Pi = 2.8378770664093453;

// The relative rounding of each entry of a fit's covariance of k coefficients, per coefficient:
// each entry is a sum of k products, rounded at every step.
constexpr double kVcovRounding = 0x1p-52;

// Columns of a packed lower-triangular block of `len` values (len = k (k + 1) / 2); a length
// that is no such count gives the largest k that fits.
std::size_t block_columns(std::size_t len) {
  std::size_t k = 0;
  while ((k + 1) * (k + 2) / 2 <= len) ++k;
  return k;
}

}  // namespace

// The estimates of a converged fit: finite coefficients where not aliased, a finite and
// symmetric covariance between kept columns and finite variance blocks. A mixed model whose
// standard errors are unavailable reports every kept covariance as NaN; that whole block of NaN
// is what such a fit stores.
std::expected<void, std::string> check_converged_estimates(const formula::anova::Model& m,
                                                           const VcovScan& scan) {
  const std::size_t p = m.coef.size();
  for (std::size_t j = 0; j < p; ++j) {
    if (!m.aliased[j] && !std::isfinite(m.coef[j])) {
      return std::unexpected(message::format(
          "StoredFit.coef must hold finite numbers where not aliased, got {} at index {}",
          m.coef[j], j));
    }
  }
  const bool unavailable_allowed =
      m.objective == fit::kObjectiveLaplace || m.objective == fit::kObjectiveAgq;
  if (scan.non_finite && !(scan.all_nan && unavailable_allowed)) {
    const auto [i, j] = *scan.non_finite;
    return std::unexpected(message::format(
        "StoredFit.vcov must hold finite numbers between columns that are not aliased, got {} "
        "in row {}, column {}",
        m.vcov[i][j], i, j));
  }
  // (a NaN entry fails the comparison, so a covariance of NaN throughout passes)
  if (scan.asymmetric) {
    const auto [i, j] = *scan.asymmetric;
    return std::unexpected(message::format(
        "StoredFit.vcov must be symmetric between columns that are not aliased, got {} in row {}, "
        "column {} and {} in row {}, column {}",
        m.vcov[i][j], i, j, m.vcov[j][i], j, i));
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (!m.aliased[j] && m.vcov[j][j] < 0.0) {
      return std::unexpected(message::format(
          "StoredFit.vcov must hold variances >= 0 on its diagonal, got {} in row {}, column {}",
          m.vcov[j][j], j, j));
    }
  }
  for (std::size_t b = 0; b < m.varcorr.size(); ++b) {
    const std::vector<double>& block = m.varcorr[b];
    for (std::size_t k = 0; k < block.size(); ++k) {
      if (!std::isfinite(block[k])) {
        return std::unexpected(message::format(
            "StoredFit.varcorr must hold finite numbers, got {} in block {} at index {}",
            block[k], b, k));
      }
    }
    // A block of k columns holds k (k + 1) / 2 values, column by column of its lower triangle;
    // each column starts with its variance.
    const std::size_t columns = block_columns(block.size());
    std::size_t diagonal = 0;
    for (std::size_t step = 0; step < columns; ++step) {
      if (block[diagonal] < 0.0) {
        return std::unexpected(message::format(
            "StoredFit.varcorr must hold variances >= 0, got {} in block {} at index {}",
            block[diagonal], b, diagonal));
      }
      diagonal += columns - step;
    }
  }
  return {};
}

// The log-likelihood of a least-squares fit is a function of its rss: by maximum likelihood
//   l = (sum log w - n (1 + log 2 pi - log n + log rss)) / 2,
// by REML, with m = n - k residual degrees of freedom and V = rss / m (X'WX)^-1 the covariance of
// its k estimated coefficients,
//   l = -(m (1 + log 2 pi) + (m + k) log(rss / m) - log det V - sum log w) / 2.
// A relative error d in rss moves l by about n d / 2; the cut allows 1e-8 of rss (rss and l of a
// fit are the same sum rounded apart) and, by REML, 1e-6 of log det V per coefficient, which its
// eigenvalues lose at a condition number of 1e10. The stored V carries the fit's rounding of
// its entries, and log det V read from them may be off by far more where the coefficients are
// nearly collinear (an intercept beside a column far from zero), or where a row weighted far
// above the others pins a direction of the coefficients that V, rounded, cannot carry (a row of
// weight 1e60 leaves V an eigenvalue near 1e-60 of its largest): a log-likelihood is refused by
// REML only outside what that rounding leaves of log det V (`log_det_range`), and where the
// rounding may hide an eigenvalue of any smallness, only above what the largest log det V gives.
std::expected<void, std::string> check_least_squares_loglik(const formula::anova::Model& m,
                                                            std::uint64_t estimated,
                                                            double log_det) {
  double log_w = 0.0;
  if (m.weights) {
    for (double w : *m.weights) log_w += std::log(w);
  }
  const double n = static_cast<double>(m.nobs);
  const double k = static_cast<double>(estimated);
  const double df = n - k;
  const double slack = 0.5 * n * 1e-8 + 1e-12 * std::abs(m.loglik) + (m.reml ? 1e-6 * k : 0.0);
  // The REML log-likelihood at a log det V of `ld`.
  const auto reml_at = [&](double ld) {
    return -0.5 * (df * kOnePlusLog2Pi + (df + k) * std::log(m.rss / df) - ld - log_w);
  };
  double expected = kNaN;
  if (!m.reml) {
    expected = 0.5 * (log_w - n * (kOnePlusLog2Pi - std::log(n) + std::log(m.rss)));
    if (!std::isfinite(expected) || std::abs(m.loglik - expected) <= slack) return {};
  } else {
    // (a covariance singular to its rounding, log det V = -inf, is read for its range alone)
    if (std::isnan(log_det)) return {};
    expected = reml_at(log_det);
    if (std::isfinite(expected) && std::abs(m.loglik - expected) <= slack) return {};
  }
  const char* estimator = m.reml ? "REML" : "maximum likelihood";
  if (m.reml) {
    // (read only here: it costs the eigenvalues of the covariance)
    const LogDetRange range = log_det_range(m, kVcovRounding * std::max(k, 1.0));
    // (NaN ends, where the covariance has no eigenvalues, refuse nothing)
    const double low = reml_at(range.low) - slack;
    const double high = reml_at(range.high) + slack;
    if (!(m.loglik < low) && !(m.loglik > high)) return {};
    if (range.low == -HUGE_VAL) {
      return std::unexpected(message::format(
          "StoredFit.loglik must be at most {} for a converged least-squares fit by {} with rss "
          "{}, got {}",
          high - slack, estimator, m.rss, m.loglik));
    }
  }
  return std::unexpected(message::format(
      "StoredFit.loglik must be {} for a converged least-squares fit by {} with rss {}, got {}",
      expected, estimator, m.rss, m.loglik));
}

// Discrete families' likelihoods are probabilities (of counts, or of 0/1 responses), so their
// logarithms are at most 0; so are their Laplace approximations, whose curvature term is at most
// 1 per random effect.
std::expected<void, std::string> check_probability_loglik(const formula::anova::Model& m) {
  const auto all = [&m](auto ok) { return std::all_of(m.y.begin(), m.y.end(), ok); };
  const char* what = nullptr;
  switch (m.family.tag) {
    case spec::FamilyTag::Poisson:
      what = "poisson fit";
      break;
    case spec::FamilyTag::Binomial:
      if (all([](double v) { return v == 0.0 || v == 1.0; })) what = "binomial fit of 0/1 responses";
      break;
    case spec::FamilyTag::NegativeBinomial:
      if (all([](double v) { return v == std::floor(v); })) what = "negativebinomial fit of counts";
      break;
    default:
      break;
  }
  if (what != nullptr && m.loglik > 0.0) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be at most 0 for a {}, whose likelihood is a probability, got {}",
        what, m.loglik));
  }
  return {};
}

}  // namespace veltra::orchestrate::detail
