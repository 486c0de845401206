// The words under which a fit's objective is stored and shown, and the objective a stored fit
// may carry beside its reml flag, its family and its random effects.
#include <cstdint>

#include "fit/checks.h"
#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

const char* objective_word(std::uint8_t code) {
  switch (code) {
    case fit::kObjectiveLeastSquares: return "least_squares";
    case fit::kObjectiveMaximumLikelihood: return "maximum_likelihood";
    case fit::kObjectiveReml: return "reml";
    case fit::kObjectiveLaplace: return "laplace";
    default: return "agq";
  }
}

std::expected<std::pair<std::uint8_t, std::uint8_t>, std::string> objective_from_parts(
    const std::string& objective, std::uint8_t nodes) {
  if (objective == "least_squares" && nodes == 0) return std::pair{fit::kObjectiveLeastSquares, nodes};
  if (objective == "maximum_likelihood" && nodes == 0) {
    return std::pair{fit::kObjectiveMaximumLikelihood, nodes};
  }
  if (objective == "reml" && nodes == 0) return std::pair{fit::kObjectiveReml, nodes};
  if (objective == "laplace" && nodes == 1) return std::pair{fit::kObjectiveLaplace, nodes};
  // Adaptive quadrature runs on an odd node count up to the fit's largest rule.
  if (objective == "agq" && nodes >= 3 && nodes % 2 == 1 && nodes <= fit::common::kMaxNagq) {
    return std::pair{fit::kObjectiveAgq, nodes};
  }
  return std::unexpected(message::format("no fit stores the objective {:?} with {} quadrature {}",
                                         objective, unsigned{nodes}, nodes == 1 ? "node" : "nodes"));
}

namespace detail {

namespace {

const char* python_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// The objective against the reml flag and the family: REML is the objective of REML fits only,
// least squares and REML of Gaussian fits only, the Laplace and quadrature objectives of
// non-Gaussian mixed models only.
std::expected<void, std::string> check_objective(const formula::anova::Model& m) {
  const bool reml_objective = m.objective == fit::kObjectiveReml;
  if (m.objective != fit::kObjectiveLeastSquares && m.reml != reml_objective) {
    return std::unexpected(message::format("StoredFit.reml must be {} for the objective {:?}, got {}",
                                           python_bool(reml_objective),
                                           objective_word(m.objective), python_bool(m.reml)));
  }
  const bool gaussian = m.family.tag == spec::FamilyTag::Gaussian;
  const bool gaussian_only = m.objective == fit::kObjectiveLeastSquares || reml_objective;
  const bool non_gaussian_only =
      m.objective == fit::kObjectiveLaplace || m.objective == fit::kObjectiveAgq;
  if ((gaussian_only && !gaussian) || (non_gaussian_only && gaussian)) {
    return std::unexpected(message::format("StoredFit.objective {:?} is the objective of no {} fit",
                                           objective_word(m.objective),
                                           family_word(m.family.tag)));
  }
  // Adaptive quadrature and the Laplace approximation integrate over random effects.
  if (non_gaussian_only && m.re_groups.empty()) {
    return std::unexpected(message::format(
        "StoredFit.objective {:?} is the objective of no fit without random effects",
        objective_word(m.objective)));
  }
  // Each kind of fit has its own objectives: a Gaussian model without random effects is fitted
  // by least squares only, with them by ML or REML; a GLM by maximum likelihood.
  const bool mixed = !m.re_groups.empty();
  const bool kind_word = gaussian ? (mixed ? m.objective == fit::kObjectiveMaximumLikelihood ||
                                                 m.objective == fit::kObjectiveReml
                                           : m.objective == fit::kObjectiveLeastSquares)
                                  : (mixed ? non_gaussian_only
                                           : m.objective == fit::kObjectiveMaximumLikelihood);
  if (!kind_word) {
    return std::unexpected(message::format(
        "StoredFit.objective {:?} is the objective of no {} fit {} random effects",
        objective_word(m.objective), family_word(m.family.tag), mixed ? "with" : "without"));
  }
  return {};
}

}  // namespace detail

}  // namespace veltra::orchestrate
