// glmm::driver: the joint stage. BOBYQA over theta, the fixed effects in search coordinates
// and a log dispersion, its runs separated by refreshes of the fixed-effect scale from the
// information of the profiled fixed effects; on the packed layout a start next to the optimum
// evaluates from the best point's modes moved along their slopes (glmm/se/se.h).

#include "glmm/driver/driver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fault.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/se/se.h"
#include "optim/bobyqa.h"

namespace veltra::glmm::driver {

using optim::bobyqa::Status;

namespace {

// The gain, in roundings of the start's objective, that a joint run from a start held by
// ws_.start_from_laplace must make for its point to replace the start. The quadrature optimum
// lies O(1 / c) from that start, a gain of O(1 / c^2), far below it; the rounding noise the
// searches found was one or two roundings.
constexpr double kStartRoundings = 256.0;

}  // namespace

// Runs until a run's result stands; between runs the fixed-effect scale may be refreshed from
// the information of the profiled fixed effects at the optimum (a Laplace fit allows one
// refresh), which gives the next run coordinates in which the fixed effects are decoupled from
// theta's effect on them.
void Driver::joint_stage() {
  // A quadrature fit whose gradient search fell back may refresh twice.
  const unsigned refresh_limit = ws_.nagq >= 2 && warm_restart_ ? 2 : 1;
  std::span<double> x(ws_.params.data(), n_all_);
  bool rescaled = false;
  unsigned refresh_count = 0;
  std::vector<double> previous_x, previous_mode;
  double previous_best = kInf;
  // Entered with a settled outcome (a quadrature fit after its gradient search), the stage makes
  // no run of its own and only tries the refresh.
  bool run_first = outcome_ == Outcome::Unsettled;
  for (;;) {
    if (run_first) joint_run(rescaled);
    run_first = true;
    if (limit_stop_ || outcome_ != Outcome::Accepted || (rescaled && refresh_count >= refresh_limit)) break;
    const double d = d_ ? x[r_ + p_] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    const std::vector<double> old_beta(x.begin() + static_cast<std::ptrdiff_t>(r_),
                                       x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
    double value = profile_at(x, old_beta, fp, disp);
    const bool rebuilt = scale_from_info(value);
    if (ws_.nagq >= 2 && rebuilt) {
      // The profiled fixed effects are Laplace's: the quadrature deviance there decides.
      std::vector<double>& point = ws_.beta_scale.eval_buf;
      std::copy(x.begin(), x.end(), point.begin());
      std::copy_n(ws_.beta.begin(), p_, point.begin() + static_cast<std::ptrdiff_t>(r_));
      std::uint32_t unconverged = 0;
      value = deviance_at(std::span<const double>(point).first(r_ + p_), fp, disp, unconverged);
    }
    const double term = estimated_dispersion_ ? dispersion_term(d) : 0.0;
    const double rounding = (std::fabs(value) + std::fabs(term)) * 0x1p-52;
    value += term;
    const bool better = value < best_ - 1e-9 * std::max(std::fabs(best_), 1.0);
    if (ws_.start_from_laplace && !start_held_ && ws_.nagq >= 2 && rebuilt && !better &&
        std::isfinite(value) && value <= best_ + kStartRoundings * rounding) {
      // A run that moved its start under heavy weights (a negative binomial's shape to its
      // bound) left its fixed effects anywhere in the rounding of the deviance along the
      // intercept (see joint_run); the Laplace profile's resolve them to O(1 / c), and the
      // quadrature deviance there is as low as the objective can tell.
      std::copy(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_),
                x.begin() + static_cast<std::ptrdiff_t>(r_));
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
      best_ = value;
      break;
    }
    if (!rebuilt || (!rescaled && !better)) break;  // the run's result stands, old beta kept
    previous_x.assign(x.begin(), x.end());
    previous_mode = ws_.mode_best;
    previous_best = best_;
    std::copy(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_),
              x.begin() + static_cast<std::ptrdiff_t>(r_));
    ++refresh_count;
    rescaled = true;
  }
  if (rescaled && (outcome_ == Outcome::Failed || (refresh_count >= 2 && previous_best < best_))) {
    std::copy(previous_x.begin(), previous_x.end(), x.begin());
    ws_.mode_best = previous_mode;
    best_ = previous_best;
    outcome_ = Outcome::Accepted;
    limit_stop_ = false;
  }
}

