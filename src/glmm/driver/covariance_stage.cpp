// glmm::driver: the covariance-only stage. BOBYQA over theta (and the log dispersion) with
// the fixed effects profiled in every inner solve (glmm/profiled_eval.h), exactly on the
// Laplace objective under the exact profile; the Gamma dispersion's rescaled run and the
// expansion of tiny factor columns after a converged exact-profile run.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fault.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/pirls/pirls.h"
#include "glmm/profiled_eval.h"
#include "optim/bobyqa.h"

namespace veltra::glmm::driver {

using optim::bobyqa::Status;

namespace {

// The covariance runs of the restart inward from a round's higher point stop after this many
// times (searched coordinates + 1) evaluations; up to there each is the run the warm solver
// makes (the cut does not move its restart schedule). On the seeded small-group, separated-groups
// and far-offset families every such exact-profile run that converged did so within 322
// evaluations (one coordinate; the two that reached a higher optimum within 67 and 124), while
// three crept along a flat ridge back toward the round's point for 754-2,000, ending 3e-4 to
// 0.37 deviance units above it. A run stopped by its budget is the fallback record, as any such
// run, and the plain profile's run and the joint stage follow from the inward point.
constexpr std::uint64_t kInwardBudget = 200;
// A Gamma log dispersion this far below the moment estimate of the fixed-effects fit (a dispersion
// 1e-3 times that) is where the covariance run looks whether the objective keeps falling to the
// dispersion's lower bound. Where the random effects reproduce every row (a level for every row)
// the Laplace objective falls about linearly in the log dispersion all the way to the bound: a
// crossed design of 20 rows crept there for 7,000 evaluations of this run and 5,400 of the joint
// stage's before failing at the bound. Where the rows keep a residual spread the objective at the
// bound is far above the run's best (each row's deviance divided by 1e-6), and the look changes
// nothing.
constexpr double kDispersionLookDepth = 6.907755278982137;  // ln(1e3)

}  // namespace

// Covariance-only stage: BOBYQA over theta (and the log dispersion) with the fixed effects
// profiled in every inner solve. Under the exact profile a run that converged cleanly is the
// fit's result (true: the joint stage is skipped); any other exact-profile run is kept as the
// fallback record and the stage reruns once with the plain profile, which, like every plain
// profile run, hands its point to the joint stage.
bool Driver::covariance_stage() {
  std::span<double> x(ws_.params.data(), n_all_);
  // The warm solver serves a caller's start that won the start comparison.
  optim::bobyqa::Solver* solver = &ws_.theta_solver;
  if (warm_wins_ || warm_restart_) {
    if (!ws_.warm_theta_solver) {
      optim::bobyqa::Config config = ws_.theta_config;
      config.rhobeg = 0.1;
      auto built = optim::bobyqa::Solver::build(ws_.theta_params.size(), config);
      if (!built) throw Fault("warm BOBYQA config is valid by construction");
      ws_.warm_theta_solver.emplace(std::move(*built));
    }
    solver = &*ws_.warm_theta_solver;
    if (inward_budget_) {
      if (!inward_theta_solver_) {
        optim::bobyqa::Config config = ws_.warm_theta_solver->config();
        const std::uint64_t budget = kInwardBudget * (ws_.theta_params.size() + 1);
        config.stop_after = budget;
        auto built = optim::bobyqa::Solver::build(ws_.theta_params.size(), config);
        if (!built) throw Fault("inward BOBYQA config is valid by construction");
        inward_theta_solver_.emplace(std::move(*built));
      }
      solver = &*inward_theta_solver_;
    }
  }
  ws_.saved_params.assign(x.begin(), x.end());
  dispersion_to_bound_ = false;
  if (outcome_ != Outcome::Unsettled) return true;
  std::uint8_t mode = ws_.profile_mode;
  if (ws_.nagq != 1 || mode == 0) {
    if (mode == 2) throw Fault("ExactProfile runs stage 1");
    return false;
  }
  if (joint_from_start_) return false;
  const std::size_t k = r_ + p_;
  const std::size_t m = r_ + d_;
  std::span<double> cov(ws_.theta_params.data(), m);
  // The bounds of the searched coordinates: the log shape's divided by its scale.
  const double s = shape_scale_;
  const auto end = static_cast<std::ptrdiff_t>(m);
  std::vector<double> lower(ws_.theta_lower.begin(), ws_.theta_lower.begin() + end);
  std::vector<double> upper(ws_.theta_upper.begin(), ws_.theta_upper.begin() + end);
  if (d_) {
    lower[r_] /= s;
    upper[r_] /= s;
  }
  const double base = pirls::default_tolerance(ws_.family_of());
  const std::size_t l = ws_.mode_best.size();
  std::span<double> stored_mode(ws_.pirls.u.data(), l);
  std::span<double> beta(ws_.beta.data(), p_);
  std::span<double> beta_best(ws_.beta_best.data(), p_);
  // The start record answers only at the point it was computed at.
  bool offer_record = start_record_.has_value() && same_bits(x, start_record_point_);
  for (;;) {
    std::copy(ws_.saved_params.begin(), ws_.saved_params.end(), x.begin());
    reset_modes();
    std::copy_n(x.begin(), r_, cov.begin());
    if (d_) cov[r_] = x[k] / s;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, beta.begin());
    std::copy(beta.begin(), beta.end(), beta_best.begin());
    const std::uint8_t run_mode = mode;
    auto solve = [&](std::span<const double> point, double tolerance, bool given) {
      const double d = d_ ? s * point[r_] : 0.0;
      const auto [fp, disp] = dispersion_args(d);
      double v = deviance::laplace_deviance(data_, 1, point.first(r_), beta, ws_.pirls, fp, disp,
                                            tolerance, deviance::deviance_buffers(ws_),
                                            ws_.weights_work, run_mode, given,
                                            ws_.unconverged_solves);
      if (estimated_dispersion_) v += dispersion_term(d);
      return v;
    };
    ProfiledEvaluator ev(base, mode == 2, stored_mode, beta, ws_.mode_best, beta_best, solve);
    ev.start_run();
    if (offer_record) {
      std::vector<double> start_cov(cov.begin(), cov.end());
      ev.set_pending(start_record_, start_cov, ws_.mode_first, ws_.beta_first,
                     &ws_.exact_profile.exact_flag);
    }
    offer_record = false;

    optim::bobyqa::Result res;
    if (mode == 2 && gamma_ && estimated_dispersion_) {
      res = rescaled_dispersion_run(ev, *solver, failed_);
    } else {
      // The Gamma look toward the dispersion's bound (kDispersionLookDepth), once a run.
      const bool look_down =
          gamma_ && estimated_dispersion_ && std::isfinite(moment_log_dispersion_);
      bool looked_down = false;
      std::vector<double> best_point(m), probe(m);
      // A restart of one random effect by Laplace whose exact-profile run has come back next to
      // the settled point it started from ends there (Driver::profile_came_back_stop).
      const bool watch_return = mode == 2 && profile_came_back_stop();
      std::vector<double> returned(watch_return ? r_ + p_ : 0);
      auto objective = [&](std::span<const double> y, double rho) {
        const double v = ev(y, rho, false, failed_);
        if (watch_return && std::isfinite(v) && v == ev.best && !came_back_stop_) {
          std::copy_n(y.begin(), r_, returned.begin());
          std::copy(beta_best.begin(), beta_best.end(),
                    returned.begin() + static_cast<std::ptrdiff_t>(r_));
          if (came_back(returned, v)) {
            came_back_stop_ = true;
            solver->request_stop();
          }
        }
        if (!look_down || looked_down) return moderate(v);
        if (std::isfinite(v) && v == ev.best) std::copy(y.begin(), y.end(), best_point.begin());
        const double depth = moment_log_dispersion_ - kDispersionLookDepth;
        if (std::isfinite(ev.best) && s * best_point[r_] < depth) {
          looked_down = true;
          if (dispersion_falls_to_bound(ev, best_point, probe, lower[r_], failed_)) {
            solver->request_stop();
          }
        }
        return moderate(v);
      };
      came_back_stop_ = false;
      res = solver->minimize(objective, cov, lower, upper);
      if (dispersion_to_bound_) std::copy(probe.begin(), probe.end(), cov.begin());
      // Back at the settled point: the run's end is that point's, no lower (came_back).
      if (came_back_stop_) res.status = Status::Converged;
      came_back_stop_ = false;
    }
    ws_.unconverged_solves += ev.pending_unconverged_added;
    if (res.status == Status::Converged && mode == 2) expand_columns(ev, res, lower, upper);

    // A free log dispersion may belong on its bound (Gamma: lower, negative binomial: upper).
    if (d_ && mode == 2 && res.status == Status::Converged && estimated_dispersion_) {
      const double kept = cov[r_];
      cov[r_] = gamma_ ? lower[r_] : upper[r_];
      const double before = ev.best;
      std::vector<double> scratch_failed;
      std::vector<HistoryRecord> kept_history = std::move(ev.history);
      ev.history.clear();
      ev(cov, 0.0, false, scratch_failed);
      ev.history = std::move(kept_history);
      ++res.evaluations;
      if (!(ev.best < before)) cov[r_] = kept;
    }

    // The best value of a loosened solve, again at the default tolerance.
    if (ev.tolerance_at_best > base && std::isfinite(ev.best)) {
      std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), stored_mode.begin());
      std::copy(beta_best.begin(), beta_best.end(), beta.begin());
      const double d = d_ ? s * cov[r_] : 0.0;
      const auto [fp, disp] = dispersion_args(d);
      std::uint32_t unconverged = 0;
      double v = deviance::laplace_deviance(data_, 1, cov.first(r_), beta, ws_.pirls, fp, disp,
                                            0.0, deviance::deviance_buffers(ws_),
                                            ws_.weights_work, mode, false, unconverged);
      if (estimated_dispersion_) v += dispersion_term(d);
      if (std::isfinite(v)) {
        ev.best = v;
        std::copy(stored_mode.begin(), stored_mode.end(), ws_.mode_best.begin());
        std::copy(beta.begin(), beta.end(), beta_best.begin());
      }
    }

    // Store.
    std::copy_n(cov.begin(), r_, x.begin());
    std::copy(beta_best.begin(), beta_best.end(), x.begin() + static_cast<std::ptrdiff_t>(r_));
    if (d_) x[k] = s * cov[r_];

    if (mode == 1) {
      evaluations_ += res.evaluations;
      if (dispersion_to_bound_) best_ = ev.best;
      outcome_ = Outcome::Unsettled;
      after_covariance_run_ = true;
      return false;
    }
    const bool converged = res.status == Status::Converged;
    const bool limit = res.status == Status::BudgetExhausted;
    const bool good = (converged || limit) && ev.finite_count >= 2 && std::isfinite(ev.best) &&
                      !(converged && any_within(failed_, cov));
    if (good && converged) {
      evaluations_ += res.evaluations;
      best_ = ev.best;
      outcome_ = Outcome::Accepted;
      limit_stop_ = false;
      return true;
    }
    fallback_ = FallbackRecord{std::vector<double>(x.begin(), x.end()), ws_.mode_best, ev.best,
                               res.evaluations, good && limit, limit};
    mode = 1;
  }
}

