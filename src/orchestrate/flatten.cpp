#include "orchestrate/flatten.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <Eigen/QR>

#include "fault.h"
#include "fit/weight_scale.h"
#include "formula/error.h"
#include "formula/hypotheses/hypotheses.h"
#include "inference/contest.h"
#include "inference/contrast.h"
#include "linalg/qr_triangle.h"
#include "message/format.h"

namespace veltra::orchestrate {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kTestWords[] = {"F", "chisq", "lrt"};
constexpr const char* kReasonWords[] = {"requested",   "f_test",
                                        "poisson_mixed", "binomial_mixed",
                                        "negative_binomial_mixed", "other_mixed",
                                        "no_random_effects"};
constexpr const char* kOuterStops[] = {"fdelta",    "pgrad",    "noise_floor",     "line_search",
                                       "max_iter",  "grad_unavailable", "non_finite"};
constexpr const char* kBoundaries[] = {"interior", "at_boundary", "no_optimum", "upper_limit"};

// The automatic per-term test and why, from the record, the random part and the family. The
// requested code does not change it.
std::pair<std::uint8_t, std::uint8_t> automatic_choice(const Prepared& prepared,
                                                       const fit::Fit& fit) {
  using formula::anova::TermTable;
  namespace w = inference::wald;
  namespace a = formula::anova;
  if (fit.satterthwaite) return {w::kTestF, a::kReasonFTest};
  if (!prepared.lowered.spec.re) return {w::kTestChisq, a::kReasonNoRandomEffects};
  switch (prepared.lowered.spec.family.tag) {
    case spec::FamilyTag::NegativeBinomial:
      return {w::kTestChisq, a::kReasonNegativeBinomialMixed};
    case spec::FamilyTag::Binomial:
      return {w::kTestChisq, a::kReasonBinomialMixed};
    case spec::FamilyTag::Poisson:
      return {w::kTestLrt, a::kReasonPoissonMixed};
    default:
      return {w::kTestChisq, a::kReasonOtherMixed};
  }
}

// The margins an interaction needs: for a:b:c the terms b:c, a:c and a:b. Missing ones are
// listed once each, with the label of the first interaction found lacking it. Terms are looked up
// by their set of variables (names sorted and joined by NUL, which no name holds), so a product
// of many names does not compare every pair of terms.
std::vector<std::string> missing_margins(const std::vector<formula::materialize::FixedTerm>& terms) {
  auto set_key = [](std::vector<std::string_view> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string key;
    for (std::string_view name : names) key.append(name).push_back('\0');
    return key;
  };
  std::unordered_set<std::string> present;
  for (const auto& term : terms) {
    present.insert(set_key(std::vector<std::string_view>(term.vars.begin(), term.vars.end())));
  }
  std::vector<std::string> missing;
  std::unordered_set<std::string> listed;
  for (const auto& term : terms) {
    if (term.vars.size() < 2) continue;
    for (const auto& v : term.vars) {
      std::vector<std::string> margin;
      for (const auto& u : term.vars) {
        if (u != v) margin.push_back(u);
      }
      if (present.contains(set_key(std::vector<std::string_view>(margin.begin(), margin.end())))) {
        continue;
      }
      std::string text = "`" + message::join(margin, ":") + "` (a margin of `" + term.label + "`)";
      if (listed.insert(text).second) missing.push_back(std::move(text));
    }
  }
  return missing;
}

// One hypothesis per fixed term: type III with 7-digit rounding; type II from the coefficient
// covariance for every model kind. The rows are then the comparison of the terms not containing
// a term with those terms and it, in the fit's own metric (X'X, X'WX or X'V^-1X), so a mixed
// model's rows do not move with the origin of a covariate that interacts with a factor, as rows
// from the unweighted X'X with the containment that asks for equal numeric variables do.
std::vector<formula::hypotheses::TermHypothesis> term_hypotheses(const Prepared& prepared,
                                                                 const fit::Fit& fit,
                                                                 const std::vector<std::size_t>& kept,
                                                                 bool type3,
                                                                 std::vector<formula::hypotheses::Type2Model>* models) {
  namespace h = formula::hypotheses;
  const auto& lowered = prepared.lowered;
  if (type3) return h::type3_with(lowered, kept, h::zapsmall);
  if (fit.coef_unit.empty()) return h::type2_vcov(lowered, kept, fit.vcov, models);
  // A fit with units: the hypotheses from the covariance at them, whose columns then carry the
  // units back (L' U b = L' (U b)), so that the tests move them to the units again exactly.
  auto rows = h::type2_vcov(lowered, kept, fit.unit_vcov, models);
  for (auto& term : rows) {
    for (std::size_t j = 0; j < fit.coef_unit.size(); ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      if (col < term.l.cols()) term.l.col(col) *= fit.coef_unit[j];
    }
  }
  return rows;
}

// The coefficient covariance of an exact least-squares fit with the residual variance taken as 1:
// (X_K'WX_K)^-1 on the kept columns, from R of the weighted kept columns (NaN elsewhere, as in
// the fit's own). The fit's covariance is sigma^2 times it with sigma^2 = 0, which leaves every
// hypothesis that reads the covariance (type II rows, the rank of L V L') without a direction;
// on this one each row's F is its sum of squares over its df, finite where the fit's F is
// infinite. NaN everywhere when the kept columns' triangle is singular.
std::vector<std::vector<double>> unit_covariance(const formula::materialize::Lowered& lowered,
                                                 const std::vector<std::size_t>& kept) {
  const auto n = static_cast<Eigen::Index>(lowered.n);
  const auto k = static_cast<Eigen::Index>(kept.size());
  std::vector<std::vector<double>> out(lowered.p, std::vector<double>(lowered.p, kNaN));
  if (n < k || k == 0) return out;
  Eigen::MatrixXd xk(n, k);
  const auto& w = lowered.options.weights;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double root = w ? std::sqrt((*w)[static_cast<std::size_t>(i)]) : 1.0;
    for (Eigen::Index c = 0; c < k; ++c) {
      xk(i, c) = root * lowered.x[static_cast<std::size_t>(i) * lowered.p + kept[static_cast<std::size_t>(c)]];
    }
  }
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(xk);
  const Eigen::MatrixXd r = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
  for (Eigen::Index c = 0; c < k; ++c) {
    if (r(c, c) == 0.0) return out;
  }
  // (R'R)^-1 = R^-1 R^-T.
  const Eigen::MatrixXd r_inv =
      r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(k, k));
  const Eigen::MatrixXd v = r_inv * r_inv.transpose();
  for (Eigen::Index a = 0; a < k; ++a) {
    for (Eigen::Index b = 0; b < k; ++b) {
      out[kept[static_cast<std::size_t>(a)]][kept[static_cast<std::size_t>(b)]] = v(a, b);
    }
  }
  return out;
}

