#include "lmm/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fault.h"
#include "linalg/view.h"
#include "lmm/estimates.h"
#include "lmm/kernel/deviance.h"
#include "lmm/objective.h"
#include "lmm/pg_grad.h"
#include "lmm/re_map.h"
#include "lmm/recovery.h"
#include "ols/stats.h"
#include "optim/bfgs.h"
#include "optim/optim.h"
#include "sparse/recovery.h"

namespace veltra::lmm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lower limit of a diagonal theta entry taken from a warm start: a start on the boundary would
// leave the search there.
constexpr double kWarmDiagFloor = 0.01;
constexpr std::size_t kGradientMinSize = 3;
constexpr double kWarmRhobeg = 0.1;
constexpr double kDecrementLimit = 1e-8;
// A diagonal entry this small may still be heading to the boundary, which the gradient stage
// handles poorly; BOBYQA then confirms or moves it.
constexpr double kDiagSizeLimit = 1e-3;
constexpr double kSnap = 1e-4;
constexpr std::uint64_t kFiniteForConvergence = 2;
constexpr std::size_t kMaskWidth = 64;

using optim::bfgs::BfgsStop;
using optim::bobyqa::Status;

// Makes the diagonal of every factor column non-negative by negating whole columns.
void canonical_signs(const LmmGroupings& lay, std::span<double> theta) {
  for (std::size_t m = 0; m < lay.theta_diag.size(); ++m) {
    const std::size_t at = lay.theta_diag[m];
    if (!(theta[at] < 0.0)) continue;
    for (std::size_t i = 0; i < lay.theta_col_len[m]; ++i) theta[at + i] = -theta[at + i];
  }
}

// Snaps diagonal entries at or below 1e-4 to exactly 0; records them when converged.
void snap(const LmmGroupings& lay, std::span<double> theta, bool converged, std::uint64_t& mask,
          bool& any) {
  for (std::size_t i = 0; i < lay.theta_diag.size(); ++i) {
    double& v = theta[lay.theta_diag[i]];
    if (!(v <= kSnap)) continue;
    v = 0.0;
    if (converged) {
      if (i < kMaskWidth) mask |= std::uint64_t{1} << i;
      any = true;
    }
  }
}

// Fixed effects, pivot, sigma^2, variances and Wald values from the kernel's final factor.
// design_qr: the kernel's change of basis; shift: what its response was shifted by; l: its
// (p+1) x (p+1) factor; sigma2: its residual variance (dense: the statistics and scratch;
// sparse: the sparse workspace). beta_kernel stays the kernel's own (of the shifted response),
// which the random-effect recovery and the Satterthwaite pass read with the same statistics.
void post_fit_estimates(LmmWorkspace& ws, const kernel::DesignQr& design_qr,
                        const kernel::ResponseShift& shift, Eigen::MatrixXd& l, double sigma2,
                        std::span<const std::uint32_t> targets,
                        const standardize::ColumnScaling& scaling, LmmFit& out) {
  LmmRecovery& rec = ws.recovery;
  const std::size_t p = design_qr.dim();
  if (rec.beta.size() != p || rec.beta_kernel.size() != p || rec.work.size() < p ||
      static_cast<std::size_t>(rec.w_cols.rows()) < p ||
      static_cast<std::size_t>(rec.w_cols.cols()) < p ||
      static_cast<std::size_t>(l.rows()) != p + 1) {
    throw Fault("fit_lmm: recovery buffers do not match p");
  }
  auto at = [&l](std::size_t i, std::size_t j) -> double& {
    return l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  // L[0..p,0..p]' beta = L[p, 0..p]'.
  for (std::size_t i = p; i-- > 0;) {
    double v = at(p, i);
    for (std::size_t j = i + 1; j < p; ++j) v -= at(j, i) * rec.beta_kernel[j];
    rec.beta_kernel[i] = v / at(i, i);
  }
  design_qr.map_factor(linalg::mut_view_of(l));
  const auto [pivot_col, pivot_ratio] = ols::min_pivot_ratio(linalg::view_of(l), p);
  out.min_pivot_index = pivot_col;
  out.min_pivot_ratio = pivot_ratio;
  std::copy(rec.beta_kernel.begin(), rec.beta_kernel.end(), rec.beta.begin());
  design_qr.map_beta(rec.beta);
  shift.add_to(rec.beta);
  scaling.beta_to_caller(rec.beta);
  out.sigma2 = sigma2;

  std::span<double> w(rec.work.data(), p);
  for (std::uint32_t c : targets) {
    if (c >= p || c >= rec.coef_var.size()) throw Fault("fit_lmm: target beyond the coefficients");
    scaling.caller_row(c, w);
    double norm2 = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      double v = w[i];
      for (std::size_t j = 0; j < i; ++j) v -= at(i, j) * w[j];
      w[i] = v / at(i, i);
      norm2 += w[i] * w[i];
    }
    const auto col = static_cast<Eigen::Index>(c);
    for (std::size_t i = 0; i < p; ++i) rec.w_cols(static_cast<Eigen::Index>(i), col) = w[i];
    const double var = sigma2 * norm2;
    rec.coef_var[c] = var;
    rec.coef_wald[c] = (std::isfinite(var) && var > 0.0) ? rec.beta[c] * rec.beta[c] / var : kNaN;
  }
  out.joint_wald =
      joint_wald_chi_sq(rec.w_cols, rec.beta, targets, rec.gs_scratch, rec.gs_rhs, sigma2);
}

