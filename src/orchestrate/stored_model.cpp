// check_stored_model: a stored fit's fields one by one (lengths, response, objective, rss), then
// the estimates, log-likelihood and parameter count of a converged fit, with the checks that
// stored_checks.h shares from the other stored_*.cpp files and objective.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

using detail::check_converged_estimates;
using detail::check_design_summary;
using detail::check_least_squares_loglik;
using detail::check_objective;
using detail::check_positive_semidefinite;
using detail::check_probability_loglik;
using detail::Entry;
using detail::family_word;
using detail::first_bad;
using detail::kNaN;
using detail::reads_wald_f;
using detail::scan_vcov;
using detail::VcovScan;

namespace detail {

// The family's word as a stored fit gives it.
const char* family_word(spec::FamilyTag tag) {
  switch (tag) {
    case spec::FamilyTag::Gaussian: return "gaussian";
    case spec::FamilyTag::Binomial: return "binomial";
    case spec::FamilyTag::Poisson: return "poisson";
    case spec::FamilyTag::Gamma: return "gamma";
    case spec::FamilyTag::NegativeBinomial: return "negativebinomial";
    case spec::FamilyTag::InverseGaussian: return "inversegaussian";
  }
  return "";
}

}  // namespace detail

namespace {

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// A row count that agrees with the response, an optional per-row list of the same length.
std::expected<void, std::string> check_row_lengths(const formula::anova::Model& m) {
  if (m.nobs != m.y.size()) {
    return std::unexpected(message::format(
        "StoredFit.nobs must equal the number of values in y ({}), got {}", m.y.size(), m.nobs));
  }
  const auto per_row = [&m](const std::optional<std::vector<double>>& v,
                            const char* key) -> std::expected<void, std::string> {
    if (v && v->size() != m.y.size()) {
      return std::unexpected(message::format(
          "StoredFit.{} must hold one value per row ({}), got {}", key, m.y.size(), v->size()));
    }
    return {};
  };
  if (auto ok = per_row(m.weights, "weights"); !ok) return ok;
  return per_row(m.offset, "offset");
}

// coef, vcov and aliased: one entry (a row of p for vcov) per name of coef_names.
std::expected<void, std::string> check_coefficient_shapes(const formula::anova::Model& m) {
  const std::size_t p = m.coef_names.size();
  if (m.coef.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.coef must hold one value per name in coef_names ({}), got {}", p,
        m.coef.size()));
  }
  if (m.vcov.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.vcov must hold one row per name in coef_names ({}), got {}", p, m.vcov.size()));
  }
  for (std::size_t i = 0; i < p; ++i) {
    if (m.vcov[i].size() != p) {
      return std::unexpected(message::format(
          "StoredFit.vcov must hold one value per name in coef_names ({}) in each row, got {} "
          "in row {}",
          p, m.vcov[i].size(), i));
    }
  }
  if (m.aliased.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.aliased must hold one flag per name in coef_names ({}), got {}", p,
        m.aliased.size()));
  }
  return {};
}

// The response within the family's support, as the fit entry requires it.
std::expected<void, std::string> check_response_support(const formula::anova::Model& m) {
  if (m.family.tag == spec::FamilyTag::Gaussian) return {};
  const spec::Family family = m.family;
  if (auto bad = first_bad(m.y, [family](double v) { return family.in_support(v); })) {
    return std::unexpected(message::format("StoredFit.y must hold numbers {} for a {} fit, {}",
                                           family.support_text(), family_word(m.family.tag),
                                           *bad));
  }
  return {};
}

// What the aliased flags say of the coefficients: a column the fit left out has no estimate.
std::expected<void, std::string> check_aliased_coefficients(const formula::anova::Model& m) {
  for (std::size_t j = 0; j < m.coef.size(); ++j) {
    if (m.aliased[j] && !std::isnan(m.coef[j])) {
      return std::unexpected(message::format(
          "StoredFit.coef must hold NaN where aliased, got {} at index {}", m.coef[j], j));
    }
  }
  return {};
}

// The number of parameters a converged fit of this kind reports: its estimated coefficients and
// covariance parameters, plus the residual variance of a Gaussian fit, the shape of a
// negative-binomial fit and the dispersion of a Gamma or inverse-Gaussian fit that estimated it.
std::uint64_t parameter_count(const formula::anova::Model& m, std::uint64_t estimated,
                              std::uint64_t variances) {
  std::uint64_t extra = 0;
  switch (m.family.tag) {
    case spec::FamilyTag::Gaussian:
    case spec::FamilyTag::NegativeBinomial:
      extra = 1;
      break;
    case spec::FamilyTag::Gamma:
    case spec::FamilyTag::InverseGaussian:
      extra = m.dispersion_held ? 0 : 1;
      break;
    case spec::FamilyTag::Binomial:
    case spec::FamilyTag::Poisson:
      break;
  }
  return estimated + variances + extra;
}

}  // namespace

