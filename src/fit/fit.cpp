#include "fit/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <Eigen/QR>

#include "fault.h"
#include "fit/assembly.h"
#include "fit/checks.h"
#include "fit/dispatch.h"
#include "fit/guard.h"
#include "message/format.h"

namespace veltra::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

// x has n rows of `stride` entries, of which the model fits p.
void check_inputs(std::span<const double> x, std::size_t stride, std::span<const double> y,
                  std::size_t n, std::size_t p, const spec::ModelSpec& model,
                  const std::optional<start::StartValues>& start, const FitOptions& options) {
  common::assert_eq(x.size(), n * stride, "x must have n*p elements in row-major layout");
  if (!all_finite(x)) throw Fault("x must be finite");
  common::assert_eq(y.size(), n, "y must have n elements");
  if (!all_finite(y)) throw Fault("y must be finite");
  common::assert_model_shape(model, p, options.nagq);
  if (start) {
    if (!start->beta.empty() && start->beta.size() != p) {
      throw Fault("StartValues.beta must have p elements, or be empty to cold-start β");
    }
    const std::size_t width = common::theta_width(model.re ? &*model.re : nullptr);
    if (!start->theta.empty() && start->theta.size() != width) {
      throw Fault(
          "StartValues.theta must have n_theta elements for this RE structure, or be empty to "
          "cold-start θ");
    }
    if (start->dispersion && !finite_positive(*start->dispersion)) {
      throw Fault("StartValues.dispersion must be finite and > 0, or None to cold-start it");
    }
  }
  if (options.weights) {
    common::assert_eq(options.weights->size(), n, "FitOptions.weights must have n elements");
    if (!std::all_of(options.weights->begin(), options.weights->end(), finite_positive)) {
      throw Fault("FitOptions.weights must be finite and > 0");
    }
  }
  if (options.offset) {
    common::assert_eq(options.offset->size(), n, "FitOptions.offset must have n elements");
    if (!all_finite(*options.offset)) throw Fault("FitOptions.offset must be finite");
  }
  const spec::Family family = model.family;
  if (std::all_of(y.begin(), y.end(), [family](double v) { return family.in_support(v); })) return;
  switch (family.tag) {
    case spec::FamilyTag::Binomial:
      throw Fault("binomial response (the success proportion) must be in [0, 1]");
    case spec::FamilyTag::Poisson:
      throw Fault("Poisson response must be >= 0");
    case spec::FamilyTag::Gamma:
      throw Fault("Gamma response must be > 0");
    case spec::FamilyTag::NegativeBinomial:
      throw Fault("negative-binomial response must be >= 0");
    case spec::FamilyTag::InverseGaussian:
      throw Fault("inverse-Gaussian response must be > 0");
    case spec::FamilyTag::Gaussian:
      break;
  }
}

// The entry after the signature: validation, then the aliased columns when `find_aliased` (x of
// every column only), then the fit of the p = x.width() columns of x.
Fit fit_entry(const standardize::DesignColumns& x, std::span<const double> y, std::size_t n,
              const spec::ModelSpec& model, const ids::GroupIds& group_ids,
              const std::optional<start::StartValues>& start, const FitOptions& options,
              bool find_aliased, std::shared_ptr<const linalg::QrTriangle> triangle = nullptr);