// One evaluation at theta = 0; theta becomes 0 where the deviance there is finite and below
// `end`, the search's value at theta, by more than the last bits of either (`was` then keeps
// theta). A criterion that is flat in a variance (a grouping confounded with the fixed effects)
// ties to rounding at 0: the search's end stands there. Returns whether theta moved.
bool take_zero_if_lower(LmmKernel& kernel, std::span<double> theta, double end,
                        std::vector<double>& was) {
  const std::vector<double> zero(theta.size(), 0.0);
  const double at_zero = kernel.deviance(zero);
  const double ties = 0x1p-40 * std::max(std::abs(end), 1.0);
  if (!(std::isfinite(at_zero) && at_zero < end - ties)) return false;
  if (std::all_of(theta.begin(), theta.end(), [](double v) { return v == 0.0; })) return false;
  was.assign(theta.begin(), theta.end());
  std::fill(theta.begin(), theta.end(), 0.0);
  return true;
}

}  // namespace

double estimates_at(LmmWorkspace& ws, std::span<const std::uint32_t> targets,
                    const standardize::ColumnScaling& scaling, LmmFit& out) {
  // The sparse kernel keeps its family factors for the random-effect recovery.
  const bool is_dense = ws.kernel.is_dense();
  if (!is_dense) sparse::prepare_recovery_bufs(ws.kernel.sparse_workspace());
  const double deviance = ws.kernel.deviance(ws.theta);
  if (!std::isfinite(deviance)) return deviance;
  out.deviance = deviance;
  if (is_dense) {
    kernel::LmmSuffStats& stats = *ws.kernel.dense().stats;
    LmmFitScratch& sc = *ws.kernel.dense().scratch;
    post_fit_estimates(ws, stats.design_qr, stats.response_shift, sc.xy_factor, sc.sigma2,
                       targets, scaling, out);
    ws.ranef_ok = recover_ranef_dense(stats, sc, ws.theta, ws.recovery.beta_kernel);
  } else {
    sparse::SparseLmmWorkspace& sw = ws.kernel.sparse_workspace();
    post_fit_estimates(ws, sw.design_qr, sw.response_shift, sw.r_factor, sw.sigma2, targets,
                       scaling, out);
    ws.ranef_ok = sparse::recover_ranef(sw, ws.recovery.beta_kernel);
  }
  return deviance;
}

