// Likelihood-ratio per-term tables and the sub-model refits behind them.
//
// Type III: each term's hypothesis L b = 0 restricts the kept coefficients to a subspace. The
// columns L leaves untouched (U) stay free; on the touched columns (T) the free directions are
// the null space N of the exact (unrounded) hypothesis E_T. The restricted model is the design
// times the basis B = [unit vectors at U | N at the rows T]. When N is empty the restricted
// model is a plain column subset, fitted once per fit through the cache; otherwise it is
// refitted on X B and dropped.
// Type II: each term is tested in the model without the terms that contain it (the larger
// model) against that model without the term (the smaller one), both subsets of independent
// design columns (`hypotheses::type2_models`), aliased ones of the full fit included where they
// add rank; the df is the rank the term adds.
// Reference: Fox & Weisberg, An R Companion to Applied Regression (3rd ed., 2019), section 5.3.4
// (likelihood-ratio tests of types II and III, as car::Anova computes them).
//
// A hypothesis that touches a column with a random slope has no restricted model with the same
// random-effect structure, so its row falls back to the Wald chi-square test.
#include <Eigen/Core>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "formula/anova/anova.h"
#include "linalg/view.h"
#include "message/format.h"
#include "ostrel/dist/continuous.h"

namespace veltra::formula::anova {

namespace {

using inference::wald::LinearNote;
using inference::wald::LinearTest;
using inference::wald::Reference;
using materialize::Lowered;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^-52, the spacing of doubles at 1.
constexpr double kEpsilon = 2.220446049250313e-16;
// A restricted fit may end above the larger model by optimizer noise; a statistic down to this
// (a log-likelihood 4e-5 higher) is read as 0 without comment.
constexpr double kHigherTolerance = -8e-5;
// The basis of the unconstrained directions must annihilate the exact hypothesis to this
// relative accuracy, else the restricted model would test something else.
constexpr double kNullResidual = 1e-12;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

LinearTest nan_lrt_row() {
  LinearTest row{{}, Reference::chisq(0)};
  row.test = inference::wald::kTestLrt;
  row.statistic = row.df = row.p_value = kNaN;
  return row;
}

// The Wald chi-square row of hypothesis h over term [start, end).
LinearTest wald_row(const fit::Fit& fit, const hypotheses::TermHypothesis& h,
                    const materialize::FixedTerm& term) {
  return term_test(fit, {h.l.data(), static_cast<std::size_t>(h.l.size())},
                   static_cast<std::size_t>(h.l.rows()), term.start, term.end, false,
                   inference::wald::kDenDfResidual);
}

// A hypothesis with nothing to test: the Wald row's aliased notes, labelled likelihood ratio.
LinearTest untested_row(const fit::Fit& fit, const hypotheses::TermHypothesis& h,
                        const materialize::FixedTerm& term) {
  LinearTest row = wald_row(fit, h, term);
  row.test = inference::wald::kTestLrt;
  return row;
}

// Slope columns cannot be carried into the restricted model: the Wald row, saying so.
LinearTest random_slope_row(const fit::Fit& fit, const hypotheses::TermHypothesis& h,
                            const materialize::FixedTerm& term) {
  LinearTest row = wald_row(fit, h, term);
  row.notes.push_back(LinearNote{LinearNote::LrRandomSlope{}});
  return row;
}

const materialize::FixedTerm& term_at(const Lowered& lowered, std::size_t k) {
  if (k >= lowered.terms.size()) throw Fault("lrt_rows: a hypothesis without a term");
  return lowered.terms[k];
}

bool equal_lists(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The fit of a column subset: the parent for all kept columns, else the cached one.
const fit::Fit& subset_fit(const fit::Fit& fit, std::span<const std::size_t> kept,
                           std::span<const std::size_t> cols, const SubsetFits& cache) {
  if (equal_lists(cols, kept)) return fit;
  const fit::Fit* found = cache.find(cols);
  if (found == nullptr) throw Fault("every subset is fitted before its row");
  return *found;
}

// The start of a sub-model on x (n x ncols), whose columns are the design combinations
// `columns`: from the fit's triangle of its kept columns where it serves, else by a QR of x.
std::vector<double> sub_model_start(const Lowered& lowered, const fit::Fit& fit,
                                    std::span<const std::size_t> kept, std::span<const double> x,
                                    std::size_t ncols, std::span<const detail::ColumnMix> columns) {
  std::optional<std::vector<double>> start = detail::triangle_start(lowered, fit, kept, columns);
  if (start) return std::move(*start);
  return detail::projected_start(lowered, fit, kept, x, ncols);
}

// Columns `cols` of the kept part of hypothesis l (q x p): q x |cols|, with `cols` positions in
// `kept`.
Eigen::MatrixXd kept_columns(const hypotheses::RowMatrix& l, std::span<const std::size_t> kept) {
  Eigen::MatrixXd out(l.rows(), idx(kept.size()));
  for (std::size_t j = 0; j < kept.size(); ++j) {
    if (idx(kept[j]) >= l.cols()) throw Fault("lrt_rows: a kept column beyond the hypothesis");
    out.col(idx(j)) = l.col(idx(kept[j]));
  }
  return out;
}

LinearTest type3_row(const Lowered& lowered, const fit::Fit& fit,
                     std::span<const std::size_t> kept, const SlopeLists& lists,
                     const std::optional<SlopeLists>& base, const hypotheses::TermHypothesis& h,
                     const std::vector<hypotheses::TermHypothesis>& exact, std::size_t k,
                     SubsetFits& cache, std::vector<std::string>& notes) {
  namespace hy = hypotheses;
  if (h.l.rows() == 0) return untested_row(fit, h, term_at(lowered, k));
  if (!h.l.allFinite()) return nan_lrt_row();
  if (!base) return random_slope_row(fit, h, term_at(lowered, k));
  if (k >= exact.size()) throw Fault("lrt_rows: a hypothesis without its exact version");

  const Eigen::MatrixXd lk = kept_columns(h.l, kept);
  const Eigen::MatrixXd ek = kept_columns(exact[k].l, kept);
  if (lk.cols() != ek.cols()) throw Fault("l and exact are over the same columns");
  const std::vector<std::size_t> u = hy::untouched_columns(linalg::view_of(lk));
  std::vector<std::size_t> t;
  for (std::size_t j = 0, at = 0; j < kept.size(); ++j) {
    if (at < u.size() && u[at] == j) {
      ++at;
    } else {
      t.push_back(j);
    }
  }
  for (const auto& list : *base) {
    for (std::uint32_t s : list) {
      if (std::binary_search(t.begin(), t.end(), std::size_t{s})) {
        return random_slope_row(fit, h, term_at(lowered, k));
      }
    }
  }

  const Eigen::MatrixXd lt = hy::type3_null_basis(linalg::view_of(lk), t);
  const Eigen::MatrixXd et = hy::type3_null_basis(linalg::view_of(ek), t);
  const auto n_l = hy::null_directions(linalg::view_of(lt));
  const auto n_e = hy::null_directions(linalg::view_of(et));
  bool ill = !n_l || !n_e || n_l->cols() != n_e->cols();
  if (!ill) {
    const Eigen::MatrixXd residual = et * *n_e;
    const double size = residual.norm();
    ill = !std::isfinite(size) || size > kNullResidual * et.norm();
  }
  if (ill) {
    notes.push_back(message::format(
        "The model under the hypothesis of {} could not be built (the hypothesis is too "
        "ill-conditioned), so its statistic and its p-value are NaN.",
        h.label));
    return nan_lrt_row();
  }

  const std::size_t d = static_cast<std::size_t>(n_e->cols());
  const std::size_t width = u.size() + d;
  if (d == 0) {
    std::vector<std::size_t> cols(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) cols[i] = kept[u[i]];
    const std::optional<SlopeLists> slopes = remap_all(lists, cols);
    if (!slopes) throw Fault("the basis keeps every slope column as a unit column");
    fit_subset(lowered, fit, kept, cols, *slopes, cache);
    const fit::Fit& sub = subset_fit(fit, kept, cols, cache);
    return lrt_test(true, sub.diagnostics.converged, kept.size() - cols.size(), fit.loglik,
                    sub.loglik);
  }

  const std::optional<SlopeLists> slopes = remap_all(*base, u);
  if (!slopes) throw Fault("the basis keeps every slope column as a unit column");
  // B (|kept| x width) is stored as its non-zero entries per column, ascending in the row, so
  // X_B = X_kept B costs one pass over the design per entry.
  std::vector<std::vector<std::pair<std::size_t, double>>> b(width);
  for (std::size_t i = 0; i < u.size(); ++i) b[i].emplace_back(u[i], 1.0);
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t j = 0; j < t.size(); ++j) {
      const double v = (*n_e)(idx(j), idx(c));
      if (v != 0.0) b[u.size() + c].emplace_back(t[j], v);
    }
  }
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  if (lowered.x.size() < n * p) throw Fault("lrt_rows: the design is shorter than n x p");
  for (std::size_t j : kept) {
    if (j >= p) throw Fault("lrt_rows: a kept column beyond the design");
  }
  std::vector<double> xb(n * width);
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = lowered.x.data() + r * p;
    for (std::size_t c = 0; c < width; ++c) {
      double s = 0.0;
      for (const auto& [i, v] : b[c]) s += row[kept[i]] * v;
      xb[r * width + c] = s;
    }
  }
  std::vector<detail::ColumnMix> mixes(width);
  for (std::size_t c = 0; c < width; ++c) {
    for (const auto& [i, v] : b[c]) mixes[c].emplace_back(kept[i], v);
  }
  const std::vector<double> gamma0 = sub_model_start(lowered, fit, kept, xb, width, mixes);
  const fit::Fit sub = refit(lowered, fit, xb, width, *slopes, gamma0);
  return lrt_test(true, sub.diagnostics.converged, kept.size() - width, fit.loglik, sub.loglik);
}

