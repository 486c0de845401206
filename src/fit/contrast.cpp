// The contrast tests of a finished fit: t tests of one contrast, F tests of several rows.
#include <cmath>
#include <limits>

#include "fault.h"
#include "fit/checks.h"
#include "fit/fit.h"
#include "fit/units.h"
#include "inference/contest.h"
#include "message/format.h"

namespace veltra::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void require_finite(std::span<const double> l, const char* text) {
  for (double v : l) {
    if (!std::isfinite(v)) throw Fault(text);
  }
}

std::vector<inference::wald::LinearNote> to_linear(
    const std::vector<inference::contrast::ContrastNote>& notes) {
  std::vector<inference::wald::LinearNote> out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(inference::wald::LinearNote::from(n));
  return out;
}

// A state-0 record carries Satterthwaite pieces when it has a derivative matrix for at least
// one active covariance parameter; a least-squares residual record has none.
bool has_pieces(const lmm::satterthwaite::SatterthwaiteState& state) {
  return !state.jacobians.empty();
}

// The residual df of a record (0 when it holds none), so that an F without pieces gets it
// for each of its directions.
double residual_df(const lmm::satterthwaite::SatterthwaiteState& state) {
  return std::isnan(state.resid_df) ? 0.0 : state.resid_df;
}

}  // namespace

std::expected<ContrastT, inference::contrast::NoDfReason> Fit::contrast_t(
    std::span<const double> l) const {
  const std::size_t p = beta.size();
  if (l.size() != p) {
    throw Fault(common::assert_eq_text("contrast_t: l must have p elements",
                                       std::to_string(l.size()), std::to_string(p)));
  }
  require_finite(l, "contrast_t: l must be finite");
  if (auto reason = inference::contrast::no_df_reason(satterthwaite)) return std::unexpected(*reason);
  const auto& state = *satterthwaite;

  ContrastT out;
  auto aliased = inference::contrast::aliased_notes(state, l, p);
  if (!aliased.empty()) {
    out.notes = to_linear(aliased);
    out.estimate = out.se = out.t = out.df = out.p_value = kNaN;
    return out;
  }
  // A fit with units is tested at them (its record's covariances are), the estimate and its
  // standard error read back on the caller's scale.
  std::vector<double> at_units;
  const int exponent = coef_unit.empty() ? 0 : units::rows_at(l, 1, coef_unit, at_units)[0];
  auto inputs = inference::contrast::Inputs::make(units::beta_at(beta, coef_unit), state);
  auto restricted = inference::contrast::Inputs::restrict(
      state, coef_unit.empty() ? l : std::span<const double>(at_units));
  auto r = inference::contest::contest_1d(inputs.view(), restricted);
  out.estimate = coef_unit.empty() ? r.estimate : std::ldexp(r.estimate, exponent);
  out.se = coef_unit.empty() ? r.se : std::ldexp(r.se, exponent);
  out.t = r.t;
  if (has_pieces(state)) {
    out.df = r.df;
    out.p_value = r.p_value;
  } else {
    out.df = state.resid_df;
    out.p_value = inference::contest::t_p_value(r.t, out.df);
  }
  return out;
}

std::expected<ContrastF, inference::contrast::NoDfReason> Fit::contrast_f(
    std::span<const double> l, std::size_t rows) const {
  const std::size_t p = beta.size();
  if (rows < 1) throw Fault("contrast_f: L must have at least one row");
  if (l.size() != rows * p) {
    throw Fault(common::assert_eq_text("contrast_f: l must have rows·p elements",
                                       std::to_string(l.size()), std::to_string(rows * p)));
  }
  require_finite(l, "contrast_f: l must be finite");
  if (auto reason = inference::contrast::no_df_reason(satterthwaite)) return std::unexpected(*reason);
  const auto& state = *satterthwaite;

  ContrastF out;
  auto aliased = inference::contrast::aliased_notes(state, l, p);
  if (!aliased.empty()) {
    out.notes = to_linear(aliased);
    out.f = out.num_df = out.den_df = out.p_value = kNaN;
    return out;
  }
  // A fit with units is tested at them, every row rescaled (the F does not change with that).
  std::vector<double> at_units;
  if (!coef_unit.empty()) {
    units::rows_at(l, rows, coef_unit, at_units);
    l = std::span<const double>(at_units);
  }
  auto inputs = inference::contrast::Inputs::make(units::beta_at(beta, coef_unit), state);
  const auto view = inputs.view();
  if (rows == 1) {
    auto restricted = inference::contrast::Inputs::restrict(state, l);
    auto r = inference::contest::contest_1d(view, restricted);
    out.f = r.t * r.t;
    out.num_df = 1.0;
    out.den_df = r.df;
    out.p_value = r.p_value;
  } else {
    const auto g = static_cast<Eigen::Index>(inputs.beta.size());
    Eigen::MatrixXd lr(static_cast<Eigen::Index>(rows), g);
    for (std::size_t i = 0; i < rows; ++i) {
      auto restricted = inference::contrast::Inputs::restrict(state, l.subspan(i * p, p));
      for (Eigen::Index j = 0; j < g; ++j) lr(static_cast<Eigen::Index>(i), j) = restricted[j];
    }
    auto r = inference::contest::contest_md(view, lr);
    out.f = r.f;
    out.num_df = r.num_df;
    out.den_df = r.den_df;
    out.p_value = r.p_value;
    if (std::isnan(r.num_df)) return out;  // the decomposition failed: no notes, all NaN
  }
  if (!has_pieces(state)) {
    // Every kept direction gets the residual df; combined, that is the residual df itself
    // (NaN when no direction is kept).
    const auto r = static_cast<std::size_t>(out.num_df);
    std::vector<double> nu(r, residual_df(state));
    out.den_df = r == 0 ? kNaN : inference::contest::combine_den_df(nu);
    out.p_value = inference::contest::f_p_value(out.f, out.num_df, out.den_df);
  }
  if (out.num_df < static_cast<double>(rows)) {
    out.notes.push_back(inference::wald::LinearNote::from(inference::contrast::ContrastNote{
        inference::contrast::ContrastNote::Rank{static_cast<std::size_t>(out.num_df), rows}}));
  }
  return out;
}

}  // namespace veltra::fit
