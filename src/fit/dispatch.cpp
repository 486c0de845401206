#include "fit/dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include <Eigen/LU>
#include <Eigen/QR>

#include "fault.h"
#include "fit/assembly.h"
#include "fit/checks.h"
#include "fit/glm.h"
#include "fit/weight_scale.h"
#include "lmm/kernel/row_regressions.h"
#include "message/format.h"

namespace veltra::fit::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 + ln(2 pi): the Gaussian log-likelihood constant per row.
constexpr double kOnePlusLog2Pi = 2.8378770664093453;
// A least-squares fit whose weighted residual sum of squares is at most this share of the
// weighted sum of squares of the response reproduces the response exactly: residuals of 1e-15
// of the response's size are a few units of rounding (R's lm warns of an "essentially perfect
// fit" at the same level), not a spread the data could carry.
constexpr double kExactFitShare = 1e-30;
// A row of an exact fit is reproduced when its residual is within this share of the sizes of its
// terms (offset and x_ij b_j): their rounding, magnified by the coefficients' own rounding up to
// a condition of 2^22.
constexpr double kRowRounding = 0x1p-30;
// The least relative pivot of a weighted least-squares factor that the per-term rows read
// (caller_factor).
constexpr double kFactorRowsPivot = 1e-3;

std::string criterion_text(Criterion c) {
  switch (c) {
    case Criterion::MaximumLikelihood: return "Some(Ml)";
    case Criterion::Reml: return "Some(Reml)";
    case Criterion::None: break;
  }
  return "None";
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// A positive number in three significant digits, for a cause's text.
std::string short_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

void frozen(bool equal, std::string_view text, const std::string& left, const std::string& right) {
  if (!equal) throw Fault(common::assert_eq_text(text, left, right));
}

std::size_t level_count(std::span<const std::uint32_t> codes, std::size_t n, std::size_t empty) {
  if (n == 0) return empty;
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, codes[i]);
  return static_cast<std::size_t>(top) + 1;
}

// R on the caller's scale from the lower factor L of X_s'WX_s on the standardized columns: with
// b = G b_s (G's rows `caller_row`), X = X_s G^-1 and X'WX = (L'G^-1)'(L'G^-1); a QR of the p x p
// L'G^-1 makes it triangular again (an intercept after a centred column puts entries below the
// diagonal). Empty when L has a zero pivot.
Eigen::MatrixXd caller_factor(const linalg::MatView& chol, std::size_t p,
                              const standardize::ColumnScaling& scaling) {
  const auto pp = static_cast<Eigen::Index>(p);
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(pp, pp);
  for (std::size_t i = 0; i < p; ++i) {
    if (!(chol(i, i) != 0.0) || !std::isfinite(chol(i, i))) return {};
    for (std::size_t j = 0; j <= i; ++j) {
      l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = chol(i, j);
    }
  }
  if (scaling.identity) return l.transpose();
  Eigen::MatrixXd g(pp, pp);
  std::vector<double> row(p);
  for (std::size_t j = 0; j < p; ++j) {
    scaling.caller_row(j, row);
    g.row(static_cast<Eigen::Index>(j)) = Eigen::Map<const Eigen::RowVectorXd>(row.data(), pp);
  }
  // (L'G^-1)' = G^-T L.
  const Eigen::MatrixXd a = g.transpose().partialPivLu().solve(l).transpose();
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
  Eigen::MatrixXd r = qr.matrixQR().triangularView<Eigen::Upper>();
  return r.allFinite() ? r : Eigen::MatrixXd{};
}