// Multiply-adds of the least-squares rows read off the triangle, over a whole table.
constexpr double kTriangleRowsBudget = 2e7;

// The multiply-adds of one such row: the solves with the triangle and the QR of their result
// (plus a pass over the rows for each column the fit aliased that a type II model reaches).
double least_squares_cost(const formula::materialize::Lowered& lowered,
                          const std::vector<std::size_t>& kept,
                          const formula::hypotheses::TermHypothesis& hypothesis,
                          const formula::hypotheses::Type2Model* model) {
  const auto k = static_cast<double>(kept.size());
  if (model == nullptr || model->added.empty()) {
    const auto q = static_cast<double>(hypothesis.l.rows());
    return k * k * q + k * q * q;
  }
  std::size_t outside = 0;
  for (std::size_t j : model->smaller) outside += std::binary_search(kept.begin(), kept.end(), j) ? 0 : 1;
  for (std::size_t j : model->added) outside += std::binary_search(kept.begin(), kept.end(), j) ? 0 : 1;
  if (outside == 0) {
    const double m = k - static_cast<double>(model->smaller.size());
    return k * k * m + k * m * m;
  }
  const auto m = static_cast<double>(model->smaller.size() + model->added.size());
  return k * m * m + static_cast<double>(outside) * (static_cast<double>(lowered.n) * k + k * k);
}

