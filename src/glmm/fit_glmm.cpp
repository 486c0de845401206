#include "glmm/fit_glmm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fault.h"
#include "family/likelihood.h"
#include "fit/glm.h"
#include "glmm/finishing.h"
#include "glmm/laplace_deviance.h"
#include "glmm/se_central_difference.h"
#include "linalg/cholesky.h"
#include "lmm/estimates.h"
#include "ols/stats.h"

namespace veltra::glmm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// Value the optimizer sees for a failed evaluation.
constexpr double kFailedValue = 1e30;
// Half-width of the coordinate probes around a pinned point.
constexpr double kProbe = 0.001;
// ln(1e6) - 1e-6: a Gamma log dispersion this far out sits on its bound.
constexpr double kGammaLogDispFail = 13.815509557964274;
// A conditioning of X'WX below this makes the Hessian use the search coordinates.
constexpr double kHessianPivot = 0.001;

enum class Outcome : std::uint8_t { Failed = 0, Accepted = 1, Unsettled = 2 };

double moderate(double v) { return std::isnan(v) ? kFailedValue : std::clamp(v, -kMax, kFailedValue); }

using optim::bobyqa::Status;

class Driver {
 public:
  Driver(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x,
         std::span<const double> y, std::span<const std::uint32_t> cluster,
         std::span<const std::uint32_t> reported, std::size_t n, std::uint8_t rx_se,
         const standardize::ColumnScaling& scaling)
      : out_(out), ws_(ws), x_(x), y_(y), cluster_(cluster), reported_(reported), n_(n),
        rx_se_(rx_se), scaling_(scaling) {
    r_ = ws.n_theta;
    p_ = ws.n_beta;
    const auto tag = static_cast<spec::FamilyTag>(ws.family);
    gamma_ = tag == spec::FamilyTag::Gamma;
    nb_ = tag == spec::FamilyTag::NegativeBinomial;
    d_ = gamma_ || nb_ ? 1 : 0;
    n_all_ = r_ + p_ + d_;
    estimated_dispersion_ = d_ == 1 && !(gamma_ && ws.held_dispersion);
  }

  void run(std::optional<std::span<const double>> theta_start, std::span<const double> beta_start);

 private:
  // --- evaluation -------------------------------------------------------------------------
  // (family parameter, dispersion) for log dispersion d (ignored without a coordinate).
  std::pair<double, double> dispersion_args(double d) const {
    if (gamma_) return {ws_.dispersion, ws_.held_dispersion ? *ws_.held_dispersion : std::exp(d)};
    if (nb_) return {std::exp(d), 1.0};
    return {ws_.dispersion, 1.0};
  }
  double dispersion_term(double d) const {
    if (gamma_) {
      std::optional<std::span<const double>> w;
      if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
      return family::gamma_dispersion_term(w, n_, d, sum_log_y_);
    }
    if (nb_) return -2.0 * fit::glm::nb_saturated_loglik_grouped(count_groups_, std::exp(d));
    return 0.0;
  }
  // The Laplace deviance at params (theta, fixed effects in design coordinates), its inner solve
  // started from the saved mode.
  double deviance_at(std::span<const double> params, double family_param, double dispersion,
                     std::uint32_t& unconverged) {
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
    const deviance::DevianceBuffers buffers{linalg::mut_view_of(ws_.schur_rows),
                                            &ws_.exact_profile};
    return deviance::laplace_deviance(data_, ws_.nagq, params, ws_.beta, ws_.pirls, family_param,
                                      dispersion, ws_.pirls_tol.value_or(0.0), buffers,
                                      ws_.weights_work, 0, ws_.pirls_tol.has_value(),
                                      unconverged);
  }
  // A point with its fixed effects in search coordinates, mapped into the scale's buffer.
  std::span<const double> design_point(std::span<const double> y) {
    std::vector<double>& buf = ws_.beta_scale.eval_buf;
    if (buf.size() != n_all_) throw Fault("fit_glmm: evaluation buffer of the wrong length");
    std::copy(y.begin(), y.end(), buf.begin());
    ws_.beta_scale.from_search(std::span<double>(buf).subspan(r_, p_));
    return buf;
  }
  void to_design(std::span<double> x) { ws_.beta_scale.from_search(x.subspan(r_, p_)); }
  void to_search(std::span<double> x) { ws_.beta_scale.to_search(x.subspan(r_, p_)); }