Fit assemble_ols(const FitView& view, const ols::OlsPayload& pay,
                 const standardize::DesignColumns& x, std::span<const double> y, std::size_t n,
                 std::size_t p, const FitOptions& options) {
  if (y.size() < n || x.x.size() < n * x.stride || x.width() != p) {
    throw Fault("into_fit: response or design shorter than n");
  }
  // Row i of the design and the place of its column j in the row.
  const std::size_t* picked = x.columns.empty() ? nullptr : x.columns.data();
  auto row_of = [&](std::size_t i) { return x.x.data() + i * x.stride; };
  const std::vector<double>* w = options.weights ? &*options.weights : nullptr;
  const std::vector<double>* o = options.offset ? &*options.offset : nullptr;
  if ((w && w->size() < n) || (o && o->size() < n)) {
    throw Fault("into_fit: weights or offset shorter than n");
  }
  const standardize::ColumnScaling& scaling = *view.scaling;

  FitDiagnostics record;
  record.snapped_mask = 0;
  record.min_pivot = pay.min_pivot;
  record.min_pivot_col = pay.min_pivot_col;
  record.ill_conditioned = pay.min_pivot < 1e-12;
  record.outer_decrement = kNaN;
  record.boundary_hit = 0;
  record.outer_stop = kOuterStopNone;
  record.converged = pay.solved;

  Fit fit;
  fit.beta.assign(view.beta.begin(), view.beta.end());
  fit.reml = options.reml == kRemlYes;

  // Fitted values and the residual sum of squares on the caller's scale. An exact fit (see
  // kExactFitShare) reports what it is: fitted values equal to the response, a residual sum of
  // squares and residual variance of 0 and so a zero covariance, whatever rounding was left in
  // the solve. The sums are formed on the response divided by a power of two near its largest
  // size, so the test does not depend on its units: squares of a response of 1e-170 underflow to
  // 0 on the caller's scale, which would make any fit look exact.
  double sigma2 = pay.sigma2;
  // The weights over the solve's power of four (w times its inverse rounds as w / 4^q): the
  // residual sums below are on the solve's scale, as sigma2 is.
  const double w_inverse = 1.0 / pay.weight_scale;
  double rss = kNaN;
  bool exact = false;
  bool unrepresentable = false;
  // An exact fit that leaves rows unreproduced (below): no fit the doubles can give.
  bool unresolved = false;
  // Heavy rows whose residuals the rounding leaves undecided at the size of the residual sum of
  // squares: the coefficients stand, their spread does not.
  bool unsettled = false;
  if (pay.solved) {
    fit.fitted.resize(n);
    double y_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) y_max = std::max(y_max, std::fabs(y[i]));
    const int k = y_max > 0.0 && std::isfinite(y_max) ? std::ilogb(y_max) : 0;
    double rss_scaled = 0.0;
    double wyy_scaled = 0.0;
    // Run once for each way of scaling by 2^-k: a product with the power of two rounds as ldexp
    // does (both are the exact value rounded once), and a loop without a library call keeps its
    // sums in registers. 2^-k is a double for |k| <= 1022.
    auto rows = [&](auto scaled) {
      double rss_sum = 0.0;
      double wyy_sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double f = o ? (*o)[i] : 0.0;
        const double* row = row_of(i);
        if (picked == nullptr) {
          for (std::size_t j = 0; j < p; ++j) f += row[j] * fit.beta[j];
        } else {
          for (std::size_t j = 0; j < p; ++j) f += row[picked[j]] * fit.beta[j];
        }
        fit.fitted[i] = f;
        const double e = scaled(y[i] - f);
        const double yi = scaled(y[i]);
        const double wi = w ? (*w)[i] * w_inverse : 1.0;
        rss_sum += wi * e * e;
        wyy_sum += wi * yi * yi;
      }
      rss_scaled = rss_sum;
      wyy_scaled = wyy_sum;
    };
    if (std::abs(k) <= 1022) {
      rows([factor = std::ldexp(1.0, -k)](double v) { return v * factor; });
    } else {
      rows([k](double v) { return std::ldexp(v, -k); });
    }
    exact = std::isfinite(wyy_scaled) && rss_scaled <= kExactFitShare * wyy_scaled;
    rss = std::ldexp(rss_scaled, 2 * k);
    if (!std::isnan(pay.rss)) {
      // Weights far apart: the heavier rows' residuals here are their rounding, at the size of
      // the lighter rows' whole share; the solve measured the sum without them.
      rss = pay.rss;
      exact = rss == 0.0;
      unsettled = pay.unsettled_rss > ols::kUnsettledShare * rss;
      if (unsettled) record.converged = false;
    }
    if (exact) {
      rss = 0.0;
      sigma2 = 0.0;
      std::copy_n(y.begin(), n, fit.fitted.begin());
      // A coefficient whose column adds less than the rounding of the response to the fit is
      // that rounding, not an effect: with no residual variance left, its test would otherwise
      // read as certainly nonzero. It is 0, as the exact fit needs it.
      const double floor = std::sqrt(kExactFitShare * wyy_scaled);
      for (std::size_t j = 0; j < p; ++j) {
        double contribution = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double c = std::ldexp(x(i, j) * fit.beta[j], -k);
          contribution += (w ? (*w)[i] * w_inverse : 1.0) * c * c;
        }
        if (std::sqrt(contribution) <= floor) fit.beta[j] = 0.0;
      }
      // An exact fit reproduces every row to the rounding of that row's own terms. A response
      // one of whose values lies past 2^52 of the others (1e308 beside values near 1) passes the
      // share test whatever the fit does with the others: their whole values are below the
      // rounding of the largest one's sums, the solve cannot weigh them, and their residuals
      // stay as large as they are.
      for (std::size_t i = 0; i < n && !unresolved; ++i) {
        if (w && !((*w)[i] > 0.0)) continue;
        double f = o ? (*o)[i] : 0.0;
        double size = std::fabs(f);
        const double* row = row_of(i);
        for (std::size_t j = 0; j < p; ++j) {
          const double term = (picked == nullptr ? row[j] : row[picked[j]]) * fit.beta[j];
          f += term;
          size += std::fabs(term);
        }
        unresolved = !(std::fabs(y[i] - f) <= kRowRounding * size);
      }
      if (unresolved) record.converged = false;
    } else {
      // A residual variance outside the normal doubles (a response near 1e-160 or 1e160 in
      // size) cannot be reported: the fit found no usable optimum.
      unrepresentable = !std::isnormal(rss) || (n > p && !std::isnormal(sigma2));
    }
  }

  fit.se.assign(p, kNaN);
  std::optional<note::FailureCause> beyond_doubles;
  const std::vector<std::uint32_t>& targets = options.targets;
  // A column far from unit scale: the covariance at the coefficients' units, from which the
  // standard errors and the caller-scale covariance are read.
  std::vector<std::vector<double>> at_units;
  if (pay.solved && scaling.has_units()) {
    at_units = common::unit_vcov_from_chol(pay.chol, p, common::all_columns(p), scaling, sigma2);
  }
  for (std::size_t t = 0; t < targets.size() && t < pay.coef_var.size(); ++t) {
    // An exact fit has no residual variance, whatever the solve's rounding (which overflows
    // for a response near 1e200) made of it.
    if (targets[t] >= p) continue;
    const double v = at_units.empty() ? pay.coef_var[t] : at_units[targets[t]][targets[t]];
    if (exact || (std::isfinite(v) && v > 0.0)) {
      const double se = at_units.empty()
                            ? std::sqrt(v)
                            : std::ldexp(std::sqrt(v), -std::ilogb(scaling.unit(targets[t])));
      if (exact || std::isnormal(se)) {
        fit.se[targets[t]] = exact ? 0.0 : se;
      } else if (!beyond_doubles) {
        // The standard error itself (not only its square) lies beyond the doubles.
        beyond_doubles = note::FailureCause{
            message::format("standard error is {}, outside the range of doubles", se),
            {targets[t]}};
      }
    } else if (pay.solved && !std::isnan(v) && !beyond_doubles) {
      // The variance of a coefficient of a column near 1e-300 (or 1e300) in size is beyond
      // (or below) the doubles: 0 or inf here, which no fit with a residual spread has.
      beyond_doubles = note::FailureCause{
          message::format("coefficient variance is {}, outside the range of doubles", v),
          {targets[t]}};
    }
  }

  // The covariance of every column serves the residual record too; the reported one keeps the
  // targets' rows and columns.
  std::vector<std::vector<double>> all_vcov;
  if (pay.solved) {
    if (at_units.empty()) {
      all_vcov = common::vcov_from_chol(pay.chol, p, common::all_columns(p), scaling, sigma2);
      fit.vcov = common::listed_vcov(all_vcov, targets);
    } else {
      // The residual record keeps the covariance at the units, as the tests read it.
      fit.vcov = common::listed_vcov(common::vcov_from_units(at_units, scaling), targets);
      fit.coef_unit.resize(p);
      for (std::size_t j = 0; j < p; ++j) fit.coef_unit[j] = scaling.unit(j);
      fit.unit_vcov = common::listed_vcov(at_units, targets);
      all_vcov = std::move(at_units);
    }
    // Only where every column keeps 0.1% of its squared norm beside the others (the basis test's
    // bar): there the factor of the normal equations holds the rows' sums of squares to some
    // 1e-12; nearer to aliasing the per-term rows fold the weighted rows themselves.
    if (w && std::isnan(pay.rss) && pay.min_pivot >= kFactorRowsPivot) {
      // The factor is of X'(W / s)X (s the payload's weight_scale, a power of four): times
      // sqrt(s), a power of two, it is that of X'WX, at the weights the dispersion is at.
      fit.weighted_r = caller_factor(pay.chol, p, scaling) * std::sqrt(pay.weight_scale);
    }
    double log_w = 0.0;
    if (w) {
      for (double wi : *w) log_w += std::log(wi);
    }
    // rss, sigma2 and the factor are at the prior weights over weight_scale (s): the caller's
    // residual sum of squares is s rss, and the factor's log-determinant is p ln s short.
    const double log_s = std::log(pay.weight_scale);
    const double nd = static_cast<double>(n);
    if (!fit.reml) {
      fit.loglik = 0.5 * (log_w - nd * (kOnePlusLog2Pi - std::log(nd) + std::log(rss) + log_s));
    } else if (rss == 0.0) {
      fit.loglik = std::numeric_limits<double>::infinity();
    } else {
      const double m = static_cast<double>(n) - static_cast<double>(p);
      if (pay.chol.rows < p || pay.chol.cols < p) throw Fault("into_fit: factor smaller than p x p");
      double d = 0.0;
      for (std::size_t j = 0; j < p; ++j) d += std::log(pay.chol(j, j));
      d *= 2.0;
      double k = 0.0;
      if (!scaling.identity) {
        for (double s : scaling.scale) k += std::log(s);
        k *= 2.0;
      }
      const double value =
          m * (std::log(rss / m) + log_s) + d + static_cast<double>(p) * log_s + k - log_w;
      fit.loglik = (n == p || !std::isfinite(value)) ? kNaN : -0.5 * (m * kOnePlusLog2Pi + value);
    }
    if (unrepresentable) fit.loglik = kNaN;
    fit.df = p + 1;
  } else {
    fit.vcov = common::nan_vcov(p);
    fit.loglik = kNaN;
    fit.df = 0;
  }
  auto [coef_df, state] =
      common::residual_df(pay.chol, n, p, scaling, targets, pay.solved, sigma2, &all_vcov);
  fit.coef_df = std::move(coef_df);
  fit.satterthwaite = std::move(state);
  fit.diagnostics = common::materialize_diagnostics(record, p, {});
  if (beyond_doubles) fit.diagnostics.notes.emplace_back(std::move(*beyond_doubles));
  if (!pay.solved && p > 0 && n <= p) {
    // As many estimable coefficients as rows: the fit passes through every row and leaves no
    // residual degree of freedom to estimate the residual variance from.
    fit.diagnostics.notes.emplace_back(common::no_residual_df_cause(n, p));
  }
  fit.dispersion = sigma2 * pay.weight_scale;
  if (unresolved) {
    double y_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) y_max = std::max(y_max, std::fabs(y[i]));
    char size[32];
    std::snprintf(size, sizeof size, "%.3g", y_max);
    std::fill(fit.beta.begin(), fit.beta.end(), kNaN);
    fit.se.assign(p, kNaN);
    fit.vcov = common::nan_vcov(p);
    fit.fitted.clear();
    fit.loglik = kNaN;
    fit.dispersion = kNaN;
    fit.df = 0;
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        message::format("the response spans more than the doubles resolve: |y| reaches {}, and "
                        "rows whose values lie below 2^-52 of it are below the rounding of the "
                        "fit's sums, so their residuals cannot be weighed beside it",
                        std::string(size)),
        {}});
  }
  if (unsettled && !unresolved) {
    fit.se.assign(p, kNaN);
    fit.vcov = common::nan_vcov(p);
    fit.unit_vcov.clear();
    fit.coef_unit.clear();
    fit.weighted_r = Eigen::MatrixXd();
    fit.loglik = kNaN;
    fit.dispersion = kNaN;
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        message::format("the residual sum of squares is not settled: rows weighted up to {} times "
                        "the lightest repeat the fit of the heavier rows before them to the "
                        "rounding of their responses, which at that weight makes up {}% of the sum; "
                        "the doubles cannot tell whether those rows' residuals are that rounding "
                        "or 0",
                        std::string(short_number(weight_scale::spread(
                            std::span<const double>(w->data(), n)))),
                        std::string(short_number(100.0 * pay.unsettled_rss / pay.rss))),
        {}});
  }
  fit.n_eval = 0;
  fit.deviance = kNaN;
  if (pay.solved && !unresolved) {
    fit.summed_deviance = rss;
    fit.summed_scale = pay.weight_scale;
  }
  fit.nobs = n;
  fit.objective = kObjectiveLeastSquares;
  fit.objective_nodes = 0;
  return fit;
}

}  // namespace