std::vector<LinearTest> type2_rows(const Lowered& lowered, const fit::Fit& fit,
                                   std::span<const std::size_t> kept, const SlopeLists& lists,
                                   const std::vector<hypotheses::TermHypothesis>& hypotheses,
                                   SubsetFits& cache) {
  const auto& terms = lowered.terms;
  // Both models over independent design columns: a column the full fit aliased may add rank
  // to the model without the terms that contain k, and the df is the rank k adds.
  const std::vector<hypotheses::Type2Model> models = hypotheses::type2_models(lowered, kept);
  if (models.size() != terms.size()) throw Fault("lrt_rows: one type II model per term");
  std::vector<LinearTest> rows;
  rows.reserve(terms.size());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    // Only the rows that fall back to a Wald row read the hypothesis.
    auto hypothesis = [&]() -> const hypotheses::TermHypothesis& {
      if (k >= hypotheses.size()) throw Fault("lrt_rows: a term without a hypothesis");
      return hypotheses[k];
    };
    const std::vector<std::size_t>& smaller = models[k].smaller;
    std::vector<std::size_t> larger = smaller;
    larger.insert(larger.end(), models[k].added.begin(), models[k].added.end());
    std::sort(larger.begin(), larger.end());
    if (larger.size() == smaller.size()) {
      rows.push_back(untested_row(fit, hypothesis(), terms[k]));
      note_spanned(rows.back(), fit, terms[k].start, terms[k].end);
      continue;
    }
    const std::optional<SlopeLists> rl = remap_all(lists, larger);
    const std::optional<SlopeLists> rs = remap_all(lists, smaller);
    if (!rl || !rs) {
      rows.push_back(random_slope_row(fit, hypothesis(), terms[k]));
      continue;
    }
    fit_subset(lowered, fit, kept, larger, *rl, cache);
    fit_subset(lowered, fit, kept, smaller, *rs, cache);
    const fit::Fit& big = subset_fit(fit, kept, larger, cache);
    const fit::Fit& small = subset_fit(fit, kept, smaller, cache);
    rows.push_back(lrt_test(big.diagnostics.converged, small.diagnostics.converged,
                            larger.size() - smaller.size(), big.loglik, small.loglik));
  }
  return rows;
}

}  // namespace