// The rank-deficient road: fit on the kept columns and widen back to p with NaN. The kept
// columns are not searched for aliased ones again: each of them already left at least the
// cut-off share of its norm unexplained by the kept columns before it, which is the whole
// test, and the search (a QR of the design) would cost as much again as the one that found them.
Fit refit_without_aliased(std::span<const double> x, std::span<const double> y, std::size_t n,
                          std::size_t p, const spec::ModelSpec& model,
                          const ids::GroupIds& group_ids,
                          const std::optional<start::StartValues>& start,
                          const FitOptions& options, const std::vector<bool>& aliased,
                          std::shared_ptr<const linalg::QrTriangle> triangle) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> kept;
  std::vector<std::size_t> position(p, kNone);
  for (std::size_t j = 0; j < p; ++j) {
    if (!aliased[j]) {
      position[j] = kept.size();
      kept.push_back(j);
    }
  }
  spec::ModelSpec reduced_model = model;
  if (reduced_model.re) {
    auto remap = [&](std::vector<std::uint32_t>& slopes) {
      for (std::uint32_t& c : slopes) {
        if (position.at(c) == kNone) return false;
        c = static_cast<std::uint32_t>(position[c]);
      }
      return true;
    };
    bool ok = remap(reduced_model.re->primary_slopes);
    for (spec::Grouping& g : reduced_model.re->extra_groupings) ok = ok && remap(g.slopes);
    if (!ok) return common::unfittable_random_slope_fit(n, p, model, aliased, options);
  }
  const std::size_t pk = kept.size();
  std::optional<start::StartValues> reduced_start = start;
  if (reduced_start && !reduced_start->beta.empty()) {
    std::vector<double> beta(pk);
    for (std::size_t k = 0; k < pk; ++k) beta[k] = start->beta[kept[k]];
    reduced_start->beta = std::move(beta);
  }
  FitOptions reduced_options = options;
  reduced_options.targets.clear();
  for (std::uint32_t t : options.targets) {
    if (t < p && position[t] != kNone) {
      reduced_options.targets.push_back(static_cast<std::uint32_t>(position[t]));
    }
  }

  // The kept columns are read where they are in x: no second copy of the design.
  // An empty column list means every column, so a design with nothing kept is a design of width 0.
  const standardize::DesignColumns kept_columns =
      pk == 0 ? standardize::DesignColumns{{}, 0, {}} : standardize::DesignColumns{x, p, kept};
  Fit out = fit_entry(kept_columns, y, n, reduced_model, group_ids, reduced_start,
                      reduced_options, false, std::move(triangle));
  auto widen = [&](std::vector<double>& v) {
    std::vector<double> wide(p, kNaN);
    for (std::size_t k = 0; k < pk && k < v.size(); ++k) wide[kept[k]] = v[k];
    v = std::move(wide);
  };
  widen(out.beta);
  widen(out.se);
  widen(out.coef_df);
  auto widen_matrix = [&](std::vector<std::vector<double>>& m) {
    std::vector<std::vector<double>> wide = common::nan_vcov(p);
    for (std::size_t a = 0; a < pk && a < m.size(); ++a) {
      for (std::size_t b = 0; b < pk && b < m[a].size(); ++b) wide[kept[a]][kept[b]] = m[a][b];
    }
    m = std::move(wide);
  };
  widen_matrix(out.vcov);
  if (!out.coef_unit.empty()) {
    // An aliased coefficient keeps the unit 1; no test reads it.
    std::vector<double> units(p, 1.0);
    for (std::size_t k = 0; k < pk && k < out.coef_unit.size(); ++k) {
      units[kept[k]] = out.coef_unit[k];
    }
    out.coef_unit = std::move(units);
    widen_matrix(out.unit_vcov);
  }
  std::vector<bool> flags = aliased;
  for (std::size_t k = 0; k < pk && k < out.diagnostics.aliased.size(); ++k) {
    if (out.diagnostics.aliased[k]) flags[kept[k]] = true;
  }
  out.diagnostics.aliased = std::move(flags);
  if (out.satterthwaite) {
    std::vector<std::uint32_t> index;
    if (out.satterthwaite->coef_index) {
      for (std::uint32_t c : *out.satterthwaite->coef_index) {
        index.push_back(static_cast<std::uint32_t>(kept.at(c)));
      }
    } else {
      for (std::size_t c : kept) index.push_back(static_cast<std::uint32_t>(c));
    }
    out.satterthwaite->coef_index = std::move(index);
  }
  for (Note& n_ : out.diagnostics.notes) {
    if (auto* ill = std::get_if<note::IllConditioned>(&n_)) {
      for (std::uint32_t& c : ill->columns) c = static_cast<std::uint32_t>(kept.at(c));
    }
    if (auto* failed = std::get_if<note::FailureCause>(&n_)) {
      for (std::uint32_t& c : failed->columns) c = static_cast<std::uint32_t>(kept.at(c));
    }
  }
  return out;
}

// Level counts from the codes: crossed groupings their largest code + 1, nested groupings the
// most distinct codes found within one primary level.
spec::ModelSpec complete_levels(const spec::ModelSpec& model, const ids::GroupIds& ids,
                                std::size_t n) {
  spec::ModelSpec out = model;
  spec::ReStructure& re = *out.re;
  re.primary_blocked = 0;
  auto top_plus_one = [n](const std::vector<std::uint32_t>& codes) -> std::uint32_t {
    if (n == 0) return 1;
    return *std::max_element(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n)) + 1;
  };
  re.primary_levels = top_plus_one(ids.primary);
  for (std::size_t e = 0; e < re.extra_groupings.size(); ++e) {
    spec::Grouping& g = re.extra_groupings[e];
    const std::vector<std::uint32_t>& codes = ids.extra[e];
    if (g.relation == spec::Relation::Crossed) {
      g.levels = top_plus_one(codes);
      continue;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {ids.primary[i], codes[i]};
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::uint32_t best = 1;
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i;
      while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
      best = std::max(best, static_cast<std::uint32_t>(j - i));
      i = j;
    }
    g.levels = best;
  }
  return out;
}