  // --- sections ---------------------------------------------------------------------------
  void set_up(std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start);
  void joint_stage();
  void finish();
  void boundary_refit(double start_deviance);
  void assemble(double final_deviance, double dispersion_term, const Pinned& pinned);

  GlmmFit& out_;
  workspace::GlmmWorkspace& ws_;
  linalg::MatView x_;
  std::span<const double> y_;
  std::span<const std::uint32_t> cluster_;
  std::span<const std::uint32_t> reported_;
  std::size_t n_;
  std::uint8_t rx_se_;
  const standardize::ColumnScaling& scaling_;
  deviance::DevianceData data_;
  std::size_t r_ = 0, p_ = 0, d_ = 0, n_all_ = 0;
  bool gamma_ = false, nb_ = false, estimated_dispersion_ = false;
  double sum_log_y_ = 0.0;
  std::vector<std::pair<double, double>> count_groups_;
  std::vector<double> failed_;
  std::uint64_t evaluations_ = 0;
  double best_ = kInf;
  bool limit_stop_ = false;
  Outcome outcome_ = Outcome::Unsettled;
};

void Driver::set_up(std::optional<std::span<const double>> theta_start,
                    std::span<const double> beta_start) {
  const lmm::LmmGroupings& g = ws_.groupings;
  if (ws_.layout != workspace::kLayoutPacked && g.extra_slopes_any) {
    throw Fault("GLMM entry: extra_slopes_any on a blocked or structured layout");
  }
  if (ws_.params.size() < n_all_ || ws_.lower.size() < n_all_ || ws_.upper.size() < n_all_) {
    throw Fault("fit_glmm: parameter vector shorter than its count");
  }
  std::span<double> x(ws_.params.data(), n_all_);
  // Default covariance start: identity factors.
  std::vector<double> default_theta(r_, 0.0);
  for (std::size_t k : g.theta_diag) default_theta.at(k) = 1.0;
  bool warm = false;
  if (theta_start) {
    const std::size_t m = std::min(theta_start->size(), r_);
    std::copy_n(theta_start->begin(), m, x.begin());
    for (std::size_t k : g.theta_diag) {
      if (!(x[k] >= 0.01)) x[k] = 0.01;
    }
    for (std::size_t k = 0; k < r_ && !warm; ++k) {
      warm = std::bit_cast<std::uint64_t>(x[k]) != std::bit_cast<std::uint64_t>(default_theta[k]);
    }
  } else {
    std::copy(default_theta.begin(), default_theta.end(), x.begin());
  }
  std::copy_n(beta_start.begin(), std::min(beta_start.size(), p_), x.begin() + static_cast<std::ptrdiff_t>(r_));

  data_ = deviance::deviance_data(ws_, x_, y_.first(n_), cluster_.first(n_));
  const std::size_t k = r_ + p_;
  std::optional<std::span<const double>> weights;
  if (ws_.has_prior_weights) weights = std::span<const double>(ws_.prior_weights).first(n_);
  if (nb_) {
    x[k] = std::clamp(std::log(ws_.nb_shape), ws_.lower[k], ws_.upper[k]);
    count_groups_ = nb_count_groups(y_, weights, n_);
  } else if (gamma_) {
    const double moment = gamma_moment_log_dispersion(
        x_, x.subspan(r_, p_), y_, ws_.prior_weights, data_.offset, ws_.link, n_, ws_.lower[k],
        ws_.upper[k]);
    double phi0 = std::exp(moment);
    if (ws_.held_dispersion) {
      phi0 = *ws_.held_dispersion;
    } else if (ws_.start_dispersion) {
      phi0 = *ws_.start_dispersion;
    }
    x[k] = std::clamp(std::log(phi0), ws_.lower[k], ws_.upper[k]);
    for (std::size_t i = 0; i < n_; ++i) sum_log_y_ += std::log(y_[i]);
  }

  std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
  ws_.unconverged_solves = 0;
  ws_.fallback_flags[0] = ws_.fallback_flags[1] = 0;
  ws_.status_bytes[0] = ws_.status_bytes[1] = ws_.status_bytes[2] = 0;
  ws_.last_stage = workspace::LastStage{};
  failed_.clear();
  workspace::fill_z_f64(g, x_, ws_.z_slopes, n_);

  // Warm covariance start against the default one: the lower start value wins, a tie goes to
  // the default. Neither evaluation counts in the fit's total.
  if (warm) {
    ws_.saved_params.assign(x.begin(), x.end());
    const auto start_value = [&](std::span<const double> point) {
      std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
      const auto [fp, disp] = dispersion_args(d_ ? point[k] : 0.0);
      std::uint32_t unconverged = 0;
      double v = deviance_at(point, fp, disp, unconverged);
      if (estimated_dispersion_) v += dispersion_term(point[k]);
      return v;
    };
    const double warm_value = start_value(ws_.saved_params);
    std::copy(default_theta.begin(), default_theta.end(), ws_.saved_params.begin());
    const double default_value = start_value(ws_.saved_params);
    if (!(std::isfinite(warm_value) && warm_value < default_value)) {
      std::copy(default_theta.begin(), default_theta.end(), x.begin());
    }
    std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
  }
  ws_.saved_params.assign(x.begin(), x.end());
}

