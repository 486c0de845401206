// glmm::driver: the finishing of the stages' point. The exact-profile fallback record against
// the later road, the dispersion and its term, sign canonicalisation, pinning of diagonal
// entries on the boundary with coordinate probes and at most one boundary refit (the rules in
// glmm/finishing.h), and the stages once more from an interior stop whose Hessian is not
// positive definite.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "family/family.h"
#include "family/likelihood.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/fit_glmm.h"
#include "glmm/outcome.h"

namespace veltra::glmm::driver {
namespace {

// Half-width of the coordinate probes around a pinned point.
constexpr double kProbe = 0.001;
// The floor of the diagonal theta entries when the stages continue from an interior stop (the
// floor of a caller's covariance start).
constexpr double kContinueFloor = 0.01;

}  // namespace

void Driver::boundary_refit(double start_deviance) {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  const std::vector<double> saved(x.begin(), x.end());
  const lmm::LmmGroupings& g = ws_.groupings;
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  // The scale from the profiled information at the start point, else from the weighted design;
  // the profiled fixed effects themselves are not taken.
  if (!scale_from_info(profile_at(x, x.subspan(r_, p_), fp, disp))) {
    ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  }
  to_search(x);
  double best = start_deviance;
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
  const bool kept = best < start_deviance;
  if (kept) {
    hold_pinned(x);
    to_design(x);
  } else {
    std::copy(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(r_ + p_), x.begin());
  }
  ws_.last_refit = {.start = start_deviance, .best = best, .evaluations = res.evaluations,
                    .ran = true, .kept = kept};
  ws_.unconverged_solves = 0;
  if (d_) x[r_ + p_] = saved[r_ + p_];
  evaluations_ += res.evaluations;
}

// The exact-profile record stands when the later road did not end cleanly and did no better.
void Driver::take_fallback() {
  if (!fallback_) return;
  ws_.fallback_flags[0] = 1;
  evaluations_ += fallback_->evaluations;
  const bool clean = outcome_ == Outcome::Accepted && !limit_stop_;
  if (!clean && !(fallback_->best > best_)) {
    std::span<double> x(ws_.params.data(), n_all_);
    if (!std::isfinite(best_)) road_end_.assign(x.begin(), x.end());
    std::copy(fallback_->params.begin(), fallback_->params.end(), x.begin());
    ws_.mode_best = fallback_->mode;
    best_ = fallback_->best;
    outcome_ = fallback_->success ? Outcome::Accepted : Outcome::Failed;
    limit_stop_ = fallback_->limit_stop;
  }
  fallback_.reset();
}

void Driver::resolve_settled() {
  std::span<const double> x(ws_.params.data(), n_all_);
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  std::uint32_t unconverged = 0;
  ++evaluations_;
  deviance_at(x, fp, disp, unconverged);
  std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
}

void Driver::finish() {
  take_fallback();
  settle_checked();
  follow_rising_variance();
  if (out_.converged == 0 && out_.rising_grouping == 0) out_.rows_at_clamp = clamped_rows_;
}

void Driver::settle_checked() {
  const double stage_dispersion = ws_.dispersion;
  if (!settle_and_assemble(limit_stop_) || !hessian_not_pd_) return;
  // An interior point whose Hessian is not positive definite is no minimum: the search stopped
  // short (on a flat stretch, or at a saddle). The stages run once more from there; the point
  // they reach is settled and checked like the first.
  const double settled_dispersion = ws_.dispersion;
  const double settled_shape = ws_.nb_shape;
  ws_.dispersion = stage_dispersion;
  if (continue_from_stop(final_value_)) {
    if (!settle_and_assemble(limit_stop_) || !hessian_not_pd_) return;
  } else {
    // The stop's assembly stands; its inner solve is put back for the readers of the workspace.
    ws_.dispersion = settled_dispersion;
    ws_.nb_shape = settled_shape;
    resolve_settled();
  }
  // Still no positive definite Hessian: the estimates stand as the last point's, the fit is not
  // reported as an optimum, and its Hessian standard-error fallback says why.
  out_.evaluations = evaluations_;
  out_.converged = 0;
  out_.boundary = 2;
  out_.pinned_mask = 0;
}

bool Driver::continue_from_stop(double stop_value) {
  std::span<double> x(ws_.params.data(), n_all_);
  const std::vector<double> stop(x.begin(), x.end());
  const std::vector<double> stop_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  const double stop_best = best_;
  // The derivative-free stages again, started from the stop as from a caller's start that won
  // its comparison, with its diagonal entries floored at 0.01 as a caller's are. A stop with a
  // small diagonal entry sits in a curved valley of the factor (its column below the diagonal
  // runs up as the diagonal goes to 0 at a fixed covariance), where the search's model had
  // collapsed; from the floor the valley's far side is within its first steps.
  for (std::size_t k : ws_.groupings.theta_diag) x[k] = std::max(x[k], kContinueFloor);
  outcome_ = Outcome::Unsettled;
  limit_stop_ = false;
  warm_wins_ = true;
  start_record_.reset();
  const bool kept_joint_from_start = joint_from_start_;
  if (offer_look_record_ && look_mode_.size() == ws_.mode_best.size()) {
    // A restart from the look's point: the joint stage from there, its inner solves from the
    // look's modes.
    joint_from_start_ = true;
    ws_.mode_best = look_mode_;
  }
  fallback_.reset();
  ws_.saved_params.assign(x.begin(), x.end());
  run_stages();
  inward_budget_ = false;
  restart_theta_scale_.clear();
  joint_from_start_ = kept_joint_from_start;
  take_fallback();
  const bool lower = outcome_ == Outcome::Accepted &&
                     best_ < stop_value - CheckTolerances::from_best(stop_value).gain;
  if (lower) return true;
  std::copy(stop.begin(), stop.end(), x.begin());
  ws_.mode_best = stop_mode;
  std::copy(stop_mode.begin(), stop_mode.end(), ws_.pirls.u.begin());
  best_ = stop_best;
  outcome_ = Outcome::Accepted;
  limit_stop_ = false;
  return false;
}

double Driver::fixed_deviance(std::span<const double> params) const {
  const std::span<const double> beta = params.subspan(r_, p_);
  if (!std::all_of(beta.begin(), beta.end(), [](double b) { return std::isfinite(b); })) {
    return kNaN;
  }
  const spec::Family fam = data_.family_of();
  const double shape = nb_ ? std::exp(params[r_ + p_]) : ws_.dispersion;
  double sum = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    const double eta = fixed_eta(i, beta);
    const double w = ws_.has_prior_weights ? ws_.prior_weights[i] : 1.0;
    if (w == 0.0) continue;
    sum += w * family::dev_resid_at(fam, shape, y_[i], eta, family::link_inv(fam, eta));
  }
  return sum;
}