// The row of a least-squares fit from its triangle: the sum of squares that the term's
// hypothesis (type III) or its model (type II, what the term adds to the terms not containing it)
// accounts for, over the residual mean square. Nothing when that sum is not finite or has no df
// (the row is then formed from the covariance).
std::optional<formula::anova::FixedRow> least_squares_row(
    const formula::anova::LsTriangle& ls, const formula::materialize::Lowered& lowered,
    const fit::Fit& fit, const std::vector<std::size_t>& kept,
    const formula::hypotheses::TermHypothesis& hypothesis,
    const formula::hypotheses::Type2Model* model) {
  namespace a = formula::anova;
  namespace w = inference::wald;
  a::LsSum sum;
  if (model != nullptr && !model->added.empty()) {
    sum = a::ls_added_sum(ls, lowered, kept, model->smaller, model->added);
  } else {
    const auto k = static_cast<Eigen::Index>(kept.size());
    Eigen::MatrixXd lk(hypothesis.l.rows(), k);
    for (Eigen::Index t = 0; t < k; ++t) lk.col(t) = hypothesis.l.col(static_cast<Eigen::Index>(kept[static_cast<std::size_t>(t)]));
    sum = a::ls_hypothesis_sum(ls, lk);
  }
  if (!std::isfinite(sum.ss) || sum.df == 0) return std::nullopt;
  const double resid_df = fit.satterthwaite->resid_df;
  const auto q = static_cast<double>(sum.df);
  const double ms = sum.ss / q;
  w::LinearTest r{{}, w::Reference::f(q, resid_df, w::kDenDfResidual)};
  r.test = w::kTestF;
  r.df = q;
  const auto asked = static_cast<std::size_t>(hypothesis.l.rows());
  if (sum.df < asked) r.notes.push_back(w::LinearNote{w::LinearNote::Rank{sum.df, asked}});
  r.statistic = ms / (ls.rss / resid_df);
  r.p_value = inference::contest::f_p_value(r.statistic, q, resid_df);
  if (!std::isfinite(r.statistic)) return std::nullopt;
  return a::FixedRow{sum.ss, ms, hypothesis.label, std::move(r)};
}