void Driver::joint_stage() {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  best_ = kInf;
  std::uint64_t finite_count = 0;
  failed_.clear();
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);

  auto objective = [&](std::span<const double> y, double /*rho*/) {
    const double d = d_ ? y[r_ + p_] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    double value = deviance_at(design_point(y), fp, disp, ws_.unconverged_solves);
    if (estimated_dispersion_) value += dispersion_term(d);
    if (std::isfinite(value)) {
      ++finite_count;
    } else {
      failed_.insert(failed_.end(), y.begin(), y.end());
    }
    if (value < best_) {
      best_ = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    }
    return moderate(value);
  };
  const optim::bobyqa::Result res = ws_.joint_solver.minimize(objective, x, lower, upper);
  evaluations_ += res.evaluations;
  const bool converged = res.status == Status::Converged;
  limit_stop_ = res.status == Status::BudgetExhausted;

  // A free log dispersion may belong on its bound (Gamma: lower, negative binomial: upper).
  if (converged && estimated_dispersion_) {
    const std::size_t k = r_ + p_;
    const double kept = x[k];
    x[k] = gamma_ ? lower[k] : upper[k];
    const auto [fp, disp] = dispersion_args(x[k]);
    std::uint32_t unconverged = 0;
    const double value = deviance_at(design_point(x), fp, disp, unconverged) + dispersion_term(x[k]);
    if (value < best_) {
      best_ = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    } else {
      x[k] = kept;
    }
  }

  if (!converged && !limit_stop_) {
    outcome_ = Outcome::Failed;
  } else if (finite_count < 2 || !std::isfinite(best_)) {
    outcome_ = Outcome::Failed;
  } else if (limit_stop_) {
    outcome_ = Outcome::Accepted;
  } else {
    outcome_ = any_within(failed_, x) ? Outcome::Failed : Outcome::Accepted;
  }
  to_design(x);
}

void Driver::boundary_refit(double start_deviance) {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  const std::vector<double> saved(x.begin(), x.end());
  const lmm::LmmGroupings& g = ws_.groupings;
  // The profiled-information scale is not available yet: the refit searches in the scale of the
  // weighted design.
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);
  double best = start_deviance;
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  std::vector<double> point(n_all_);
  const auto hold_pinned = [&](std::span<double> v) {
    for (std::size_t k : g.theta_diag) {
      if (saved[k] == 0.0) v[k] = 0.0;
    }
  };
  auto objective = [&](std::span<const double> y, double /*rho*/) {
    std::copy(y.begin(), y.end(), point.begin());
    hold_pinned(point);
    const double value = deviance_at(design_point(point), fp, disp, ws_.unconverged_solves);
    if (value < best) {
      best = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    }
    return moderate(value);
  };
  const optim::bobyqa::Result res = ws_.joint_solver.minimize(objective, x, lower, upper);
  if (best < start_deviance) {
    hold_pinned(x);
    to_design(x);
  } else {
    std::copy(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(r_ + p_), x.begin());
  }
  ws_.unconverged_solves = 0;
  if (d_) x[r_ + p_] = saved[r_ + p_];
  evaluations_ += res.evaluations;
}

