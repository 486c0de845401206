/*
 * Builds the state of one fit: the layout yields the starting theta and its bounds, their length
 * fixes the optimizer configuration, and the layout then moves into the kernel. The cold solver is
 * built here, while the warm one stays empty. Later readers reach the layout through the kernel
 * that owns it.
 */
#include "lmm/workspace.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "fault.h"
#include "lmm/budget.h"
#include "lmm/kernel/suff_stats.h"

namespace veltra::lmm {

LmmRecovery LmmRecovery::for_dims(std::size_t p, std::size_t n_targets) {
  const auto pi = static_cast<Eigen::Index>(p);
  LmmRecovery r;
  r.beta.assign(p, 0.0);
  r.beta_kernel.assign(p, 0.0);
  // NaN marks the columns that are not targets, since only targets are written later.
  r.coef_var.assign(p, std::numeric_limits<double>::quiet_NaN());
  r.coef_wald.assign(p, std::numeric_limits<double>::quiet_NaN());
  r.work.assign(p, 0.0);
  r.w_cols = Eigen::MatrixXd::Zero(pi, pi);
  r.gs_scratch = Eigen::MatrixXd::Zero(pi, static_cast<Eigen::Index>(n_targets));
  r.gs_rhs.assign(n_targets, 0.0);
  return r;
}

optim::bobyqa::Config base_config(std::size_t n) {
  optim::bobyqa::Config c;
  // Integer division rounds up here: n = 3 gives 10 / 2 + 1 = 6, and n = 4 gives 13 / 2 + 1 = 7.
  c.npt = n < 3 ? 2 * n + 1 : (3 * n + 1) / 2 + 1;  // ceil(3n/2) + 1
  c.rhobeg = 0.5;
  c.rhoend = 1e-6;
  c.target = -std::numeric_limits<double>::infinity();
  c.maxfun = 500 * n;
  return c;
}

LmmWorkspace LmmWorkspace::build(std::size_t p, LmmGroupings layout, Criterion criterion,
                                 std::size_t n_targets) {
  // Must come before the layout is moved into the kernel below.
  const ThetaStartBounds tb = layout.blind_theta_and_bounds();
  const std::size_t n_theta = tb.start.size();
  optim::bobyqa::Config config = base_config(n_theta);
  // Applied before the solver is built, so the solver and the stored optimizer_config agree.
  apply_campaign_overrides(config, n_theta);
  auto solver = optim::bobyqa::Solver::build(n_theta, config);
  if (!solver) {
    throw Fault("BOBYQA config constants are valid by construction: status " +
                std::to_string(static_cast<int>(solver.error())));
  }
  LmmWorkspace ws{
      .kernel = LmmKernel::for_layout(p, std::move(layout), criterion),
      .recovery = LmmRecovery::for_dims(p, n_targets),
      .cold_solver = std::move(*solver),
      .warm_solver = std::nullopt,
      .bfgs = {},
      .theta = tb.start,
      .lower = tb.lower,
      .upper = tb.upper,
      .row_weights = {},
      .optimizer_config = config,
      .weight_scale = 1.0,
      .response_scale = 1.0,
      .ranef_ok = false,
  };
  return ws;
}

const LmmGroupings& LmmWorkspace::groupings() const {
  if (kernel.is_dense()) return kernel.dense().stats->groupings;
  return *kernel.sparse().groupings;
}

}  // namespace veltra::lmm