void estimates_from_factor(LmmWorkspace& ws, Eigen::MatrixXd& l, double sigma2,
                           std::span<const std::uint32_t> targets,
                           const standardize::ColumnScaling& scaling, LmmFit& out) {
  const std::size_t p = ws.recovery.beta.size();
  const kernel::DesignQr identity = kernel::DesignQr::identity(p);
  kernel::ResponseShift none = kernel::ResponseShift::for_dims(p);
  none.clear();
  post_fit_estimates(ws, identity, none, l, sigma2, targets, scaling, out);
  if (ws.kernel.is_dense()) {
    ws.kernel.dense().scratch->ranef.assign(ws.kernel.dense().stats->groupings.n_re, 0.0);
  } else {
    sparse::SparseLmmWorkspace& sw = ws.kernel.sparse_workspace();
    sw.ranef.assign(sw.groupings.n_re, 0.0);
  }
  ws.ranef_ok = true;
}

LmmFit fit_lmm(LmmWorkspace& ws, std::span<const std::uint32_t> targets,
               std::optional<std::span<const double>> warm_theta,
               const standardize::ColumnScaling& scaling) {
  LmmFit out;
  // The dense kernel's statistics and scratch, or the sparse kernel's workspace.
  const bool is_dense = ws.kernel.is_dense();
  kernel::LmmSuffStats* stats = is_dense ? ws.kernel.dense().stats.get() : nullptr;
  LmmFitScratch* sc = is_dense ? ws.kernel.dense().scratch.get() : nullptr;
  sparse::SparseLmmWorkspace* sw = is_dense ? nullptr : &ws.kernel.sparse_workspace();
  const LmmGroupings& lay = is_dense ? stats->groupings : sw->groupings;
  const std::size_t n_theta = ws.theta.size();
  if (lay.n_theta() != n_theta || ws.lower.size() != n_theta || ws.upper.size() != n_theta) {
    throw Fault("fit_lmm: theta or its bounds do not match the layout");
  }
  std::span<double> theta(ws.theta);

  // 1. Theta-free precomputations; the second decides whether the gradient exists.
  if (is_dense) {
    kernel::precompute_balanced_collapse(*stats, *sc);
    kernel::precompute_group_regressions(*stats, *sc);
  }

  // 2. Start values.
  const bool warm = warm_theta.has_value();
  if (warm) {
    const std::size_t len = std::min(warm_theta->size(), n_theta);
    std::copy(warm_theta->begin(), warm_theta->begin() + static_cast<std::ptrdiff_t>(len),
              theta.begin());
    for (std::size_t at : lay.theta_diag) {
      theta[at] = std::isnan(theta[at]) ? kWarmDiagFloor : std::max(theta[at], kWarmDiagFloor);
    }
  } else {
    std::fill(theta.begin(), theta.end(), 0.0);
    for (std::size_t at : lay.theta_diag) theta[at] = 1.0;
  }

  // 3. The objective, sharing the count of finite values with the gradient stage.
  std::uint64_t finite = 0;
  LmmObjective<LmmKernel> objective(ws.kernel, finite);

  // 4-5. Gradient stage.
  const bool gradient_stage = is_dense && n_theta >= kGradientMinSize && sc->n_regressions > 0;
  bool skipped = false;
  Status status = Status::Converged;
  std::uint64_t evals = 0;
  std::uint64_t gradient_stage_evals = 0;
  BfgsStop stop = BfgsStop::PGrad;
  double best = kNaN;  // the stages' value at theta
  if (gradient_stage) {
    auto value = [&](std::span<const double> x) { return objective.deviance(x); };
    auto gradient = [&](std::span<double> g) {
      return sc->n_regressions > 0 && pg_grad::pg_gradient(*stats, *sc, g);
    };
    const optim::bfgs::BfgsResult r =
        optim::bfgs::minimize_projected(ws.bfgs, theta, ws.lower, ws.upper, value, gradient);
    stop = r.stop;
    best = r.f;
    gradient_stage_evals = r.evaluations;
    out.stop = static_cast<std::uint8_t>(r.stop);
    out.grad_evals = r.gradient_evaluations;
    out.decrement = r.decrement;
    const bool good_stop =
        stop == BfgsStop::FDelta || stop == BfgsStop::PGrad || stop == BfgsStop::NoiseFloor;
    bool diag_ok = true;
    for (std::size_t at : lay.theta_diag)
      diag_ok = diag_ok && std::abs(theta[at]) >= kDiagSizeLimit;
    if (good_stop && r.decrement <= kDecrementLimit && diag_ok) {
      skipped = true;
      evals = r.evaluations;
    } else {
      out.fallback = stop == BfgsStop::LineSearch || stop == BfgsStop::MaxIter ||
                     stop == BfgsStop::GradUnavailable || stop == BfgsStop::NonFinite;
    }
  } else {
    out.stop = kNoGradientStage;
    out.grad_evals = 0;
    out.decrement = kNaN;
  }

  // 6. BOBYQA stage.
  if (!skipped) {
    const auto warm_solver = [&]() -> optim::bobyqa::Solver& {
      if (!ws.warm_solver) {
        optim::bobyqa::Config config = ws.optimizer_config;
        config.rhobeg = kWarmRhobeg;
        auto built = optim::bobyqa::Solver::build(n_theta, config);
        if (!built) throw Fault("warm BOBYQA config is valid by construction");
        ws.warm_solver.emplace(std::move(*built));
      }
      return *ws.warm_solver;
    };
    const bool cold = gradient_stage ? (stop == BfgsStop::NonFinite && !warm) : !warm;
    optim::bobyqa::Solver* solver = cold ? &ws.cold_solver : &warm_solver();
    optim::bobyqa::Result r =
        optim::bobyqa_minimize(*solver, objective, theta, ws.lower, ws.upper);
    evals = r.evaluations + gradient_stage_evals;
    // A run whose quadratic model lost its interpolation denominators (status 4) where the
    // criterion is nearly flat along a ridge toward a bound, which it resolves to its last
    // digits: once more from its best point (theta holds it) with the warm radius.
    if (r.status == Status::Degenerate && std::isfinite(r.f)) {
      r = optim::bobyqa_minimize(warm_solver(), objective, theta, ws.lower, ws.upper);
      evals += r.evaluations;
    }
    status = r.status;
    best = r.f;
  }
  out.evals = evals;

  // 7. Convergence; a budget stop still gives estimates.
  out.converged = status == Status::Converged && (skipped || finite >= kFiniteForConvergence);
  const bool usable = status == Status::Converged || status == Status::BudgetExhausted;

  double deviance = kNaN;
  std::uint64_t mask = 0;
  bool any_snapped = false;
  if (usable) {
    // 8-10. Canonical signs, snapping, canonical pinned blocks.
    canonical_signs(lay, theta);
    snap(lay, theta, out.converged, mask, any_snapped);
    if (canonicalize_pinned_blocks(lay, theta)) {
      mask = 0;
      any_snapped = false;
      snap(lay, theta, out.converged, mask, any_snapped);
    }
    // Every variance 0 is a point of the model, the least-squares fit: a search that ended below
    // it (a heavy row leaves the optimum at 0 beside a ridge the search follows) takes it, every
    // diagonal entry on the boundary.
    out.search_value = best;
    out.took_zero = take_zero_if_lower(ws.kernel, theta, best, out.search_theta);
    if (out.took_zero) snap(lay, theta, out.converged, mask, any_snapped);
    // 11-12. Final evaluation, not counted, estimates and random effects.
    deviance = estimates_at(ws, targets, scaling, out);
  }

  if (usable && std::isfinite(deviance)) {
    out.snapped_mask = mask;
    out.boundary = out.converged ? (any_snapped ? 1 : 0) : 2;
    return out;
  }

  // 13. Failure outputs.
  ws.ranef_ok = false;
  if (!is_dense) {
    sw->ranef.clear();
    sw->recovery_bufs.reset();
  }
  LmmRecovery& rec = ws.recovery;
  std::fill(rec.beta.begin(), rec.beta.end(), kNaN);
  for (std::uint32_t c : targets) {
    if (c >= rec.coef_var.size()) throw Fault("fit_lmm: target beyond the coefficients");
    rec.coef_var[c] = kNaN;
    rec.coef_wald[c] = kNaN;
  }
  out.sigma2 = kNaN;
  out.joint_wald = kNaN;
  out.deviance = kNaN;
  out.min_pivot_ratio = kNaN;
  out.min_pivot_index = 0;
  out.snapped_mask = 0;
  out.boundary = 2;
  out.converged = false;
  return out;
}

}  // namespace veltra::lmm