// The covariance run of a Gamma fit with a free dispersion under the exact profile: three
// probes along the log dispersion d estimate its curvature; a trusted estimate rescales d by a
// power of two so that the trust radius fits it. The probes are recorded, so that optimizer
// points that land on them are answered without a solve.
optim::bobyqa::Result Driver::rescaled_dispersion_run(ProfiledEvaluator& ev,
                                                      optim::bobyqa::Solver& solver,
                                                      std::vector<double>& failed) {
  const std::size_t m = r_ + d_;
  const std::size_t j = m - 1;
  std::span<double> cov(ws_.theta_params.data(), m);
  std::span<const double> lower(ws_.theta_lower.data(), m);
  std::span<const double> upper(ws_.theta_upper.data(), m);
  const double rho0 = ws_.theta_config.rhobeg;
  const double h = warm_wins_ ? 0.1 : rho0;
  const std::vector<double> base(cov.begin(), cov.end());
  double f[3] = {kNaN, kNaN, kNaN};
  const double offsets[3] = {0.0, h, -h};
  std::vector<double> best_probe = base;
  double best_probe_value = kInf;
  std::uint64_t probes = 0;
  std::vector<double> t(m);
  for (int i = 0; i < 3; ++i) {
    t = base;
    t[j] = base[j] + offsets[i];
    if (t[j] < lower[j] || t[j] > upper[j]) continue;
    const double v = ev(t, 0.0, true, failed);
    f[i] = v;
    ++probes;
    if (v < best_probe_value) {
      best_probe_value = v;
      best_probe = t;
    }
  }
  const double c2 = (f[1] + f[2] - 2.0 * f[0]) / (h * h);
  const double c1 = (f[1] - f[2]) / (2.0 * h);
  const bool trusted = !ws_.start_dispersion
                           ? std::fabs(c1) <= rho0 * c2
                           : std::fabs(moment_log_dispersion_ - (base[j] - c1 / c2)) <= rho0;
  const double s = dispersion_scale(c1, c2, trusted);
  if (s != 1.0) {
    std::copy(best_probe.begin(), best_probe.end(), cov.begin());
    cov[j] /= s;
  }
  std::vector<double> lo(lower.begin(), lower.end()), hi(upper.begin(), upper.end());
  lo[j] /= s;
  hi[j] /= s;
  std::vector<double> full(m);
  std::uint64_t hits = 0;
  auto objective = [&](std::span<const double> y, double rho) {
    std::copy(y.begin(), y.end(), full.begin());
    full[j] = s * y[j];
    const std::size_t before = ev.history.size();
    const double v = ev(full, rho, false, failed);
    hits += before - ev.history.size();
    return moderate(v);
  };
  optim::bobyqa::Result res = solver.minimize(objective, cov, lo, hi);
  cov[j] *= s;
  if (std::bit_cast<std::uint64_t>(ev.best) == std::bit_cast<std::uint64_t>(best_probe_value)) {
    std::copy(best_probe.begin(), best_probe.end(), cov.begin());
  }
  res.evaluations = res.evaluations + probes - hits;
  ev.history.clear();
  return res;
}