// The size rule: with only intercept-only crossed groupings, the one with the most levels (more
// than the primary's; the first on ties) takes the primary position.
std::optional<std::size_t> promote_largest(spec::ModelSpec& model, ids::GroupIds& ids) {
  spec::ReStructure& re = *model.re;
  if (!re.primary_slopes.empty() || re.extra_groupings.empty()) return std::nullopt;
  for (const spec::Grouping& g : re.extra_groupings) {
    if (g.relation != spec::Relation::Crossed || !g.slopes.empty()) return std::nullopt;
  }
  std::optional<std::size_t> best;
  for (std::size_t e = 0; e < re.extra_groupings.size(); ++e) {
    const std::uint32_t levels = re.extra_groupings[e].levels;
    if (levels <= re.primary_levels) continue;
    if (!best || levels > re.extra_groupings[*best].levels) best = e;
  }
  if (!best) return std::nullopt;
  spec::Grouping& g = re.extra_groupings[*best];
  const std::uint32_t former = re.primary_levels;
  re.primary_levels = g.levels;
  g.levels = former;
  g.slopes = re.primary_slopes;  // empty
  g.relation = spec::Relation::Crossed;
  std::swap(ids.primary, ids.extra[*best]);
  return best;
}

// Whether the fixed effects reproduce the response: the weighted least-squares residuals of
// y - offset on x are at most 1e-15 of its size (R's lm calls that an essentially perfect fit).
// The sums are formed on the response divided by a power of two near its largest entry.
bool reproduces_response(const standardize::DesignColumns& x, std::span<const double> y,
                         std::size_t n, std::size_t p, const FitOptions& options) {
  if (n == 0 || p == 0) return false;
  const auto* w = options.weights ? &*options.weights : nullptr;
  const auto* o = options.offset ? &*options.offset : nullptr;
  Eigen::VectorXd r(static_cast<Eigen::Index>(n));
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r(static_cast<Eigen::Index>(i)) = y[i] - (o ? (*o)[i] : 0.0);
    largest = std::max(largest, std::fabs(r(static_cast<Eigen::Index>(i))));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return false;
  const int k = std::ilogb(largest);
  Eigen::MatrixXd xw(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (std::size_t i = 0; i < n; ++i) {
    const double root = w ? std::sqrt((*w)[i]) : 1.0;
    const auto ii = static_cast<Eigen::Index>(i);
    r(ii) = std::ldexp(r(ii), -k) * root;
    for (std::size_t j = 0; j < p; ++j) xw(ii, static_cast<Eigen::Index>(j)) = root * x(i, j);
  }
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(xw);
  const Eigen::VectorXd residual = r - xw * qr.solve(r);
  return residual.squaredNorm() <= 1e-30 * r.squaredNorm();
}

// A least-squares fit whose log-likelihood has no value because the response's squares leave the
// doubles (three rows of 1e308: their sum of squares is inf, and the solve's norms with it): that
// is the reason, said with the response that reaches past sqrt(DBL_MAX / n).
std::optional<note::FailureCause> squares_past_the_doubles(const Fit& fit,
                                                           std::span<const double> y,
                                                           std::size_t n) {
  if (fit.objective != kObjectiveLeastSquares || std::isfinite(fit.loglik) ||
      fit.loglik == std::numeric_limits<double>::infinity() || n == 0) {
    return std::nullopt;
  }
  double largest = 0.0;
  for (std::size_t i = 0; i < n && i < y.size(); ++i) largest = std::max(largest, std::abs(y[i]));
  const double reach = std::sqrt(std::numeric_limits<double>::max() / static_cast<double>(n));
  if (!(largest > reach)) return std::nullopt;
  return note::FailureCause{
      message::format("log-likelihood is {}: the response reaches 1e{}, past 1e{} (the root of "
                      "the largest double over the {} rows), so its sums of squares leave the "
                      "doubles",
                      fit.loglik, static_cast<long long>(std::floor(std::log10(largest))),
                      static_cast<long long>(std::floor(std::log10(reach))), n),
      {}};
}

// A linear mixed model is fitted on its response over a power of two near its spread and mapped
// back exactly, so it reports the fit at any scale whose figures are doubles. A residual variance
// outside the normal doubles (below 2^-1022 it keeps fewer than 53 bits, above 2^1024 it is inf:
// a response times 1e160 has a variance near 1e320), or a random-effect variance past them, is no
// figure of the fit: that is the cause of a failed fit.
std::optional<note::FailureCause> response_scale_cause(const Fit& fit) {
  if (!fit.diagnostics.converged) return std::nullopt;
  // A converged fit's residual variance is positive: 0 here is one that underflowed.
  const double d = fit.dispersion;
  if (std::isinf(d)) {
    return note::FailureCause{"residual variance is inf, outside the normal range of doubles", {}};
  }
  if (std::isnan(d)) return note::FailureCause{"residual variance is NaN", {}};
  if (!std::isnormal(d)) {
    return note::FailureCause{
        "residual variance is below 2^-1022, outside the normal range of doubles", {}};
  }
  for (const std::vector<double>& block : fit.varcorr) {
    for (double v : block) {
      if (std::isinf(v)) {
        return note::FailureCause{
            message::format("a random-effect covariance is {}, outside the range of doubles", v),
            {}};
      }
    }
  }
  // A coefficient covariance past the doubles beside standard errors that are doubles: a
  // response times 1e100 over a column times 1e-150 puts that coefficient near 1e250 and its
  // variance near 1e500.
  for (std::size_t i = 0; i < fit.vcov.size(); ++i) {
    for (std::size_t j = 0; j < fit.vcov[i].size(); ++j) {
      const double v = fit.vcov[i][j];
      if (!std::isinf(v)) continue;
      std::vector<std::uint32_t> columns{static_cast<std::uint32_t>(i)};
      if (j != i) columns.push_back(static_cast<std::uint32_t>(j));
      return note::FailureCause{
          message::format("a coefficient covariance is {}, outside the range of doubles", v),
          std::move(columns)};
    }
  }
  return std::nullopt;
}

// A GLMM's deviance grows with its prior weights while the random effects' share of it does not:
// weights times c weigh the data c times above the random effects, and as c grows the fit goes
// to the fixed-effects fit of the groups (the modes as group effects, the variance their mean
// square). Where the deviance's rounding passes 0.01 (`PrecisionLimited`) that share is lost in
// it: seeded Poisson and binomial fits with weights times 1e12 to 1e16 converged at variances 10%
// to 100% off, a negative-binomial fit at 1e300 at an intercept of 5e14. Weights above 1 that
// take the deviance there, or past the doubles (a deviance of the size of sum w max(y, 1) whose
// rounding passes 0.01, and a log-likelihood that is not finite), are the cause of a failed fit.
// A Gamma GLMM's weights scale its dispersion only.
// The information (sum w max(y, 1)) below which prior weights are not the cause: its rounding is
// 2^-20 there, a ten-thousandth of the bound on the deviance's. Seeded fits whose weights took the
// deviance past that bound had information of 1e12 or more.
constexpr double kWeightedInformation = 0x1p32;
std::optional<note::FailureCause> weight_scale_cause(const Fit& fit, std::span<const double> y,
                                                     std::size_t n, spec::FamilyTag tag,
                                                     const FitOptions& options) {
  if (!options.weights || tag == spec::FamilyTag::Gamma) return std::nullopt;
  const std::vector<double>& w = *options.weights;
  double largest = 0.0, information = 0.0;
  for (std::size_t i = 0; i < n && i < w.size() && i < y.size(); ++i) {
    if (!std::isfinite(w[i])) continue;
    largest = std::max(largest, w[i]);
    information += w[i] * std::max(y[i], 1.0);
  }
  // Weights whose information is small (a binomial's trial counts) take no deviance where its
  // rounding matters: a deviance there comes from rows far against their response (an offset
  // at the link's limit), at any weights.
  if (!(largest > 1.0) || !(information >= kWeightedInformation)) return std::nullopt;
  const auto& notes = fit.diagnostics.notes;
  const bool limited =
      std::any_of(notes.begin(), notes.end(),
                  [](const Note& v) { return std::holds_alternative<note::PrecisionLimited>(v); }) ||
      (!std::isfinite(fit.loglik) && !(information * 0x1p-52 <= 0.01));
  if (!limited) return std::nullopt;
  return note::FailureCause{
      "the prior weights are too large for the objective to resolve the random effects (they "
      "take the deviance where its rounding passes 0.01); as the weights grow the fit goes to "
      "the fixed-effects fit of the groups",
      {}};
}

// A GLMM's random effects follow its linear predictor's scale: a Gamma response near 1e200 on
// the inverse link puts them near 1e-201, their variance near 1e-402. A variance off the
// boundary whose square left the normal doubles (0 or subnormal, or inf) is no figure of the
// fit: that is the cause of a failed fit, as in a linear mixed model.
std::optional<note::FailureCause> glmm_variance_range_cause(const Fit& fit) {
  if (!fit.diagnostics.converged) return std::nullopt;
  const auto& pinned = fit.diagnostics.pinned;
  for (std::size_t b = 0; b < fit.varcorr.size(); ++b) {
    const std::vector<double>& block = fit.varcorr[b];
    std::size_t k = 0;
    while ((k + 1) * (k + 2) / 2 <= block.size()) ++k;
    for (std::size_t l = 0, at = 0; l < k; at += k - l, ++l) {
      const double v = block[at];
      const bool on_boundary = b < pinned.size() && l < pinned[b].size() && pinned[b][l];
      if (on_boundary || std::isnormal(v)) continue;
      if (std::isinf(v) || std::isnan(v)) {
        return note::FailureCause{
            message::format("a random-effect variance is {}, outside the range of doubles", v),
            {}};
      }
      return note::FailureCause{
          "a random-effect variance is below 2^-1022, outside the normal range of doubles", {}};
    }
  }
  return std::nullopt;
}

// A fit that did not converge says why, whatever road it took. The roads name most causes
// themselves (a non-finite result above, separation, precision, a shape or variance at its limit);
// a search that ended anywhere else is named by what the diagnostics show of its end.
// A linear mixed model whose road found that rounding leaves its optimum unresolved (the
// precision note with a failure cause) has no point to report: the one it stopped at is no
// estimate, so every estimate, variance, likelihood and df is NaN, and the first cause is the
// only one (a later one, such as the fixed effects reproducing the response, follows from it).
void unresolved_lmm_fails(Fit& fit) {
  std::vector<Note>& notes = fit.diagnostics.notes;
  const bool limited = std::any_of(notes.begin(), notes.end(), [](const Note& v) {
    return std::holds_alternative<note::PrecisionLimited>(v);
  });
  const auto first = std::find_if(notes.begin(), notes.end(), [](const Note& v) {
    return std::holds_alternative<note::FailureCause>(v);
  });
  if (!limited || first == notes.end()) return;
  notes.erase(std::remove_if(std::next(first), notes.end(),
                             [](const Note& v) { return std::holds_alternative<note::FailureCause>(v); }),
              notes.end());
  // Nor has it a curvature to speak of: the Satterthwaite pass's note on it goes too.
  notes.erase(std::remove_if(notes.begin(), notes.end(),
                             [](const Note& v) {
                               return std::holds_alternative<note::SatterthwaiteCurvature>(v);
                             }),
              notes.end());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto blank = [nan](std::vector<double>& v) { std::fill(v.begin(), v.end(), nan); };
  blank(fit.beta);
  blank(fit.se);
  blank(fit.coef_unit);
  blank(fit.tau2);
  blank(fit.stddev_se);
  blank(fit.fitted);
  blank(fit.ranef);
  blank(fit.coef_df);
  for (std::vector<double>& row : fit.vcov) blank(row);
  for (std::vector<double>& row : fit.unit_vcov) blank(row);
  for (std::vector<double>& block : fit.varcorr) blank(block);
  fit.dispersion = nan;
  fit.deviance = nan;
  fit.loglik = nan;
  fit.diagnostics.converged = false;
  fit.diagnostics.boundary = kBoundaryNoOptimum;
  if (fit.satterthwaite) core::record_failed_pass(fit);
}

void name_the_failure(Fit& fit) {
  if (fit.diagnostics.converged) return;
  std::vector<Note>& notes = fit.diagnostics.notes;
  const auto has = [&notes]<class T>(std::type_identity<T>) {
    return std::any_of(notes.begin(), notes.end(),
                       [](const Note& n) { return std::holds_alternative<T>(n); });
  };
  if (has(std::type_identity<note::FailureCause>{}) || has(std::type_identity<note::Separated>{}) ||
      has(std::type_identity<note::PrecisionLimited>{}) ||
      has(std::type_identity<note::NbShapeUnsettled>{}) ||
      has(std::type_identity<note::VarianceAtLimit>{})) {
    return;
  }
  std::string what = "the optimisation stopped without reaching an optimum";
  if (has(std::type_identity<note::HessianSeFallback>{})) {
    what = "the search ended at a point whose Hessian is not positive definite, so at no minimum";
  } else if (has(std::type_identity<note::PirlsExhausted>{})) {
    what = "the conditional modes of the random effects did not converge where the search ended";
  }
  notes.emplace_back(note::FailureCause{std::move(what), {}});
}

Fit fit_entry(const standardize::DesignColumns& x, std::span<const double> y, std::size_t n,
              const spec::ModelSpec& model, const ids::GroupIds& group_ids,
              const std::optional<start::StartValues>& start, const FitOptions& options,
              bool find_aliased, std::shared_ptr<const linalg::QrTriangle> triangle) {
  const std::size_t p = x.width();
  check_inputs(x.x, x.stride, y, n, p, model, start, options);
  const std::uint32_t non_whole = common::count_non_whole(y, model.family, options.weights);
  if (options.dispersion && !finite_positive(*options.dispersion)) {
    throw Fault("FitOptions.dispersion must be finite and > 0");
  }

  if (find_aliased && n > 0 && p > 0) {
    if (!x.columns.empty()) throw Fault("fit_entry: aliased columns are searched on every column");
    common::AliasedColumns found = common::find_aliased(x.x, n, p);
    triangle = std::make_shared<const linalg::QrTriangle>(std::move(found.kept));
    const std::vector<bool>& aliased = found.aliased;
    if (std::find(aliased.begin(), aliased.end(), true) != aliased.end()) {
      return refit_without_aliased(x.x, y, n, p, model, group_ids, start, options, aliased,
                                   std::move(triangle));
    }
  }

  spec::ModelSpec fitted_model = model;
  ids::GroupIds fitted_ids;
  const ids::GroupIds* ids_used = &group_ids;
  std::optional<std::size_t> promoted;
  if (model.re) {
    common::assert_group_ids(model.re->extra_groupings.size(), group_ids, n);
    fitted_model = complete_levels(model, group_ids, n);
    fitted_ids = group_ids;
    promoted = promote_largest(fitted_model, fitted_ids);
    ids_used = &fitted_ids;
  }

  core::FitWorkspace ws = core::build_workspace(fitted_model, promoted, n, p, options);
  core::FitView view =
      core::fit_on_hinted(ws, x, y, n, *ids_used, start, options);
  Fit fit = std::move(view).into_fit(x, y, *ids_used, n, model.family.tag_code(), options);
  core::attach_satterthwaite(ws, fit, options);
  // A linear mixed model of a response its fixed effects reproduce has no residual variance, and
  // its criterion no finite value: that is why it fails.
  if (model.re && model.family.tag == spec::FamilyTag::Gaussian && !std::isfinite(fit.deviance) &&
      reproduces_response(x, y, n, p, options)) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        "residual variance is 0: the fixed effects reproduce the response", {}});
  }
  fit.triangle = std::move(triangle);
  std::optional<note::FailureCause> scale_cause;
  if (model.re && model.family.tag == spec::FamilyTag::Gaussian) {
    scale_cause = response_scale_cause(fit);
    unresolved_lmm_fails(fit);
  } else if (model.re) {
    scale_cause = weight_scale_cause(fit, y, n, model.family.tag, options);
    if (!scale_cause) scale_cause = glmm_variance_range_cause(fit);
  }
  if (!model.re && !scale_cause) scale_cause = squares_past_the_doubles(fit, y, n);
  // The last road of every fit: its numbers agree with each other and with the rows, or it is
  // not converged and says which do not.
  guard::check(fit, guard::Rows{x, y, n, model.family, model.re.has_value()}, options,
               std::move(scale_cause));
  name_the_failure(fit);
  if (non_whole > 0) fit.diagnostics.notes.emplace_back(note::NonIntegerResponse{non_whole});
  return fit;
}

}  // namespace

Fit fit_warm(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
             const spec::ModelSpec& model, const ids::GroupIds& group_ids,
             const std::optional<start::StartValues>& start, const FitOptions& options) {
  return fit_entry(standardize::DesignColumns{x, p, {}}, y, n, model, group_ids, start, options,
                   true);
}

}  // namespace veltra::fit