void Driver::finish() {
  std::span<double> x(ws_.params.data(), n_all_);
  const lmm::LmmGroupings& g = ws_.groupings;
  const bool fit_limit_stop = limit_stop_;

  // Dispersion and its term.
  double term = 0.0;
  const std::size_t k = r_ + p_;
  if (gamma_) {
    if (ws_.held_dispersion) x[k] = std::log(*ws_.held_dispersion);
    ws_.dispersion = ws_.held_dispersion ? *ws_.held_dispersion : std::exp(x[k]);
    term = dispersion_term(x[k]);
  } else if (nb_) {
    ws_.nb_shape = std::exp(x[k]);
    std::optional<std::span<const double>> w;
    if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
    term = -2.0 * family::saturated_loglik(spec::FamilyTag::NegativeBinomial, y_.first(n_), w,
                                           ws_.nb_shape);
  }
  if (outcome_ == Outcome::Failed) {
    ws_.estimates.unconverged_at_end = 0;
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    return;
  }

  // Non-negative diagonals, then the variance components on the boundary.
  std::span<double> theta = x.first(r_);
  canonicalize_signs(g, theta, ws_.mode_best);
  const std::vector<double> pre_snap(theta.begin(), theta.end());
  Pinned pinned = pin_diagonals(g, theta);
  if (lmm::canonicalize_pinned_blocks(g, theta)) pinned = zero_diagonals(g, theta);

  const CheckTolerances tol = CheckTolerances::from_best(best_);
  const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
  bool final_pass = false;
  bool refit_done = false;
  double dev = kNaN;
  std::uint32_t unconverged = 0;
  for (;;) {
    unconverged = 0;
    dev = deviance_at(x, fp, disp, unconverged);
    const double value = estimated_dispersion_ ? dev + term : dev;
    if (!pinned.any || final_pass) break;
    if (value > tol.upper) {
      std::copy(pre_snap.begin(), pre_snap.end(), theta.begin());
      pinned = Pinned{};
      continue;
    }
    bool refit = best_ - value > tol.gain;
    if (!refit) {
      // Coordinate probes: a lower neighbour, or the Newton decrease along one coordinate.
      std::vector<double> probe(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
      double gain = 0.0;
      const auto is_pinned = [&](std::size_t j) {
        return theta[j] == 0.0 &&
               std::find(g.theta_diag.begin(), g.theta_diag.end(), j) != g.theta_diag.end();
      };
      for (std::size_t j = 0; j < r_; ++j) {
        if (is_pinned(j)) continue;
        const double t = theta[j];
        const auto inside = [&](double v) { return v >= ws_.lower[j] && v <= ws_.upper[j]; };
        const auto probe_at = [&](double v) {
          probe[j] = v;
          ++evaluations_;
          return deviance_at(probe, fp, disp, ws_.unconverged_solves);
        };
        double f_plus = kNaN;
        double f_minus = kNaN;
        if (inside(t + kProbe)) f_plus = probe_at(t + kProbe);
        if (inside(t - kProbe)) f_minus = probe_at(t - kProbe);
        probe[j] = t;
        const double m = std::fmin(f_plus, f_minus);
        if (std::isfinite(m)) gain = std::max(gain, dev - m);
        if (std::isfinite(f_plus) && std::isfinite(f_minus)) {
          const double c = (f_plus + f_minus - 2.0 * dev) / (kProbe * kProbe);
          if (c > 0.0) {
            const double slope = (f_plus - f_minus) / (2.0 * kProbe);
            gain = std::max(gain, slope * slope / (2.0 * c));
          }
        }
      }
      refit = gain > tol.gain;
    }
    if (refit && !refit_done) {
      boundary_refit(dev);
      refit_done = true;
    }
    final_pass = true;
  }
  ws_.estimates.unconverged_at_end = unconverged != 0 ? 1 : 0;
  if (!std::isfinite(dev)) {
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    return;
  }
  // The final point's mode and means are what the fit reports.
  std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
  std::copy_n(ws_.pirls.mu.begin(), n_, ws_.estimates.fitted.begin());
  limit_stop_ = fit_limit_stop;
  const double objective_term = term;
  assemble(dev, objective_term, pinned);
}

void Driver::assemble(double final_deviance, double term, const Pinned& pinned) {
  std::span<double> x(ws_.params.data(), n_all_);
  GlmmEstimates& est = ws_.estimates;
  const std::size_t k = r_ + p_;
  if (gamma_ && estimated_dispersion_ && std::abs(x[k]) >= kGammaLogDispFail) {
    nan_fit(out_, est, reported_, evaluations_, ws_.fallback_flags[0], ws_.fallback_flags[1]);
    return;
  }
  const double precision_sum = 0.0;  // the blocked layout has no effects beyond the primary ones
  const auto pp = static_cast<Eigen::Index>(p_);
  std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, est.beta_estimate.begin());
  scaling_.beta_to_caller(est.beta_estimate);
  est.theta_covariance.setConstant(kNaN);
  est.pivot_ratio = kNaN;

  // T: standardized coefficients to the caller's (row i: caller coefficient i).
  Eigen::MatrixXd t_map(pp, pp);
  {
    std::vector<double> row(p_);
    for (std::size_t i = 0; i < p_; ++i) {
      scaling_.caller_row(i, row);
      for (std::size_t j = 0; j < p_; ++j) t_map(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
    }
  }
  const std::vector<double> final_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
  // The standard errors hold a Gamma dispersion phi in the prior weights, w / phi, with phi 1.
  deviance::DevianceData se_data = data_;
  std::vector<double> gamma_weights;
  if (gamma_ && ws_.dispersion != 1.0) {
    gamma_weights.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) gamma_weights[i] = ws_.prior_weights[i] / ws_.dispersion;
    se_data.prior_weights = gamma_weights;
  }
  const double kept_dispersion = ws_.dispersion;
  if (gamma_) ws_.dispersion = 1.0;
  bool have_se = false;
  Eigen::MatrixXd factor_cols;  // columns f_i with V[i][j] = f_i . f_j (caller's columns)
  est.coef_covariance.setConstant(kNaN);
  if (rx_se_ == 0) {
    // Conditioning of X'WX at the mode: a poor one moves the Hessian to search coordinates.
    Eigen::MatrixXd xtwx = Eigen::MatrixXd::Zero(pp, pp);
    for (std::size_t i = 0; i < n_; ++i) {
      const double w = ws_.pirls.weights[i];
      for (std::size_t a = 0; a < p_; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          xtwx(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += w * x_.at(i, a) * x_.at(i, b);
        }
      }
    }
    std::optional<linalg::SeqLlt> gram = linalg::SeqLlt::make(linalg::view_of(xtwx));
    double ratio = kNaN;
    if (gram) ratio = ols::min_pivot_ratio(linalg::view_of(gram->factor()), p_).second;
    deviance::DevianceData data = se_data;
    Eigen::MatrixXd rebuilt;
    bool rescaled = false;
    if (!gram || !(ratio >= kHessianPivot)) {
      ws_.beta_scale.set(x_, ws_.prior_weights, n_);
      if (ws_.beta_scale.enabled) {
        rebuilt.resize(static_cast<Eigen::Index>(n_), pp);
        std::vector<double> row(p_);
        for (std::size_t i = 0; i < n_; ++i) {
          for (std::size_t j = 0; j < p_; ++j) row[j] = x_.at(i, j);
          ws_.beta_scale.qr.solve_row(row);
          for (std::size_t j = 0; j < p_; ++j) {
            rebuilt(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j] / ws_.beta_scale.scale[j];
          }
        }
        data.x = linalg::view_of(rebuilt);
        ws_.beta_scale.to_search(std::span<double>(point).subspan(r_, p_));
        rescaled = true;
      }
    }
    Eigen::MatrixXd cov = Eigen::MatrixXd::Constant(pp, pp, kNaN);
    Eigen::MatrixXd root = Eigen::MatrixXd::Constant(pp, pp, kNaN);
    const bool fell_back = se::joint_hessian_cov_at(ws_, data, point, final_mode, cov, root);
    out_.hessian_se_fallback = fell_back ? 1 : 0;
    if (!fell_back) {
      std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(cov));
      root = llt ? llt->factor() : Eigen::MatrixXd::Constant(pp, pp, kNaN);
    }
    if (rescaled) {
      const auto map_cols = [&](Eigen::MatrixXd& m) {
        std::vector<double> col(p_);
        for (Eigen::Index c = 0; c < pp; ++c) {
          for (Eigen::Index a = 0; a < pp; ++a) col[static_cast<std::size_t>(a)] = m(a, c);
          ws_.beta_scale.from_search(col);
          for (Eigen::Index a = 0; a < pp; ++a) m(a, c) = col[static_cast<std::size_t>(a)];
        }
      };
      map_cols(cov);
      cov.transposeInPlace();
      map_cols(cov);
      map_cols(root);
    }
    est.covariance_root = root;
    if (std::isfinite(cov(0, 0))) {
      const Eigen::MatrixXd v = t_map * cov * t_map.transpose();
      factor_cols = (t_map * root).transpose();
      for (std::uint32_t i : reported_) {
        for (std::uint32_t j : reported_) est.coef_covariance(i, j) = v(i, j);
        est.coef_variance.at(i) = v(i, i);
      }
      have_se = true;
    }
  } else {
    std::optional<Eigen::MatrixXd> l = se::rx_schur_llt(ws_, se_data, point, final_mode);
    if (l) {
      factor_cols = Eigen::MatrixXd::Zero(pp, pp);
      for (std::uint32_t i : reported_) {
        Eigen::VectorXd v = t_map.row(i).transpose();
        l->triangularView<Eigen::Lower>().solveInPlace(v);
        factor_cols.col(i) = v;
      }
      for (std::uint32_t i : reported_) {
        for (std::uint32_t j : reported_) {
          est.coef_covariance(i, j) = factor_cols.col(i).dot(factor_cols.col(j));
        }
        est.coef_variance.at(i) = factor_cols.col(i).squaredNorm();
      }
      have_se = true;
    }
    out_.hessian_se_fallback = 0;
  }
  // The SE evaluations moved the inner solve; the reported modes are the final point's.
  std::copy(final_mode.begin(), final_mode.end(), ws_.pirls.u.begin());
  ws_.dispersion = kept_dispersion;

  double joint_wald = kNaN;
  if (have_se) {
    for (std::uint32_t i : reported_) {
      const double v = est.coef_variance.at(i);
      const double b = est.beta_estimate.at(i);
      est.coef_wald.at(i) = std::isfinite(v) && v > 0.0 ? b * b / v : kNaN;
    }
    est.wald_factor = factor_cols;
    Eigen::MatrixXd q_work(pp, static_cast<Eigen::Index>(reported_.size()));
    std::vector<double> b_work(reported_.size());
    joint_wald = lmm::joint_wald_chi_sq(factor_cols, est.beta_estimate, reported_, q_work, b_work, 1.0);
    out_.se_unavailable = 0;
  } else {
    est.coef_covariance.setConstant(kNaN);
    for (std::uint32_t i : reported_) {
      est.coef_variance.at(i) = kNaN;
      est.coef_wald.at(i) = kNaN;
    }
    out_.hessian_se_fallback = 0;
    out_.se_unavailable = 1;
  }

  out_.pinned_mask = limit_stop_ ? 0 : pinned.mask;
  out_.evaluations = evaluations_;
  out_.joint_wald = joint_wald;
  out_.objective = final_deviance + term;
  out_.boundary = limit_stop_ ? 2 : (pinned.any ? 1 : 0);
  out_.converged = limit_stop_ ? 0 : 1;
  out_.exact_profile_fallback = ws_.fallback_flags[0];
  out_.gradient_search_fallback = ws_.fallback_flags[1];
  out_.precision_limited = precision_limited(final_deviance, precision_sum) ? 1 : 0;
  out_.separated = 0;
}

void Driver::run(std::optional<std::span<const double>> theta_start,
                 std::span<const double> beta_start) {
  set_up(theta_start, beta_start);
  // The gradient search and the covariance-only stage are not built yet: every fit takes the
  // joint road from an unsettled outcome.
  joint_stage();
  finish();
  ws_.objective = out_.objective;
}

}  // namespace

void fit_glmm(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x_design,
              std::span<const double> response, std::span<const std::uint32_t> cluster_of_row,
              std::span<const std::uint32_t> reported,
              std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start, std::size_t n, std::uint8_t rx_se,
              const standardize::ColumnScaling& scaling) {
  Driver driver(out, ws, x_design, response, cluster_of_row, reported, n, rx_se, scaling);
  driver.run(theta_start, beta_start);
}

}  // namespace veltra::glmm