void Driver::joint_run(bool rescaled) {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  const std::size_t k = r_ + p_;
  // The searched coordinates' bounds: the log shape's divided by its scale.
  const double s = shape_scale_;
  std::vector<double> search_lower(lower.begin(), lower.end());
  std::vector<double> search_upper(upper.begin(), upper.end());
  if (d_) {
    search_lower[k] /= s;
    search_upper[k] /= s;
  }
  // A restart far out searches theta on the scale restart_theta_scale_ gives it.
  const std::vector<double>& theta_scale = restart_theta_scale_;
  const bool scaled = theta_scale.size() == r_;
  // A search point with theta back on its own scale and the fixed effects in design coordinates.
  const auto search_point = [&](std::span<const double> y) {
    const std::span<const double> point = design_point(y);
    if (scaled) {
      std::vector<double>& buf = ws_.beta_scale.eval_buf;
      for (std::size_t j = 0; j < r_; ++j) buf[j] = y[j] * theta_scale[j];
    }
    return point;
  };
  best_ = kInf;
  std::uint64_t finite_count = 0;
  failed_.clear();
  if (!rescaled) ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);

  // A start next to the optimum on the packed layout (a sub-model's refit; its rows read the
  // likelihood only): each evaluation starts from the best point's modes moved along their slopes
  // there, and chord or Newton steps with a bound on their decrement give the deviance
  // (se::packed_newton_deviance); the full inner solve from the best point's modes where they do
  // not. Families without a dispersion parameter only. Measured on a crossed Poisson fit of
  // 3,800 rows and 2,257 modes: one refit's 86 evaluations took 150 factorisations instead of
  // 416, the deviance at its optimum within 2e-11 of the full solves'.
  const bool predict = ws_.start_near_optimum && ws_.layout == workspace::kLayoutPacked &&
                       ws_.nagq == 1 && d_ == 0;
  bool slopes_ok = false;
  std::vector<double> slopes_at(predict ? r_ + p_ : 0);
  if (predict) {
    // The slopes' buffers sized here for this model's parameters, not inside an evaluation.
    ws_.se.mode_slopes.resize(static_cast<Eigen::Index>(ws_.n_modes),
                              static_cast<Eigen::Index>(r_ + p_));
    if (ws_.se.slot_deriv.size() < ws_.packed.stride) ws_.se.slot_deriv.resize(ws_.packed.stride);
  }
  // A start that is the quadrature optimum to O(1 / weight) (ws_.start_from_laplace): its value
  // and modes, and the rounding of its objective, the scale of what the search can gain there.
  const bool hold_start = ws_.start_from_laplace;
  std::vector<double> start_y, start_mode(hold_start ? ws_.mode_best.size() : 0);
  double start_value = kNaN, start_rounding = kNaN;
  bool start_seen = false;
  const auto note_start = [&](double deviance, double term) {
    start_seen = true;
    start_value = deviance + term;
    start_rounding = (std::fabs(deviance) + std::fabs(term)) * 0x1p-52;
    std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), start_mode.begin());
  };
  optim::bobyqa::Solver& solver =
      joint_run_polishes(ws_.groupings, x.first(r_), rescaled, after_covariance_run_)
          ? joint_polish_solver()
          : ws_.joint_solver;
  auto objective = [&](std::span<const double> y, double /*rho*/) {
    const double d = d_ ? s * y[k] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    const std::span<const double> point = search_point(y);
    double value = kNaN;
    if (!(slopes_ok && predicted_deviance(point, slopes_at, value)))
      value = deviance_at(point, fp, disp, ws_.unconverged_solves);
    if (hold_start && !start_seen && std::equal(y.begin(), y.end(), start_y.begin())) {
      note_start(value, estimated_dispersion_ ? dispersion_term(d) : 0.0);
    }
    if (estimated_dispersion_) value += dispersion_term(d);
    if (std::isfinite(value)) {
      ++finite_count;
    } else {
      failed_.insert(failed_.end(), y.begin(), y.end());
      if (scaled) {
        double* kept = failed_.data() + (failed_.size() - y.size());
        for (std::size_t j = 0; j < r_; ++j) kept[j] *= theta_scale[j];
      }
    }
    if (value < best_) {
      best_ = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
      if (predict) {
        slopes_ok = se::packed_mode_slopes(ws_, data_, n_);
        std::copy_n(point.begin(), r_ + p_, slopes_at.begin());
      }
      // A quadrature restart's search that has come back to its settled point ends there.
      if (ws_.nagq != 1 && came_back(point, value)) solver.request_stop();
    }
    return moderate(value);
  };
  if (d_) x[k] /= s;
  if (scaled) {
    for (std::size_t j = 0; j < r_; ++j) {
      x[j] /= theta_scale[j];
      search_lower[j] /= theta_scale[j];
      search_upper[j] /= theta_scale[j];
    }
  }
  if (hold_start) start_y.assign(x.begin(), x.end());
  const optim::bobyqa::Result res = solver.minimize(objective, x, search_lower, search_upper);
  if (d_) x[k] *= s;
  if (scaled) {
    for (std::size_t j = 0; j < r_; ++j) x[j] *= theta_scale[j];
  }
  evaluations_ += res.evaluations;
  const bool converged = res.status == Status::Converged;
  limit_stop_ = res.status == Status::BudgetExhausted;
  // Under weights times c the deviance grows as c while the intercept's share of it (the modes
  // absorb a shift of it) stays O(1): at c = 1e10 a deviance near 6e11 rounds at 1e-4, which
  // the intercept's curvature reaches 2e-3 away, and the search moved it there on a gain of
  // two roundings. A gain within kStartRoundings roundings is no evidence of a better point:
  // the start stands. (A start within half a trust radius of a bound is moved onto it before
  // the run's first evaluation: it is evaluated here, from the run's best modes.)
  bool start_evaluated = false;
  if (hold_start && !start_seen && (converged || limit_stop_)) {
    start_evaluated = true;
    const double d = d_ ? s * start_y[k] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    ++evaluations_;
    note_start(deviance_at(search_point(start_y), fp, disp, ws_.unconverged_solves),
               estimated_dispersion_ ? dispersion_term(d) : 0.0);
  }
  start_held_ = false;
  if (start_seen && (converged || limit_stop_) && std::isfinite(start_value) &&
      !(best_ < start_value - kStartRoundings * start_rounding)) {
    start_held_ = true;
    std::copy(start_y.begin(), start_y.end(), x.begin());
    if (d_) x[k] *= s;
    if (scaled) {
      for (std::size_t j = 0; j < r_; ++j) x[j] *= theta_scale[j];
    }
    ws_.mode_best = start_mode;
    best_ = start_value;
  } else if (start_evaluated) {
    // The start's evaluation left the solver's modes there; what follows solves from the best.
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  }

  // A free log dispersion may belong on its bound (Gamma: lower, negative binomial: upper).
  if (converged && estimated_dispersion_) {
    const double kept = x[k];
    x[k] = gamma_ ? lower[k] : upper[k];
    const auto [fp, disp] = dispersion_args(x[k]);
    std::uint32_t unconverged = 0;
    const double value =
        deviance_at(design_point(x), fp, disp, unconverged) + dispersion_term(x[k]);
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

optim::bobyqa::Solver& Driver::joint_polish_solver() {
  if (!ws_.warm_joint_solver) {
    optim::bobyqa::Config config = ws_.joint_config;
    config.rhobeg = 0.1;
    auto built = optim::bobyqa::Solver::build(n_all_, config);
    if (!built) throw Fault("polish BOBYQA config is valid by construction");
    ws_.warm_joint_solver.emplace(std::move(*built));
  }
  return *ws_.warm_joint_solver;
}

}  // namespace veltra::glmm::driver