TermTableResult build_table_body(const Prepared& prepared, const fit::Fit& fit, bool type3,
                                 std::uint8_t kind, formula::anova::SubsetFits& cache) {
  namespace a = formula::anova;
  namespace w = inference::wald;
  const auto& lowered = prepared.lowered;

  auto missing = missing_margins(lowered.terms);
  if (!missing.empty()) {
    return message::format(
        "per-term tests need every marginal term of each interaction in the formula; it lacks "
        "{}. Add the missing terms.",
        message::join(missing, ", "));
  }

  const bool record = fit.satterthwaite.has_value();
  const bool random = lowered.spec.re.has_value();
  std::uint8_t test;
  std::uint8_t reason;
  bool lrt_rows = false;
  if (kind != 0 && record) {
    a::TermTestError refusal{a::TermTestError::FTestsOnly{static_cast<std::uint8_t>(random ? 0 : 1), kind}};
    return refusal.display();
  }
  if (kind == 1) {
    test = w::kTestChisq;
    reason = a::kReasonRequested;
  } else if (kind == 2) {
    test = w::kTestLrt;
    reason = a::kReasonRequested;
    lrt_rows = true;
  } else {
    auto choice = automatic_choice(prepared, fit);
    test = choice.first;
    reason = choice.second;
    lrt_rows = test == w::kTestLrt;
  }
  if (lrt_rows && (fit.objective == fit::kObjectiveLaplace || fit.objective == fit::kObjectiveAgq) &&
      fit.objective_nodes != lowered.options.nagq) {
    return a::TermTestError{a::TermTestError::NagqMismatch{fit.objective_nodes, lowered.options.nagq}}
        .display();
  }

  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < lowered.p; ++j) {
    if (j >= fit.diagnostics.aliased.size() || !fit.diagnostics.aliased[j]) kept.push_back(j);
  }

  a::TermTable table;
  table.names = lowered.names;
  table.test = test;
  table.reason = reason;
  table.type3 = type3;
  if (type3) {
    std::vector<std::string> empty_cells;
    const auto& rdx = lowered.rdx;
    for (std::size_t k = 0; k < rdx.cols(); ++k) {
      if (rdx.column_is_zero(k)) empty_cells.push_back(rdx.names[k]);
    }
    if (!empty_cells.empty()) {
      table.notes.push_back(message::format(
          "Missing cells for: {}. Interpret type III hypotheses with care.", message::join(empty_cells, ", ")));
    }
  }
  // An exact least-squares fit is tested on its covariance with the residual variance taken as 1
  // (its rows' F are then their sums of squares over their df); the F of the fit itself is
  // infinite, or 0 / 0 where the sum of squares is 0.
  const bool exact_least_squares = record && !random &&
                                   fit.objective == fit::kObjectiveLeastSquares &&
                                   fit.dispersion == 0.0 && fit.beta.size() == lowered.p &&
                                   lowered.x.size() >= lowered.n * lowered.p;
  std::optional<fit::Fit> unit;
  if (exact_least_squares) {
    unit.emplace(fit);
    unit->vcov = unit_covariance(lowered, kept);
    // This covariance and the record's copy below are on the caller's scale.
    unit->coef_unit.clear();
    unit->unit_vcov.clear();
    // The contrast tests read the record's copy of the covariance, over its coefficients.
    auto& state = *unit->satterthwaite;
    const auto m = static_cast<Eigen::Index>(state.coef_index ? state.coef_index->size() : lowered.p);
    auto coef = [&](Eigen::Index a) {
      return state.coef_index ? (*state.coef_index)[static_cast<std::size_t>(a)]
                              : static_cast<std::size_t>(a);
    };
    state.beta_cov.resize(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
      for (Eigen::Index b = 0; b < m; ++b) state.beta_cov(a, b) = unit->vcov[coef(a)][coef(b)];
    }
  }
  const fit::Fit& tested = unit ? *unit : fit;
  // The type II models come with the hypotheses; a least-squares fit's rows read them.
  std::vector<formula::hypotheses::Type2Model> models;
  auto hypotheses = term_hypotheses(prepared, tested, kept, type3, &models);
  if (lrt_rows) {
    auto lrt = a::lrt_rows(lowered, fit, kept, type3, hypotheses, cache);
    const std::size_t count = std::min(hypotheses.size(), lrt.rows.size());
    for (std::size_t i = 0; i < count; ++i) {
      table.rows.push_back(
          a::FixedRow{std::nullopt, std::nullopt, hypotheses[i].label, std::move(lrt.rows[i])});
    }
    for (auto& note : lrt.notes) table.notes.push_back(std::move(note));
    return table;
  }
  // A least-squares fit's rows are the differences of residual sums of squares of the models
  // they compare, read off the triangle of its design. Not for an exact fit (its rows are the
  // sums of squares of the unit covariance above, a sum of rounding residue there being 0) nor
  // for one tested at units (columns of far scales, whose hypotheses carry entries in those
  // units that only the covariance at the units reads as the residue they are).
  std::optional<a::LsTriangle> ls;
  if (record && !random && fit.objective == fit::kObjectiveLeastSquares && !unit &&
      fit.dispersion > 0.0 && fit.coef_unit.empty() &&
      !inference::contrast::no_df_reason(fit.satterthwaite)) {
    ls = a::ls_triangle(lowered, fit, kept);
  }
  // The rows from the triangle cost k m^2 multiply-adds each (m the columns of the term and of
  // those it is compared with), where the covariance's cost m^3: a table of many wide terms
  // takes them while they stay within a budget of the order of one fit of a small model, and
  // forms the rest from the covariance as before.
  double ls_budget = kTriangleRowsBudget;
  const std::size_t rows = std::min(hypotheses.size(), lowered.terms.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& term = lowered.terms[i];
    const double cost = ls && hypotheses[i].l.rows() > 0
                            ? least_squares_cost(lowered, kept, hypotheses[i],
                                                 i < models.size() ? &models[i] : nullptr)
                            : kNaN;
    if (cost <= ls_budget) {
      if (auto row = least_squares_row(*ls, lowered, fit, kept, hypotheses[i],
                                       i < models.size() ? &models[i] : nullptr)) {
        ls_budget -= cost;
        table.rows.push_back(std::move(*row));
        continue;
      }
    }
    a::FixedRow row{std::nullopt, std::nullopt, hypotheses[i].label,
                    a::term_test(tested, {hypotheses[i].l.data(), static_cast<std::size_t>(hypotheses[i].l.size())},
                                 static_cast<std::size_t>(hypotheses[i].l.rows()), term.start, term.end, record,
                                 static_cast<std::uint8_t>(random ? 0 : 1))};
    // A type II row without rows for a term with kept columns: the terms it is adjusted for span
    // them.
    if (!type3 && hypotheses[i].l.rows() == 0) a::note_spanned(row.result, fit, term.start, term.end);
    if (record && unit) {
      // The unit-variance F is the mean square; the fit's F is that over a residual mean square
      // of 0.
      const double ms = row.result.statistic;
      // A sum of squares past the largest double is not a number the table can hold.
      row.mean_sq = std::isfinite(ms) ? ms : kNaN;
      row.sum_sq = row.result.df * *row.mean_sq;
      if (ms > 0.0) {  // inf too: the sum of squares overflowed, the statistic is inf anyway
        row.result.statistic = std::numeric_limits<double>::infinity();
        row.result.p_value = 0.0;
      } else if (ms == 0.0) {
        row.result.statistic = row.result.p_value = kNaN;
        row.result.notes.push_back(inference::wald::LinearNote{inference::wald::LinearNote::NotFinite{}});
      }
    } else if (record) {
      row.mean_sq = fit.dispersion * row.result.statistic;
      row.sum_sq = row.result.df * *row.mean_sq;
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace

NoteInfo note_info(const fit::Note& note) {
  NoteInfo info{std::string(fit::kind_text(note)), {}, kNaN, 0, false, {}};
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, fit::note::IllConditioned>) {
          info.columns = n.columns;
          info.pivot = n.pivot;
        } else if constexpr (std::is_same_v<T, fit::note::PirlsExhausted>) {
          info.evals = n.evals;
          info.final_eval = n.final_eval;
        } else if constexpr (std::is_same_v<T, fit::note::NbShapeUnsettled>) {
          info.evals = n.count;
        } else if constexpr (std::is_same_v<T, fit::note::UnusedGroupingLevels>) {
          info.detail = message::format("{}: {}", n.group, message::join(n.levels, ", "));
        } else if constexpr (std::is_same_v<T, fit::note::NonIntegerResponse>) {
          info.evals = n.count;
        } else if constexpr (std::is_same_v<T, fit::note::SingleLevelGroupingDropped>) {
          info.detail = n.group;
        } else if constexpr (std::is_same_v<T, fit::note::FewRowsForRandomEffects>) {
          info.detail = message::format("{} | {}", n.term, n.group);
          info.evals = n.effects;
        } else if constexpr (std::is_same_v<T, fit::note::SatterthwaiteCurvature>) {
          info.detail = message::format("dropped {}, negative {}, converged {}, nonfinite {}",
                                        n.dropped, n.negative, n.converged, n.nonfinite);
          if (n.singular) info.detail += ", singular true";
          if (n.rounding > 0.0) info.detail += message::format(", rounding {}", n.rounding);
        } else if constexpr (std::is_same_v<T, fit::note::FailureCause>) {
          info.detail = n.what;
          info.columns = n.columns;
        }
      },
      note);
  return info;
}