double Driver::eta_rounding(std::span<const double> params) const {
  const std::vector<double>& eta = ws_.pirls.eta;
  const std::vector<double>& mu = ws_.pirls.mu;
  if (eta.size() < n_ || mu.size() < n_) return 0.0;
  const std::span<const double> beta = params.subspan(r_, p_);
  const spec::Family fam = data_.family_of();
  const double shape = nb_ ? ws_.nb_shape : ws_.dispersion;
  double sum = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    const double w = ws_.has_prior_weights ? ws_.prior_weights[i] : 1.0;
    if (w == 0.0) continue;
    double fixed = data_.offset ? (*data_.offset)[i] : 0.0;
    double size = std::fabs(fixed);
    for (std::size_t j = 0; j < p_; ++j) {
      const double t = x_(i, j) * beta[j];
      fixed += t;
      size += std::fabs(t);
    }
    size += std::fabs(eta[i] - fixed);
    const double score = family::row_score(fam, shape, y_[i], w, eta[i], mu[i]);
    // A row whose score is not a number says nothing of the rounding.
    if (std::isfinite(score)) sum += 2.0 * std::fabs(score) * size;
  }
  return sum;
}

bool Driver::settle_and_assemble(bool fit_limit_stop) {
  std::span<double> x(ws_.params.data(), n_all_);
  const lmm::LmmGroupings& g = ws_.groupings;
  hessian_not_pd_ = false;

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
    // Whether the deviance and the penalized system at the point the search ended at are too
    // large to resolve the differences the search had to see: then that, not the model, is why
    // it failed. An inner solve that fails there (its factor beyond the precision of doubles)
    // still leaves the working weights that the precision sum reads.
    const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
    std::uint32_t unconverged = 0;
    ++evaluations_;
    const double dev = deviance_at(x, fp, disp, unconverged);
    clamped_rows_ = rows_at_clamp();
    const double s_sum = precision_sum(ws_, n_);
    bool coarse = std::isfinite(s_sum) &&
                  rounding_limited(std::isfinite(dev) ? dev : 0.0,
                                   std::isfinite(term) ? term : 0.0, s_sum);
    if (!coarse && !road_end_.empty()) {
      // The exact-profile record's point came after a road whose every objective failed: where
      // that road stood says whether the deviance was past what its rounding resolves.
      const auto [road_fp, road_disp] = dispersion_args(d_ ? road_end_[k] : 0.0);
      std::uint32_t road_unconverged = 0;
      ++evaluations_;
      const double road_dev = deviance_at(road_end_, road_fp, road_disp, road_unconverged);
      const double road_sum = precision_sum(ws_, n_);
      coarse = std::isfinite(road_sum) &&
               rounding_limited(std::isfinite(road_dev) ? road_dev : 0.0,
                                std::isfinite(term) ? term : 0.0, road_sum);
    }
    // Where the inner solve failed, the rows' deviance at the fixed effects alone (the modes at
    // 0) tells: a response-0 row offset near or past eta = 709.8 on the complementary log-log
    // link has deviance 2 e^eta, near or past the largest double. Every evaluation of such a
    // search was +inf, and the deviance it had to resolve is past its rounding.
    if (!coarse && !std::isfinite(dev)) {
      coarse = rounding_limited(fixed_deviance(x), std::isfinite(term) ? term : 0.0, 0.0);
    }
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    out_.precision_limited = coarse ? 1 : 0;
    return false;
  }

  // Non-negative diagonals, then the variance components on the boundary.
  std::span<double> theta = x.first(r_);
  if (ws_.layout == workspace::kLayoutPacked) {
    canonicalize_signs_kernel_layout(g, theta, ws_.mode_best);
  } else if (ws_.layout == workspace::kLayoutStructured) {
    canonicalize_signs_kernel_layout(g, theta, ws_.mode_best, true);
  } else {
    canonicalize_signs(g, theta, ws_.mode_best);
  }
  const std::vector<double> pre_snap(theta.begin(), theta.end());
  Pinned pinned = pin_diagonals(g, theta);
  pinned = canonical_pinned(g, theta, pinned, deviance::admits_quadrature(data_, ws_.nagq));

  const CheckTolerances tol = CheckTolerances::from_best(best_);
  const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
  bool final_pass = false;
  bool refit_done = false;
  double dev = kNaN;
  double value = kNaN;
  std::uint32_t unconverged = 0;
  for (;;) {
    unconverged = 0;
    dev = deviance_at(x, fp, disp, unconverged);
    value = estimated_dispersion_ ? dev + term : dev;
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
  final_value_ = value;
  ws_.estimates.unconverged_at_end = unconverged != 0 ? 1 : 0;
  clamped_rows_ = rows_at_clamp();
  if (!std::isfinite(dev)) {
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    return false;
  }
  // The final point's mode and means are what the fit reports.
  std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
  std::copy_n(ws_.pirls.mu.begin(), n_, ws_.estimates.fitted.begin());
  eta_rounding_ = eta_rounding(x);
  limit_stop_ = fit_limit_stop;
  assemble(dev, term, pinned);
  // Only an interior point that the search ended at (no budget stop) is judged by its Hessian.
  hessian_not_pd_ = hessian_not_pd_ && !pinned.any && !limit_stop_ && std::isfinite(out_.objective);
  return true;
}

}  // namespace veltra::glmm::driver
