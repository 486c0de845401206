/*
 * Readies a fit's coefficients and Satterthwaite record for a contrast test, and words the refusal
 * when there is no denominator df. no_df_reason turns the record's status into a reason, which
 * display puts into a sentence. Inputs::make and Inputs::restrict pick entries through the same
 * kept list, so position i of a restricted row meets position i of beta. view then lends these
 * vectors and the record's matrices to the test, while aliased_notes reports the weights that
 * restrict drops.
 */
#include "inference/contrast.h"

#include "fault.h"

namespace veltra::inference::contrast {

namespace sw = lmm::satterthwaite;

std::string_view display(NoDfReason reason) {
  switch (reason) {
    case NoDfReason::FitKindWithoutDf:
      return "this kind of fit has no denominator df (a binomial, Poisson or negative binomial "
             "fit, a non-Gaussian GLMM, or a Gamma or inverse Gaussian GLM with \u03c6 held)";
    case NoDfReason::NotComputed:
      return "Satterthwaite degrees of freedom were not computed for this fit";
    case NoDfReason::NoRecord:
      return "the fit carries no Satterthwaite record (a Gaussian LMM fit assembled without the "
             "Satterthwaite pass)";
    case NoDfReason::PassFailed:
      return "the Satterthwaite pass failed: the fit has no finite endpoint, or a deviance or "
             "covariance on its stencil was not finite, or the deviance's rounding leaves its "
             "second differences unresolved";
  }
  throw Fault("NoDfReason out of range");
}

std::optional<NoDfReason> no_df_reason(const std::optional<sw::SatterthwaiteState>& record) {
  if (!record) return NoDfReason::FitKindWithoutDf;
  switch (record->status) {
    case sw::kStatusValues:
      return std::nullopt;
    case sw::kStatusSwitchedOff:
      return NoDfReason::NotComputed;
    case sw::kStatusNotRun:
      return NoDfReason::NoRecord;
    case sw::kStatusFailed:
      return NoDfReason::PassFailed;
    default:
      throw Fault("Satterthwaite state byte out of range");
  }
}

Inputs Inputs::make(std::span<const double> beta_all, const sw::SatterthwaiteState& state) {
  Eigen::VectorXd beta;
  if (state.coef_index) {
    const auto& kept = *state.coef_index;
    beta.resize(static_cast<Eigen::Index>(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] >= beta_all.size()) throw Fault("Inputs::make: kept index out of range");
      // With kept = {0, 2}, beta_all = {5, 7, 9} becomes beta = {5, 9}.
      beta(static_cast<Eigen::Index>(i)) = beta_all[kept[i]];
    }
  } else {
    beta = Eigen::Map<const Eigen::VectorXd>(beta_all.data(),
                                             static_cast<Eigen::Index>(beta_all.size()));
  }
  std::vector<Eigen::MatrixXd> jacobians;
  // The extra slot lets the push_back below append without moving the matrices already copied.
  jacobians.reserve(state.jacobians.size() + 1);
  jacobians.assign(state.jacobians.begin(), state.jacobians.end());
  // V is proportional to sigma^2, so dV / d sigma^2 = V / sigma^2: the last row and column of A.
  if (state.status != sw::kStatusValues || state.param_cov.rows() > 0) {
    // Left out only when the status is kStatusValues and A has no rows; under any other status it
    // is appended even if A is empty.
    jacobians.push_back(state.beta_cov / state.sigma2);
  }
  return Inputs{std::move(beta), std::move(jacobians), &state};
}

std::vector<double> Inputs::restrict(const sw::SatterthwaiteState& state,
                                     std::span<const double> c) {
  if (!state.coef_index) return {c.begin(), c.end()};
  const auto& kept = *state.coef_index;
  std::vector<double> out(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] >= c.size()) throw Fault("Inputs::restrict: kept index out of range");
    out[i] = c[kept[i]];
  }
  return out;
}

contest::View Inputs::view() const {
  if (state == nullptr) throw Fault("Inputs::view: no Satterthwaite record");
  // An empty basis is passed on as a null pointer.
  return contest::View{beta, state->beta_cov, state->param_cov, jacobians,
                       state->basis.size() == 0 ? nullptr : &state->basis};
}

std::vector<ContrastNote> aliased_notes(const sw::SatterthwaiteState& state,
                                        std::span<const double> l, std::size_t p) {
  std::vector<ContrastNote> notes;
  if (!state.coef_index || p == 0) return notes;
  const auto& kept = *state.coef_index;
  const std::size_t rows = l.size() / p;
  std::vector<bool> is_kept(p, false);
  for (std::uint32_t k : kept) {
    // Unlike in make, an index beyond p is skipped here, which keeps the write inside is_kept.
    if (k < p) is_kept[k] = true;
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (is_kept[j]) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      // The test is exact, so even a tiny weight raises a note. With p = 3, kept = {0, 2} and rows
      // (1, 0, 0) and (0, 1, -1), l[1 * 3 + 1] = 1 gives Aliased{1}.
      if (l[r * p + j] != 0.0) {
        notes.push_back({ContrastNote::Aliased{j}});
        break;
      }
    }
  }
  return notes;
}

}  // namespace veltra::inference::contrast