std::pair<std::string, std::string> choice_tags(std::uint8_t test, std::uint8_t reason) {
  return {test < 3 ? kTestWords[test] : "", reason < 7 ? kReasonWords[reason] : ""};
}

TermTableResult build_term_table(const Prepared& prepared, const fit::Fit& fit, bool type3,
                                 std::uint8_t kind) {
  formula::anova::SubsetFits cache;
  return build_term_table(prepared, fit, type3, kind, cache);
}

TermTableResult build_term_table(const Prepared& prepared, const fit::Fit& fit, bool type3,
                                 std::uint8_t kind, formula::anova::SubsetFits& cache) {
  try {
    return build_table_body(prepared, fit, type3, kind, cache);
  } catch (...) {
    return message::format(
        "internal error while building the per-term table (please report it): {}",
        panic_message(std::current_exception()));
  }
}

TermColumns term_columns(const formula::anova::TermTable& table) {
  namespace w = inference::wald;
  TermColumns c;
  for (const auto& row : table.rows) {
    const auto& r = row.result;
    c.label.push_back(row.label);
    c.kind.push_back(r.test < 3 ? kTestWords[r.test] : "");
    c.statistic.push_back(r.statistic);
    c.num_df.push_back(r.df);
    if (const auto* f = std::get_if<w::Reference::F>(&r.reference.kind)) {
      c.den_df.push_back(f->den_df);
      c.den_df_kind.push_back(f->den_df_kind == w::kDenDfResidual ? "residual" : "satterthwaite");
    } else {
      c.den_df.push_back(kNaN);
      c.den_df_kind.emplace_back();
    }
    c.p_value.push_back(r.p_value);
    c.sum_sq.push_back(row.sum_sq.value_or(kNaN));
    c.mean_sq.push_back(row.mean_sq.value_or(kNaN));
    std::vector<std::string> lines;
    for (const auto& note : r.notes) lines.push_back(formula::anova::linear_note_line(note, table.names));
    c.row_notes.push_back(std::move(lines));
  }
  c.notes = table.notes;
  c.ss_type = table.type3 ? "III" : "II";
  auto [test, reason] = choice_tags(table.test, table.reason);
  c.test = test;
  c.reason = reason;
  return c;
}

