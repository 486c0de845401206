#include "orchestrate/compare.h"

#include <cmath>

#include "formula/parse.h"
#include "message/format.h"
#include "orchestrate/family.h"

namespace veltra::orchestrate {

std::expected<void, std::string> check_nsim(std::uint64_t nsim) {
  if (nsim == 0 || nsim > kMaxNsim) {
    return std::unexpected(
        message::format("nsim must be a whole number from 1 to {}, got {}", kMaxNsim, nsim));
  }
  return {};
}

bool same_offset_term(const std::string& f0, const std::string& f1) {
  const auto offset_of = [](const std::string& f) -> std::optional<std::string> {
    auto parsed = formula::parse::parse(f);
    return parsed ? parsed->offset : std::nullopt;
  };
  return offset_of(f0) == offset_of(f1);
}

std::expected<std::pair<std::uint8_t, std::uint8_t>, std::string> objective_from_parts(
    const std::string& objective, std::uint8_t nodes) {
  if (objective == "least_squares" && nodes == 0) return std::pair{fit::kObjectiveLeastSquares, nodes};
  if (objective == "maximum_likelihood" && nodes == 0) {
    return std::pair{fit::kObjectiveMaximumLikelihood, nodes};
  }
  if (objective == "reml" && nodes == 0) return std::pair{fit::kObjectiveReml, nodes};
  if (objective == "laplace" && nodes == 1) return std::pair{fit::kObjectiveLaplace, nodes};
  if (objective == "agq" && nodes >= 2) return std::pair{fit::kObjectiveAgq, nodes};
  return std::unexpected(message::format("no fit stores the objective {:?} with {} quadrature {}",
                                         objective, unsigned{nodes}, nodes == 1 ? "node" : "nodes"));
}

namespace {

// The first entry of `values` that fails `ok`, as "got {value} at index {i}".
template <typename Ok>
std::optional<std::string> first_bad(const std::vector<double>& values, Ok ok) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ok(values[i])) return message::format("got {} at index {}", values[i], i);
  }
  return std::nullopt;
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

std::expected<void, std::string> check_stored_model(const formula::anova::Model& m) {
  if (m.nobs == 0) return std::unexpected(std::string("StoredFit.nobs must be at least 1, got 0"));
  if (m.y.empty()) return std::unexpected(std::string("StoredFit.y must not be empty"));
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
  if (m.converged && m.objective == fit::kObjectiveLeastSquares && !finite_positive(m.rss)) {
    return std::unexpected(message::format(
        "StoredFit.rss must be a finite number > 0 for a converged least-squares fit, got {}",
        m.rss));
  }
  if (!std::isnan(m.rss) && !finite_positive(m.rss)) {
    return std::unexpected(
        message::format("StoredFit.rss must be NaN or a finite number > 0, got {}", m.rss));
  }
  if (!m.converged) return {};  // not comparable at all: the comparison says so
  if (!std::isfinite(-2.0 * m.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be a finite number whose -2 loglik is finite, got {}", m.loglik));
  }
  std::uint64_t estimated = 0;
  for (std::size_t j = 0; j < m.coef.size(); ++j) {
    if (!(j < m.aliased.size() && m.aliased[j])) ++estimated;
  }
  std::uint64_t variances = 0;
  for (const std::vector<double>& block : m.varcorr) variances += block.size();
  const std::uint64_t low = std::max<std::uint64_t>(estimated, 1);
  const std::uint64_t high = static_cast<std::uint64_t>(m.coef.size()) + variances + 1;
  if (m.npar < low || m.npar > high) {
    return std::unexpected(message::format(
        "StoredFit.df must be from {} to {} for a converged fit with {} estimated coefficients and "
        "{} variance parameters, got {}",
        low, high, estimated, variances, m.npar));
  }
  return {};
}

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
  const double statistic = 2.0 * (larger.loglik - smaller.loglik);
  if (!c.test.is_f() && !std::isfinite(statistic)) {
    return std::unexpected(message::format(
        "StoredFit.loglik values {} and {} give no finite likelihood-ratio statistic",
        first.loglik, second.loglik));
  }
  return {};
}

std::expected<ComparedFit, std::string> fit_for_compare(const CompareContext& context,
                                                        const std::string& formula,
                                                        std::optional<std::vector<double>> weights,
                                                        std::optional<std::vector<double>> offset) {
  auto prepared = lower_with(formula, context.table, context.family, "hessian", context.nagq,
                             std::nullopt, std::move(weights), std::move(offset), true,
                             context.reml);
  if (!prepared) return std::unexpected(prepared.error());
  auto fit = fit_lowered(*prepared, std::nullopt);
  if (!fit) return std::unexpected(fit.error());
  formula::anova::Model model = formula::anova::Model::from_fit(formula, *prepared, *fit);
  return ComparedFit{std::move(model), std::move(*prepared), std::move(*fit)};
}

std::expected<CompareResult, std::string> run_compare(CompareRequest request) {
  const std::uint64_t nsim = request.nsim.value_or(kDefaultNsim);
  const std::uint64_t seed = request.seed.value_or(kDefaultSeed);
  if (auto ok = check_nsim(nsim); !ok) return std::unexpected(ok.error());
  auto family = family_from_str(request.family, request.link);
  if (!family) return std::unexpected(family.error());
  auto nested = formula::anova::nesting(request.f0, request.f1);
  if (!nested) return std::unexpected(nested.error().display());
  if (nested->larger == formula::anova::kLargerNeither && same_offset_term(request.f0, request.f1)) {
    return std::unexpected(
        formula::anova::CompareError{formula::anova::CompareError::SameParts{}}.display());
  }
  std::optional<bool> reml;
  if (family->tag == spec::FamilyTag::Gaussian) {
    reml = nested->larger != formula::anova::kLargerNeither &&
           nested->differs == formula::anova::kDiffersRandom;
  }
  auto table = table_of(std::move(request.numeric_columns), std::move(request.factor_columns));
  if (!table) return std::unexpected(table.error());
  const CompareContext context{*table, *family, request.nagq, reml};
  auto first = fit_for_compare(context, request.f0, request.weights, request.offset);
  if (!first) return std::unexpected(first.error());
  auto second = fit_for_compare(context, request.f1, std::move(request.weights),
                                std::move(request.offset));
  if (!second) return std::unexpected(second.error());
  auto comparison = formula::anova::compare(first->model, second->model, nsim, seed);
  if (!comparison) return std::unexpected(comparison.error().display());
  auto flat0 = flatten(std::move(first->prepared), std::move(first->fit), 1);
  if (!flat0) return std::unexpected(flat0.error());
  auto flat1 = flatten(std::move(second->prepared), std::move(second->fit), 1);
  if (!flat1) return std::unexpected(flat1.error());
  return CompareResult{std::move(*comparison), std::move(*flat0), std::move(*flat1), nsim, seed};
}

}  // namespace veltra::orchestrate