std::expected<void, std::string> check_stored_model(const formula::anova::Model& m) {
  if (m.nobs == 0) return std::unexpected(std::string("StoredFit.nobs must be at least 1, got 0"));
  if (m.y.empty()) return std::unexpected(std::string("StoredFit.y must not be empty"));
  if (auto ok = check_row_lengths(m); !ok) return ok;
  const auto finite = [](double v) { return std::isfinite(v); };
  if (auto bad = first_bad(m.y, finite)) {
    return std::unexpected("StoredFit.y must hold finite numbers, " + *bad);
  }
  if (m.weights) {
    if (auto bad = first_bad(*m.weights, finite_positive)) {
      return std::unexpected("StoredFit.weights must hold finite numbers > 0, " + *bad);
    }
  }
  if (m.offset) {
    if (auto bad = first_bad(*m.offset, finite)) {
      return std::unexpected("StoredFit.offset must hold finite numbers, " + *bad);
    }
  }
  if (m.dispersion_held && !finite_positive(*m.dispersion_held)) {
    return std::unexpected(message::format(
        "StoredFit.dispersion_held must be None or a finite number > 0, got {}", *m.dispersion_held));
  }
  if (auto ok = check_objective(m); !ok) return ok;
  if (auto ok = check_coefficient_shapes(m); !ok) return ok;
  if (auto ok = check_response_support(m); !ok) return ok;
  if (auto ok = check_aliased_coefficients(m); !ok) return ok;
  // A converged least-squares fit has a residual sum of squares, 0 for an exact fit.
  const bool converged_ls = m.converged && m.objective == fit::kObjectiveLeastSquares;
  if (converged_ls) {
    if (!(std::isfinite(m.rss) && m.rss >= 0.0)) {
      return std::unexpected(message::format(
          "StoredFit.rss must be a finite number >= 0 for a converged least-squares fit, got {}",
          m.rss));
    }
  } else if (!std::isnan(m.rss) && !finite_positive(m.rss)) {
    return std::unexpected(
        message::format("StoredFit.rss must be NaN or a finite number > 0, got {}", m.rss));
  }
  if (!m.converged) return {};  // not comparable at all: the comparison says so
  if (converged_ls && m.rss == 0.0) {
    // The one converged fit without a finite log-likelihood: a zero residual variance.
    if (m.loglik != HUGE_VAL) {
      return std::unexpected(message::format(
          "StoredFit.loglik must be inf for a converged least-squares fit with rss 0, got {}",
          m.loglik));
    }
  } else if (!std::isfinite(-2.0 * m.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be a finite number whose -2 loglik is finite, got {}", m.loglik));
  }
  // The covariance enters a comparison through the Wald F of Gamma and inverse Gaussian GLMs
  // that estimated their dispersion (the larger fit's: `check_stored_comparison` checks it),
  // and the REML log-likelihood of a least-squares fit through its determinant; there it must
  // be a covariance. (Elsewhere no test reads it, and the check would cost a factorisation of
  // p x p.)
  const bool wald_f = reads_wald_f(m);
  // A fit of a column far from unit scale has a covariance past the normal doubles on the
  // caller's scale; a stored fit carries no other, so the Wald F cannot be formed from it.
  const VcovScan scan = scan_vcov(m);
  const std::optional<Entry>& far = scan.abnormal;
  if (wald_f && far && !std::isnan(m.vcov[far->first][far->second])) {
    const auto [i, j] = *far;
    return std::unexpected(message::format(
        "StoredFit.vcov holds {} in row {}, column {}, outside the normal range of doubles (the "
        "covariance of a coefficient whose column is far from unit scale), so the Wald F test "
        "cannot be formed from it; veltra.compare(data, f0, f1) forms it at the columns' scale",
        m.vcov[i][j], i, j));
  }
  if (auto ok = check_converged_estimates(m, scan); !ok) return ok;
  double log_det = kNaN;
  // By REML, a least-squares covariance past the normal doubles keeps too few bits for its
  // determinant: the log-likelihood is not checked through it (no test reads it either).
  if (converged_ls && m.reml && !far) {
    if (auto ok = check_positive_semidefinite(m, log_det); !ok) return ok;
  }
  std::uint64_t estimated = 0;
  for (std::size_t j = 0; j < m.coef.size(); ++j) {
    if (!m.aliased[j]) ++estimated;
  }
  if (auto ok = check_probability_loglik(m); !ok) return ok;
  if (converged_ls && m.nobs <= estimated) {
    return std::unexpected(message::format(
        "StoredFit.nobs must be above the number of estimated coefficients ({}) for a converged "
        "least-squares fit, got {}",
        estimated, m.nobs));
  }
  if (converged_ls && m.rss > 0.0) {
    if (auto ok = check_least_squares_loglik(m, estimated, log_det); !ok) return ok;
  }
  std::uint64_t variances = 0;
  for (const std::vector<double>& block : m.varcorr) variances += block.size();
  // Blocks that do not match the groupings are refused by the comparison itself, with the
  // message that says so; the count of parameters needs them to match, and where it is known a
  // df on either side of it gets the same message.
  std::uint64_t grouped = 0;
  for (const auto& group : m.re_groups) {
    const std::uint64_t k = group.second.size();
    grouped += k * (k + 1) / 2;
  }
  const std::uint64_t count = parameter_count(m, estimated, variances);
  if (grouped == variances && m.npar != count) {
    const bool held = m.dispersion_held && (m.family.tag == spec::FamilyTag::Gamma ||
                                            m.family.tag == spec::FamilyTag::InverseGaussian);
    return std::unexpected(message::format(
        "StoredFit.df must be {} for a converged {} fit with {} estimated coefficients and {} "
        "variance parameters{}, got {}",
        count, family_word(m.family.tag), estimated, variances,
        held ? " and a held dispersion" : "", m.npar));
  }
  const std::uint64_t low = std::max<std::uint64_t>(estimated, 1);
  const std::uint64_t high = static_cast<std::uint64_t>(m.coef.size()) + variances + 1;
  if (m.npar < low || m.npar > high) {
    return std::unexpected(message::format(
        "StoredFit.df must be from {} to {} for a converged fit with {} estimated coefficients and "
        "{} variance parameters, got {}",
        low, high, estimated, variances, m.npar));
  }
  return check_design_summary(m);
}

}  // namespace veltra::orchestrate