const fit::Fit* SubsetFits::find(std::span<const std::size_t> cols) const {
  for (const auto& [list, f] : fits) {
    if (equal_lists(list, cols)) return &f;
  }
  return nullptr;
}

SlopeLists slope_lists(const std::optional<spec::ReStructure>& re) {
  SlopeLists out;
  if (!re) return out;
  out.push_back(re->primary_slopes);
  for (const spec::Grouping& g : re->extra_groupings) out.push_back(g.slopes);
  return out;
}

std::optional<SlopeLists> remap_all(const SlopeLists& lists, std::span<const std::size_t> columns) {
  SlopeLists out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    std::vector<std::uint32_t> mapped;
    mapped.reserve(list.size());
    for (std::uint32_t e : list) {
      const auto at = std::find(columns.begin(), columns.end(), std::size_t{e});
      if (at == columns.end()) return std::nullopt;
      const auto position = static_cast<std::size_t>(at - columns.begin());
      if (position > std::numeric_limits<std::uint32_t>::max()) {
        throw Fault("a design column index fits a ColumnId");
      }
      mapped.push_back(static_cast<std::uint32_t>(position));
    }
    out.push_back(std::move(mapped));
  }
  return out;
}

void fit_subset(const Lowered& lowered, const fit::Fit& fit, std::span<const std::size_t> kept,
                std::span<const std::size_t> cols, const SlopeLists& slopes, SubsetFits& cache) {
  if (equal_lists(cols, kept) || cache.find(cols) != nullptr) return;
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  const std::size_t m = cols.size();
  for (std::size_t c : cols) {
    if (c >= p || c >= fit.beta.size()) throw Fault("fit_subset: a column beyond the design");
  }
  if (lowered.x.size() < n * p) throw Fault("fit_subset: the design is shorter than n x p");
  std::vector<double> x(n * m);
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = lowered.x.data() + r * p;
    for (std::size_t c = 0; c < m; ++c) x[r * m + c] = row[cols[c]];
  }
  std::vector<detail::ColumnMix> mixes(m);
  for (std::size_t c = 0; c < m; ++c) mixes[c].emplace_back(cols[c], 1.0);
  const std::vector<double> beta = sub_model_start(lowered, fit, kept, x, m, mixes);
  fit::Fit f = refit(lowered, fit, x, m, slopes, beta);
  cache.fits.emplace_back(std::vector<std::size_t>(cols.begin(), cols.end()), std::move(f));
}