PrebuiltPayload prebuilt_kind(Fit fit) {
  PrebuiltPayload out;
  out.fit = std::move(fit);
  return out;
}

FitView fit_on_hinted(FitWorkspace& ws, std::span<const double> x, std::span<const double> y,
                      std::size_t n, const ids::GroupIds& group_ids,
                      const std::optional<start::StartValues>& start, const FitOptions& options) {
  return fit_on_hinted(ws, standardize::DesignColumns{x, ws.p, {}}, y, n, group_ids, start,
                       options);
}

FitView fit_on_hinted(FitWorkspace& ws, const standardize::DesignColumns& x,
                      std::span<const double> y, std::size_t n, const ids::GroupIds& group_ids,
                      const std::optional<start::StartValues>& start, const FitOptions& options) {
  // 1. The request against the frozen settings.
  if (n > ws.n_max) {
    throw Fault(message::format("fit_on: shape mismatch — n={} exceeds build n_max={}", n,
                                ws.n_max));
  }
  if (x.width() != ws.p || x.x.size() != n * x.stride) {
    throw Fault(common::assert_eq_text(
        message::format("fit_on: shape mismatch — x.len()={} vs n*p={}", x.x.size(),
                        n * x.stride),
        std::to_string(x.x.size()), std::to_string(n * x.stride)));
  }
  frozen(options.nagq == ws.nagq, "fit_on: nagq is frozen at build", std::to_string(options.nagq),
         std::to_string(ws.nagq));
  const Criterion criterion = criterion_of(options, ws.spec);
  frozen(criterion == ws.criterion, "fit_on: reml is frozen at build", criterion_text(criterion),
         criterion_text(ws.criterion));
  frozen(options.targets.size() == ws.target_count, "fit_on: target count is frozen at build",
         std::to_string(options.targets.size()), std::to_string(ws.target_count));
  ws.targets = options.targets;
  frozen(options.weights.has_value() == ws.has_weights,
         "fit_on: weights presence is frozen at build", bool_text(options.weights.has_value()),
         bool_text(ws.has_weights));
  frozen(options.offset.has_value() == ws.has_offset, "fit_on: offset presence is frozen at build",
         bool_text(options.offset.has_value()), bool_text(ws.has_offset));
  frozen(options.parallel_inner == ws.parallel_inner,
         "fit_on: parallel_inner is frozen at build", bool_text(options.parallel_inner),
         bool_text(ws.parallel_inner));

  // 2. Group codes against the layout.
  if (ws.spec.re) {
    const spec::ReStructure& re = *ws.spec.re;
    common::assert_group_ids(re.extra_groupings.size(), group_ids, n);
    const std::size_t primary = level_count(group_ids.primary, n, 1);
    if (primary != ws.primary_levels) {
      throw Fault(common::assert_eq_text(
          message::format("fit_on: shape mismatch — primary level count {} != build {}", primary,
                          ws.primary_levels),
          std::to_string(primary), std::to_string(ws.primary_levels)));
    }
    for (std::size_t i = 0; i < re.extra_groupings.size(); ++i) {
      const std::size_t need = level_count(group_ids.extra[i], n, 0);
      if (need > ws.level_capacity.at(i)) {
        throw Fault(message::format(
            "fit_on: shape mismatch — extra grouping {} needs {} levels, build capacity {}", i,
            need, ws.level_capacity[i]));
      }
    }
  }

  // 3. Standardized working design.
  const std::vector<double>* weights = options.weights ? &*options.weights : nullptr;
  const std::vector<double>* offset = options.offset ? &*options.offset : nullptr;
  // A linear mixed model whose weights lie far apart is standardized on the rows alone: centres
  // and scales weighted by a few heavy rows sit at those rows, and a random slope's column then
  // puts the other rows at 1e5 and more, where its covariance parameters leave their search
  // range (a slope with one row weighted 1e11 settled at a correlation of 1).
  const bool rows_alone = weights != nullptr && std::holds_alternative<LmmKind>(ws.kind) &&
                          weight_scale::spread(std::span<const double>(weights->data(), n)) >
                              lmm::kernel::kRowRouteSpread;
  standardize::standardize(ws.scaling, x, n, rows_alone ? nullptr : weights, ws.design);

  // 4-5. The random-effect layout and the warm start as the engines see it.
  const lmm::LmmGroupings* layout = nullptr;
  if (auto* l = std::get_if<LmmKind>(&ws.kind)) layout = &l->lmm.groupings();
  if (auto* g = std::get_if<GlmmKind>(&ws.kind); g != nullptr && g->glmm) {
    layout = &g->glmm->groupings;
  }
  if (auto* g = std::get_if<NegativeBinomialKind>(&ws.kind); g != nullptr && g->glmm) {
    layout = &g->glmm->groupings;
  }
  const std::size_t n_theta = common::theta_width(ws.spec.re ? &*ws.spec.re : nullptr);
  const start::StartValues* handed = nullptr;
  if (start) {
    const bool as_given =
        (layout == nullptr || ws.scaling.identity) &&
        (start->beta.empty() || start->beta.size() == ws.p) &&
        (start->theta.empty() || (start->theta.size() == n_theta && !ws.promoted));
    if (as_given) {
      handed = &*start;
    } else {
      ws.start.beta.clear();
      if (start->beta.size() == ws.p) ws.start.beta.assign(start->beta.begin(), start->beta.end());
      ws.start.theta.clear();
      if (start->theta.size() == n_theta) {
        ws.start.theta.assign(start->theta.begin(), start->theta.end());
      }
      if (!ws.start.theta.empty() && ws.promoted) {
        std::swap(ws.start.theta.at(0), ws.start.theta.at(*ws.promoted + 1));
      }
      ws.start.dispersion = start->dispersion;
      if (layout != nullptr && !ws.scaling.identity) {
        common::start_to_design(ws.start, ws.scaling, *layout, ws.theta_scratch);
      }
      handed = &ws.start;
    }
  }

  // 6. Engines.
  FitView view;
  view.promoted = ws.promoted;
  view.scaling = &ws.scaling;
  if (auto* o = std::get_if<OlsKind>(&ws.kind)) {
    ols::OlsPayload pay = ols::fit_ols(o->scratch, ws.design, y, n, ws.p, weights, offset,
                                       ws.targets, ws.scaling);
    // 7. Caller-scale coefficients.
    std::copy(pay.beta_std.begin(), pay.beta_std.end(), ws.beta_caller.begin());
    std::span<double> beta(ws.beta_caller.data(), ws.p);
    ws.scaling.beta_to_caller(beta);
    view.beta = beta;
    view.kind = pay;
    return view;
  }
  if (auto* l = std::get_if<LmmKind>(&ws.kind)) {
    if (ws.criterion == Criterion::None) throw Fault("an LMM workspace has a criterion");
    const linalg::MatView design = linalg::MatView::col_major(
        ws.design.data(), n, ws.p, static_cast<std::size_t>(ws.design.rows()));
    std::span<const double> start_theta;
    if (handed != nullptr) start_theta = handed->theta;
    view.kind = lmm_road::run(l->lmm, l->working_y, design, y, n, ws.p, group_ids, options,
                              ws.targets, start_theta, ws.scaling);
    return view;
  }
  const linalg::MatView design = linalg::MatView::col_major(
      ws.design.data(), n, ws.p, static_cast<std::size_t>(ws.design.rows()));
  if (auto* g = std::get_if<GlmKind>(&ws.kind)) {
    glm_road::GlmPayload pay =
        glm_road::run(g->scratch, ws.spec.family, design, y, n, options, ws.targets, ws.scaling);
    // 7. Caller-scale coefficients.
    std::copy(pay.outcome.beta.begin(), pay.outcome.beta.end(), ws.beta_caller.begin());
    std::span<double> beta(ws.beta_caller.data(), ws.p);
    ws.scaling.beta_to_caller(beta);
    view.beta = beta;
    view.kind = pay;
    return view;
  }
  if (std::holds_alternative<NegativeBinomialKind>(ws.kind) && !ws.spec.re) {
    std::optional<double> start_theta;
    if (handed != nullptr) start_theta = handed->dispersion;
    view.kind = prebuilt_kind(
        glm_road::run_negative_binomial(design, y, n, ws.p, start_theta, options, ws.scaling));
    return view;
  }
  if (auto* k = std::get_if<GlmmKind>(&ws.kind)) {
    const std::size_t p = ws.p;
    if (!k->glmm || p == 0 || n <= p) {
      view.kind = prebuilt_kind(glmm_road::degenerate_glmm_fit(n, p, n_theta, ws.nagq));
      return view;
    }
    glmm::workspace::GlmmWorkspace& g = *k->glmm;
    glmm_road::prep_glmm_design(g, n, options, group_ids.primary, group_ids.extra);
    view.kind = glmm_road::run_glmm_on(g, design, y, n, p, kNaN, group_ids.primary, handed,
                                       options, ws.scaling);
    return view;
  }
  // Negative-binomial GLMM: the starting shape from the caller's start, else from the
  // negative-binomial GLM when that converged on a shape of at least 0.01, else 1.
  auto& nb = std::get<NegativeBinomialKind>(ws.kind);
  const std::size_t p = ws.p;
  if (!nb.glmm || p == 0 || n <= p) {
    std::uint8_t nodes = ws.nagq;
    view.kind = prebuilt_kind(glmm_road::degenerate_glmm_fit(n, p, n_theta, nodes));
    return view;
  }
  glmm::workspace::GlmmWorkspace& g = *nb.glmm;
  glmm_road::prep_glmm_design(g, n, options, group_ids.primary, group_ids.extra);
  double shape = 1.0;
  if (handed != nullptr && handed->dispersion) {
    shape = *handed->dispersion;
  } else {
    auto [glm_fit, estimate] = glm::fit_glm_nb(design, y, n, p, std::nullopt, options, ws.scaling);
    if (estimate >= 0.01 && glm_fit.diagnostics.converged) shape = estimate;
  }
  glmm_road::GlmmView glmm_view =
      glmm_road::run_glmm_on(g, design, y, n, p, shape, group_ids.primary, handed, options, ws.scaling);
  view.kind = prebuilt_kind(glmm_road::glmm_view_to_fit(
      glmm_view, y, n, p, static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial), options));
  return view;
}