// After a converged exact-profile run: a tiny but nonzero factor column (doubled norm at most
// 0.01) is doubled while the objective falls; a kept doubling is followed by a small-radius
// polish whose status replaces the run's.
void Driver::expand_columns(ProfiledEvaluator& ev, optim::bobyqa::Result& res,
                            std::span<const double> lower, std::span<const double> upper) {
  const std::size_t m = r_ + d_;
  std::span<double> cov(ws_.theta_params.data(), m);
  bool improved = false;
  std::size_t start = 0;
  std::vector<double> scratch_failed;
  std::vector<HistoryRecord> kept_history = std::move(ev.history);
  ev.history.clear();
  for (std::size_t len : ws_.groupings.theta_col_len) {
    if (start + len > m) throw Fault("expand_columns: column beyond the covariance vector");
    for (;;) {
      double sq = 0.0;
      for (std::size_t i = 0; i < len; ++i) sq += cov[start + i] * cov[start + i];
      if (!column_doubling_candidate(sq)) break;
      for (std::size_t i = 0; i < len; ++i) cov[start + i] *= 2.0;
      const double before = ev.best;
      scratch_failed.clear();
      ev(cov, 0.0, false, scratch_failed);
      ++res.evaluations;
      if (ev.best < before) {
        improved = true;
        continue;
      }
      for (std::size_t i = 0; i < len; ++i) cov[start + i] *= 0.5;
      break;
    }
    start += len;
  }
  ev.history = std::move(kept_history);
  if (!improved) return;
  if (!ws_.polish_solver) {
    optim::bobyqa::Config config = ws_.theta_config;
    config.rhobeg = 0.03;
    auto built = optim::bobyqa::Solver::build(m, config);
    if (!built) throw Fault("polish BOBYQA config is valid by construction");
    ws_.polish_solver.emplace(std::move(*built));
  }
  auto objective = [&](std::span<const double> y, double rho) {
    return moderate(ev(y, rho, false, failed_));
  };
  const optim::bobyqa::Result polish = ws_.polish_solver->minimize(objective, cov, lower, upper);
  res.status = polish.status;
  res.evaluations += polish.evaluations;
}

bool Driver::dispersion_falls_to_bound(ProfiledEvaluator& ev, std::span<const double> best_point,
                                       std::span<double> probe, double lower,
                                       std::vector<double>& failed) {
  // The best point's covariance with its log dispersion halfway to the bound, then on it: the
  // objective falling at both, by more than the check's gain, is a run toward the bound.
  const std::size_t j = r_;
  const double from = best_point[j];
  const double start_best = ev.best;
  const double gain = CheckTolerances::from_best(start_best).gain;
  std::copy(best_point.begin(), best_point.end(), probe.begin());
  probe[j] = 0.5 * (from + lower);
  ++evaluations_;
  const double mid = ev(probe, 0.0, false, failed);
  if (!(mid < start_best - gain)) return false;
  probe[j] = lower;
  ++evaluations_;
  const double at_bound = ev(probe, 0.0, false, failed);
  if (!(at_bound < mid - gain)) return false;
  dispersion_to_bound_ = true;
  return true;
}

}  // namespace veltra::glmm::driver