namespace {

// The weighted residual and model sums of squares of a least-squares fit on the values as
// `scaled` maps them and the weights times `w_factor` (the model's about its weighted mean with
// an intercept, about 0 without; 0 unless `with_model`). A function of its own: inside the fit's
// flattening the sums lived in memory, each addition waiting for the store of the one before.
struct SumsOfSquares {
  double residual = 0.0;
  double model = 0.0;
};
template <class Scaled>
__attribute__((noinline)) SumsOfSquares sums_of_squares(
    const std::vector<double>& y, const std::vector<double>& fitted, const std::vector<double>* w,
    const std::vector<double>* o, bool intercept, bool with_model, double w_factor,
    std::size_t heaviest, Scaled scaled) {
  const std::size_t n = y.size();
  auto w_at = [&](std::size_t i) { return w && i < w->size() ? (*w)[i] * w_factor : 1.0; };
  auto m_at = [&](std::size_t i) { return fitted[i] - (o && i < o->size() ? (*o)[i] : 0.0); };
  SumsOfSquares out;
  double residual = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = scaled(y[i]) - scaled(fitted[i]);
    residual += w_at(i) * r * r;
  }
  out.residual = residual;
  if (!with_model) return out;
  double model = 0.0;
  if (intercept) {
    // About the heaviest row's value (row 0 without weights): with weights 1e30 apart the
    // weighted mean is that row's value plus a shift its rounding would swallow.
    const double ref = heaviest < n ? scaled(m_at(heaviest)) : 0.0;
    double sw = 0.0, swm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sw += w_at(i);
      swm += w_at(i) * (scaled(m_at(i)) - ref);
    }
    const double shift = swm / sw;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = (scaled(m_at(i)) - ref) - shift;
      model += w_at(i) * d * d;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) model += w_at(i) * scaled(m_at(i)) * scaled(m_at(i));
  }
  out.model = model;
  return out;
}

}  // namespace