namespace detail {

std::vector<double> packed_cholesky(std::span<const double> block) {
  const std::size_t m = block.size();
  const auto k = static_cast<std::size_t>(
      (static_cast<std::size_t>(std::sqrt(static_cast<double>(8 * m + 1))) - 1) / 2);
  // Column c of the packed lower triangle starts after columns of k, k - 1, ..., k - c + 1
  // entries: at c k - c (c - 1) / 2 = c (2k + 1 - c) / 2.
  auto col_start = [k](std::size_t c) { return c * (2 * k + 1 - c) / 2; };
  double trace = 0.0;
  for (std::size_t j = 0; j < k; ++j) trace += block[col_start(j)];
  const double tol = static_cast<double>(k) * kEpsilon * trace;
  std::vector<double> l(m, 0.0);
  auto a_at = [&](std::size_t r, std::size_t c) { return block[col_start(c) + (r - c)]; };
  auto l_at = [&](std::size_t r, std::size_t c) -> double& { return l[col_start(c) + (r - c)]; };
  for (std::size_t j = 0; j < k; ++j) {
    double d = a_at(j, j);
    for (std::size_t i = 0; i < j; ++i) d -= l_at(j, i) * l_at(j, i);
    if (d <= tol) continue;
    const double pivot = std::sqrt(d);
    l_at(j, j) = pivot;
    for (std::size_t r = j + 1; r < k; ++r) {
      double s = a_at(r, j);
      for (std::size_t i = 0; i < j; ++i) s -= l_at(r, i) * l_at(j, i);
      l_at(r, j) = s / pivot;
    }
  }
  return l;
}

std::vector<double> projected_start(const Lowered& lowered, const fit::Fit& fit,
                                    std::span<const std::size_t> kept, std::span<const double> x,
                                    std::size_t ncols) {
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  if (x.size() < n * ncols) throw Fault("projected_start: the design is shorter than n x ncols");
  if (lowered.x.size() < n * p) throw Fault("projected_start: the design is shorter than n x p");
  for (std::size_t j : kept) {
    if (j >= p || j >= fit.beta.size()) {
      throw Fault("projected_start: a kept column beyond the design");
    }
  }
  if (n == 0 || ncols == 0) return std::vector<double>(ncols, 0.0);
  Eigen::VectorXd eta = Eigen::VectorXd::Zero(idx(n));
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = lowered.x.data() + r * p;
    double s = 0.0;
    for (std::size_t j : kept) s += row[j] * fit.beta[j];
    eta(idx(r)) = s;
  }
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> design(x.data(), idx(n), idx(ncols));
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(design);
  const Eigen::VectorXd gamma = qr.solve(eta);
  std::vector<double> out(gamma.data(), gamma.data() + gamma.size());
  // A start that is not finite (a parent fit without finite coefficients) is no start.
  if (!gamma.allFinite()) out.clear();
  return out;
}

