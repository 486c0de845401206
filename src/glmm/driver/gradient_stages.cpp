// glmm::driver: the gradient stages. The gradient search and its polish (glmm/grad_search.h)
// run from the set-up's point; their exit settles the fit (accepted or failed) or leaves it to
// the derivative-free stages, with the fixed effects back in design coordinates.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "fault.h"
#include "glmm/agq/gradient.h"
#include "glmm/grad_search.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::driver {

// The quadrature gradient of the search: the workspace's, with its row index refilled for this
// fit's clusters.
void Driver::use_quadrature_gradient(GradSearch& search) {
  if (!agq_gradient::covers(ws_)) throw Fault("gradient search: quadrature fit without its gradient");
  search.use_quadrature_gradient(workspace::quadrature_gradient(ws_, p_, cluster_.first(n_)));
}

// The gradient search, its polish and the exit steps: the fixed effects back in design
// coordinates, the pre-search point back after a diverged search, the outcome settled (accepted,
// failed) or left unsettled for the derivative-free stages.
void Driver::gradient_stages() {
  const std::size_t k = r_ + p_;
  const std::size_t n_search = k + (gamma_ && estimated_dispersion_ ? 1 : 0);
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<double> xs = x.first(n_search);
  std::span<const double> lower(ws_.lower.data(), n_search);
  std::span<const double> upper(ws_.upper.data(), n_search);
  const std::vector<double> pre_search(x.begin(), x.end());
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);
  const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
  (void)fp;
  GradSearch search(ws_, data_, gamma_ && estimated_dispersion_, gamma_ ? disp : 1.0, sum_log_y_,
                    failed_);
  if (ws_.nagq >= 2) use_quadrature_gradient(search);
  const GradStageResult res = run_grad_stage(search, ws_.bfgs, xs, lower, upper,
                                             grad_settings(ws_), ws_.groupings, failed_);
  evaluations_ += res.evaluations;
  ws_.last_stage = workspace::LastStage{static_cast<std::uint32_t>(res.grad_count),
                                        static_cast<std::uint8_t>(res.stop)};
  ws_.grad_decrement = res.decrement;
  ws_.grad_outcome = static_cast<std::uint8_t>(res.outcome);
  best_ = res.value;
  limit_stop_ = false;
  if (res.outcome == GradOutcome::Accepted) {
    outcome_ = Outcome::Accepted;
  } else if (res.outcome == GradOutcome::Polish) {
    optim::bobyqa::Solver& solver = ws_.nagq > 1 ? joint_polish_solver() : ws_.joint_solver;
    // The polish runs over the whole parameter vector; coordinates the objective does not read
    // (a held or negative-binomial log dispersion) keep what the optimizer leaves.
    const PolishResult pol = polish_run(solver, search, x, std::span<const double>(ws_.lower.data(), n_all_),
                                        std::span<const double>(ws_.upper.data(), n_all_),
                                        res.value, failed_);
    evaluations_ += pol.evaluations;
    best_ = pol.best;
    limit_stop_ = pol.limit_stop;
    outcome_ = pol.accepted ? Outcome::Accepted : Outcome::Failed;
  } else {
    outcome_ = Outcome::Unsettled;
    warm_restart_ = true;
    if (res.fallback_note) ws_.fallback_flags[1] = 1;
  }
  if (outcome_ == Outcome::Accepted && !limit_stop_ && gamma_ && estimated_dispersion_) {
    dispersion_lower_probe(search, x, k, ws_.lower[k], best_, ws_.unconverged_solves);
    ++evaluations_;
  }
  to_design(x);
  if (res.diverged) std::copy(pre_search.begin(), pre_search.end(), x.begin());
  if (outcome_ == Outcome::Unsettled) std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
}

}  // namespace veltra::glmm::driver