Fit FitView::into_fit(std::span<const double> x, std::span<const double> y,
                      const ids::GroupIds& group_ids, std::size_t n, std::size_t p,
                      std::uint8_t family_tag, const FitOptions& options) && {
  return std::move(*this).into_fit(standardize::DesignColumns{x, p, {}}, y, group_ids, n,
                                   family_tag, options);
}

Fit FitView::into_fit(const standardize::DesignColumns& x, std::span<const double> y,
                      const ids::GroupIds& group_ids, std::size_t n, std::uint8_t family_tag,
                      const FitOptions& options) && {
  const std::size_t p = x.width();
  Fit fit;
  if (auto* g = std::get_if<glm_road::GlmPayload>(&kind)) {
    fit = glm_road::assemble(*g, beta, y, n, p, family_tag, options, *scaling);
  } else if (auto* pre = std::get_if<PrebuiltPayload>(&kind)) {
    fit = std::move(pre->fit);
  } else if (auto* glmm_view = std::get_if<glmm_road::GlmmView>(&kind)) {
    fit = glmm_road::glmm_view_to_fit(*glmm_view, y, n, p, family_tag, options);
  } else if (auto* lmm_pay = std::get_if<lmm_road::LmmPayload>(&kind)) {
    fit = lmm_road::assemble(*lmm_pay, x, y, group_ids, n, p, options);
  } else {
    fit = assemble_ols(*this, std::get<ols::OlsPayload>(kind), x, y, n, p, options);
  }
  common::unpermute_fit(promoted, fit);
  return fit;
}