start::StartValues refit_start(const Lowered& lowered, const fit::Fit& fit,
                               std::span<const double> beta_start) {
  start::StartValues start;
  start.beta.assign(beta_start.begin(), beta_start.end());
  bool finite = true;
  for (const auto& block : fit.varcorr) {
    for (double v : block) finite = finite && std::isfinite(v);
  }
  if (finite) {
    for (const auto& block : fit.varcorr) {
      const std::vector<double> factor = packed_cholesky(block);
      start.theta.insert(start.theta.end(), factor.begin(), factor.end());
    }
  }
  const spec::FamilyTag tag = lowered.spec.family.tag;
  const bool scaled = tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::NegativeBinomial ||
                      tag == spec::FamilyTag::InverseGaussian;
  if (scaled && !lowered.options.dispersion && std::isfinite(fit.dispersion) &&
      fit.dispersion > 0.0) {
    start.dispersion = fit.dispersion;
  }
  return start;
}

}  // namespace detail

namespace {

bool usable(const fit::Fit& f) { return f.diagnostics.converged && std::isfinite(f.loglik); }

// Whether a mixed model's fit ends below its fixed part alone. Every random effect at zero is a
// point of the model (there the Laplace and quadrature likelihoods are the GLM's), so the
// optimum lies at or above the GLM's log-likelihood; a fit below it stopped at a worse point
// than a cold start reaches. Gaussian mixed models profile their fixed effects and do not
// depend on the coefficients' start.
bool below_fixed_part(const Lowered& lowered, const fit::Fit& f, std::span<const double> x,
                      std::size_t ncols, const spec::ModelSpec& model,
                      const fit::FitOptions& options) {
  if (!model.re || model.family.tag == spec::FamilyTag::Gaussian || ncols == 0) return false;
  spec::ModelSpec fixed;
  fixed.family = model.family;
  fit::FitOptions glm_options = options;
  glm_options.nagq = 1;
  const fit::Fit glm = fit::fit_warm(x, lowered.y, lowered.n, ncols, fixed, ids::GroupIds{},
                                     std::nullopt, glm_options);
  // Optimizer noise at a zero variance is far below this.
  const double slack = 1e-6 * (1.0 + std::abs(glm.loglik));
  return usable(glm) && f.loglik < glm.loglik - slack;
}

}  // namespace