std::expected<FitResult, std::string> flatten(Prepared prepared, fit::Fit fit, std::uint8_t code) {
  auto& lowered = prepared.lowered;
  const std::size_t p = fit.beta.size();
  const std::size_t n = lowered.n;
  FitResult out;
  // Every table's hypotheses read one triangle of the design's kept columns: the fit's, or, when
  // its aliasing test needed none, one folded here.
  lowered.triangle = fit.triangle;
  if (!lowered.triangle && n > 0 && lowered.x.size() >= n * lowered.p) {
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < lowered.p; ++j) {
      if (j >= fit.diagnostics.aliased.size() || !fit.diagnostics.aliased[j]) kept.push_back(j);
    }
    if (!kept.empty()) {
      lowered.triangle = std::make_shared<const linalg::QrTriangle>(
          linalg::qr_triangle(lowered.x, n, lowered.p, kept));
    }
  }

  out.coef_p.assign(p, kNaN);
  const auto& record = fit.satterthwaite;
  if (!record) {
    out.df_method = "none";
  } else if (record->status == lmm::satterthwaite::kStatusValues) {
    out.df_method = record->jacobians.empty() ? "residual" : "satterthwaite";
  } else if (record->status == lmm::satterthwaite::kStatusSwitchedOff) {
    out.df_method = "disabled";
  } else {
    out.df_method = "failed";
  }
  if (out.df_method == "satterthwaite" || out.df_method == "residual") {
    std::vector<double> unit(p, 0.0);
    for (std::uint32_t j : lowered.options.targets) {
      if (j >= p) continue;
      unit[j] = 1.0;
      auto t = fit.contrast_t(unit);
      if (t) out.coef_p[j] = t->p_value;
      unit[j] = 0.0;
    }
  }

  // Least-squares summary.
  out.rss = out.r_squared = out.adj_r_squared = kNaN;
  const auto& y = lowered.y;
  if (!lowered.spec.re && lowered.spec.family.tag == spec::FamilyTag::Gaussian &&
      fit.diagnostics.converged && y.size() == n && fit.fitted.size() == n) {
    const auto& wts = lowered.options.weights;
    const auto& off = lowered.options.offset;
    auto m_at = [&](std::size_t i) {
      return fit.fitted[i] - (off && i < off->size() ? (*off)[i] : 0.0);
    };
    // The sums run on the values divided by a power of two near the largest of them, so that
    // R squared, a ratio, does not overflow (nor underflow) with the units of the response.
    // Three running maxima side by side (one chained through every value waited for each
    // comparison); a NaN is passed over either way.
    double top_y = 0.0, top_fitted = 0.0, top_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      top_y = std::max(top_y, std::fabs(y[i]));
      top_fitted = std::max(top_fitted, std::fabs(fit.fitted[i]));
      top_mean = std::max(top_mean, std::fabs(m_at(i)));
    }
    const double largest = std::max({top_y, top_fitted, top_mean});
    const int e = largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) : 0;
    std::size_t k = 0;
    for (std::size_t j = 0; j < p; ++j) k += fit.diagnostics.aliased.size() > j && fit.diagnostics.aliased[j] ? 0 : 1;
    const std::size_t icpt = lowered.intercept ? 1 : 0;
    // A product with the power of two 2^-e rounds as ldexp does (both are the exact value
    // rounded once); 2^-e itself is a double for |e| <= 1022.
    const auto* w = wts ? &*wts : nullptr;
    const auto* o = off ? &*off : nullptr;
    const bool with_model = k != icpt;
    // The weights too, over a power of two 2^f near the largest, so that weights near 1e300
    // leave neither sum at inf (nor R squared at inf / inf). The rss maps back exactly, and is
    // inf only where it is truly past the doubles.
    const int f = w ? fit::weight_scale::largest_exponent(*w) : 0;
    const double w_factor = std::ldexp(1.0, -f);
    // Weights more than 2^52 apart: a heavy row's residual here is its rounding, as large as the
    // light rows' whole share; the fit measured the residual sum itself, and its residual
    // variance carries it. The model's sum runs about the heaviest row's value.
    const bool apart = w != nullptr && fit::weight_scale::far_apart(*w) && n > k;
    std::size_t heaviest = 0;
    if (apart) {
      for (std::size_t i = 0; i < n && i < w->size(); ++i) {
        if ((*w)[i] > (*w)[heaviest]) heaviest = i;
      }
    }
    const std::size_t about = apart ? heaviest : n;
    SumsOfSquares sums =
        std::abs(e) <= 1022
            ? sums_of_squares(y, fit.fitted, w, o, lowered.intercept, with_model, w_factor, about,
                              [factor = std::ldexp(1.0, -e)](double v) { return v * factor; })
            : sums_of_squares(y, fit.fitted, w, o, lowered.intercept, with_model, w_factor, about,
                              [e](double v) { return std::ldexp(v, -e); });
    if (apart) {
      sums.residual =
          std::ldexp(fit.dispersion * static_cast<double>(n - k), -2 * e - f);
    }
    const double rss = sums.residual;
    const double explained = sums.model;
    out.rss = std::ldexp(rss, 2 * e + f);
    if (k == icpt) {
      out.r_squared = out.adj_r_squared = 0.0;
    } else {
      out.r_squared = explained / (rss + explained);
      out.adj_r_squared = 1.0 - static_cast<double>(n - icpt) / (static_cast<double>(n) - static_cast<double>(k)) *
                                    (1.0 - out.r_squared);
    }
  }

  auto [test, reason] = automatic_choice(prepared, fit);
  out.term_test = test;
  out.term_reason = reason;
  const bool poisson_auto = reason == formula::anova::kReasonPoissonMixed;
  const std::uint8_t main_kind = poisson_auto ? 1 : 0;
  out.term_table_type3 = build_term_table(prepared, fit, true, main_kind);
  out.term_table_type2 = build_term_table(prepared, fit, false, main_kind);
  if (code == 2 || (poisson_auto && code == 0)) {
    const std::uint8_t lrt_kind = code == 2 ? 2 : 0;
    // One cache of sub-model fits serves both tables: type III first, then type II.
    formula::anova::SubsetFits cache;
    out.term_table_type3_lrt = build_term_table(prepared, fit, true, lrt_kind, cache);
    out.term_table_type2_lrt = build_term_table(prepared, fit, false, lrt_kind, cache);
  }

  auto blocks = formula::materialize::label_ranef(fit, lowered.re_groups);
  if (!blocks) return std::unexpected(blocks.error().display());
  out.ranef_blocks = std::move(*blocks);

  for (const auto& g : lowered.re_groups) out.re_groups.emplace_back(g.group, g.terms);
  if (!fit.varcorr.empty() && fit.varcorr.size() != out.re_groups.size()) {
    return std::unexpected(message::format(
        "re_groups and varcorr must agree in length and order: {} grouping(s) lowered, {} varcorr "
        "block(s) returned",
        out.re_groups.size(), fit.varcorr.size()));
  }

  for (const auto& note : lowered.notes) out.notes.push_back(note_info(note));
  for (const auto& note : fit.diagnostics.notes) {
    NoteInfo info = note_info(note);
    // A cause that belongs to a grouping says which, by its name.
    const auto* cause = std::get_if<fit::note::FailureCause>(&note);
    const std::size_t at = info.detail.find("{}");
    if (cause != nullptr && cause->grouping && *cause->grouping < lowered.re_groups.size() &&
        at != std::string::npos) {
      info.detail.replace(at, 2, lowered.re_groups[*cause->grouping].group);
    }
    out.notes.push_back(std::move(info));
  }

  auto& d = fit.diagnostics;
  out.beta = std::move(fit.beta);
  out.se = std::move(fit.se);
  out.vcov = std::move(fit.vcov);
  out.tau2 = std::move(fit.tau2);
  out.varcorr = std::move(fit.varcorr);
  out.stddev_se = std::move(fit.stddev_se);
  out.aliased = std::move(d.aliased);
  out.dispersion = fit.dispersion;
  out.converged = d.converged;
  out.n_eval = fit.n_eval;
  out.n_grad = d.n_grad;
  if (d.outer_stop < 7) out.outer_stop = kOuterStops[d.outer_stop];
  out.outer_decrement = d.outer_decrement;
  out.deviance = fit.deviance;
  out.singular = d.singular;
  out.names = std::move(lowered.names);
  out.agq_warning = std::move(prepared.agq_warning);
  out.reml_warning = std::move(prepared.reml_warning);
  out.loglik = fit.loglik;
  out.df = fit.df;
  out.reml = fit.reml;
  out.fitted = std::move(fit.fitted);
  out.ranef = std::move(fit.ranef);
  out.ranef_levels.assign(fit.ranef_levels.begin(), fit.ranef_levels.end());
  out.y = std::move(lowered.y);
  out.weights = std::move(lowered.options.weights);
  out.design_summary = std::move(fit.design_summary);
  out.nobs = n;
  out.boundary = d.boundary < 4 ? kBoundaries[d.boundary] : "interior";
  out.pinned = std::move(d.pinned);
  out.coef_df = std::move(fit.coef_df);
  out.offset = std::move(lowered.options.offset);
  out.objective = fit.objective;
  out.objective_nodes = fit.objective_nodes;
  return out;
}

}  // namespace veltra::orchestrate