void attach_satterthwaite(FitWorkspace& ws, Fit& fit, const FitOptions& options) {
  // Only a linear mixed model carries a Satterthwaite pass; the others keep what they have.
  auto* kind = std::get_if<LmmKind>(&ws.kind);
  if (kind == nullptr) return;
  if (!options.satterthwaite) {
    fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::switched_off();
    return;
  }
  if (!std::isfinite(fit.deviance)) {
    record_failed_pass(fit);
    return;
  }
  lmm::LmmWorkspace& lmm = kind->lmm;
  // At every variance 0 no covariance parameter is active: every df is the residual df, and the
  // record is the residual one over the covariance formed from the rows (the kernel's factor
  // there is not the fit's).
  if (lmm.least_squares_point) {
    const std::size_t p = fit.beta.size();
    const double n = static_cast<double>(fit.nobs);
    const double m = fit.reml ? std::max(n - static_cast<double>(p), 0.0) : n;
    Eigen::MatrixXd cov(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j < p; ++j) {
        cov(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = fit.vcov.at(i).at(j);
      }
    }
    for (std::uint32_t t : options.targets) {
      if (t >= fit.coef_df.size()) throw Fault("attach_satterthwaite: target beyond the coefficients");
      fit.coef_df[t] = m;
    }
    fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::residual(std::move(cov), m);
    return;
  }
  // The deviance's rounding leaves the second differences unresolved: the fit stands, its df
  // are NaN, and the note gives the share of them that rounding leaves.
  if (lmm.stencil_unresolved > 0.0) {
    for (std::uint32_t t : options.targets) {
      if (t >= fit.coef_df.size()) throw Fault("attach_satterthwaite: target beyond the coefficients");
      fit.coef_df[t] = std::numeric_limits<double>::quiet_NaN();
    }
    fit.diagnostics.notes.emplace_back(note::SatterthwaiteCurvature{
        0, 0, fit.diagnostics.converged, false, false, lmm.stencil_unresolved});
    fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::failed_record();
    return;
  }
  const lmm::satterthwaite::PassInputs inputs{
      .theta = lmm.theta,
      .beta_kernel = lmm.recovery.beta_kernel,
      .scaling = &ws.scaling,
      .step_scale = lmm.stencil_step_scale,
  };
  lmm::satterthwaite::SatterthwaiteState state =
      lmm::satterthwaite::stencil_pass(lmm.kernel, lmm.groupings(), inputs);
  // The pass ran on the kernel's response: only its basis (the caller's coefficients in units
  // where the covariance is the identity) carries the response's scale.
  state.basis *= lmm.response_scale;

  for (std::uint32_t t : options.targets) {
    if (t >= fit.coef_df.size()) throw Fault("attach_satterthwaite: target beyond the coefficients");
    fit.coef_df[t] = lmm::satterthwaite::coefficient_df(state, t);
  }
  const bool failed = state.status == lmm::satterthwaite::kStatusFailed;
  if (state.dropped != 0 || state.negative != 0 || !fit.diagnostics.converged || failed ||
      state.singular) {
    fit.diagnostics.notes.emplace_back(note::SatterthwaiteCurvature{
        static_cast<std::uint32_t>(state.dropped), static_cast<std::uint32_t>(state.negative),
        fit.diagnostics.converged, failed, state.singular});
  }
  fit.satterthwaite = std::move(state);
}

// A fit without a finite deviance has no curvature to form: the record fails, and the note
// that says why is the fit's own (its non-finite result), not one on the curvature.
void record_failed_pass(Fit& fit) {
  fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::failed_record();
}

}  // namespace veltra::fit::core