fit::Fit refit(const Lowered& lowered, const fit::Fit& fit, std::span<const double> x,
               std::size_t ncols, const SlopeLists& slopes, std::span<const double> beta_start) {
  spec::ModelSpec model;
  model.family = lowered.spec.family;
  if (lowered.spec.re) {
    spec::ReStructure re = *lowered.spec.re;
    if (slopes.size() < 1 + re.extra_groupings.size()) throw Fault("one slope list per grouping");
    re.primary_slopes = slopes[0];
    for (std::size_t g = 0; g < re.extra_groupings.size(); ++g) {
      re.extra_groupings[g].slopes = slopes[g + 1];
    }
    model.re = std::move(re);
  }
  fit::FitOptions options = lowered.options;
  // A row reads the refit's convergence and log-likelihood only: no standard errors, no
  // Satterthwaite pass.
  options.targets.clear();
  options.wald_se = fit::kWaldSeNone;
  options.satterthwaite = false;
  const std::optional<start::StartValues> start = detail::refit_start(lowered, fit, beta_start);
  // The parent's optimum is next to the sub-model's: the fit takes it without comparing it with
  // the default start and skips the stages that bring a cold start near the optimum.
  fit::FitOptions warm_options = options;
  warm_options.start_near_optimum = true;
  fit::Fit warm =
      fit::fit_warm(x, lowered.y, lowered.n, ncols, model, lowered.ids, start, warm_options);
  if (usable(warm) && !below_fixed_part(lowered, warm, x, ncols, model, options)) return warm;
  fit::Fit cold =
      fit::fit_warm(x, lowered.y, lowered.n, ncols, model, lowered.ids, std::nullopt, options);
  if (usable(cold) && (!usable(warm) || cold.loglik > warm.loglik)) return cold;
  return warm;
}

LinearTest lrt_test(bool larger_ok, bool smaller_ok, std::uint64_t df, double ll_larger,
                    double ll_smaller) {
  LinearTest row{{}, Reference::chisq(df)};
  row.test = inference::wald::kTestLrt;
  row.df = static_cast<double>(df);
  if (larger_ok && smaller_ok && std::isfinite(ll_larger) && std::isfinite(ll_smaller)) {
    const double half = ll_larger - ll_smaller;
    double s = half + half;
    if (s <= 0.0) {
      if (s < kHigherTolerance) row.notes.push_back(LinearNote{LinearNote::LrRefitHigher{}});
      s = 0.0;
    }
    row.statistic = s;
    row.p_value = std::isfinite(row.df) && row.df > 0.0
                      ? ostrel::dist::continuous::Gamma{row.df / 2.0, 0.5}.sf(s)
                      : kNaN;
  } else {
    row.notes.push_back(LinearNote{LinearNote::LrRefitFailed{}});
    row.statistic = row.p_value = kNaN;
  }
  return row;
}

LrtRows lrt_rows(const Lowered& lowered, const fit::Fit& fit, std::span<const std::size_t> kept,
                 bool type3, const std::vector<hypotheses::TermHypothesis>& hypotheses,
                 SubsetFits& cache) {
  LrtRows out;
  if (!fit.diagnostics.converged) {
    for (std::size_t k = 0; k < hypotheses.size(); ++k) {
      const hypotheses::TermHypothesis& h = hypotheses[k];
      out.rows.push_back(h.l.rows() > 0 ? nan_lrt_row()
                                        : untested_row(fit, h, term_at(lowered, k)));
    }
    out.notes.emplace_back(
        "No model was refitted, so every likelihood-ratio statistic and p-value is NaN.");
    return out;
  }
  const SlopeLists lists = slope_lists(lowered.spec.re);
  if (!type3) {
    out.rows = type2_rows(lowered, fit, kept, lists, hypotheses, cache);
    return out;
  }
  const std::vector<hypotheses::TermHypothesis> exact =
      hypotheses::type3_with(lowered, kept, hypotheses::zap);
  const std::optional<SlopeLists> base = remap_all(lists, kept);
  for (std::size_t k = 0; k < hypotheses.size(); ++k) {
    out.rows.push_back(
        type3_row(lowered, fit, kept, lists, base, hypotheses[k], exact, k, cache, out.notes));
  }
  return out;
}

}  // namespace veltra::formula::anova
