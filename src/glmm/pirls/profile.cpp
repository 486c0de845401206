// The plain-double blocked PIRLS with the fixed effects profiled inside the solve: every Newton
// step of u is followed by a step of beta on the border S = X'WX - B'H^-1 B, and u moves with
// beta (du = -C dbeta). In exact mode the iteration follows the Laplace objective
// pdev + log det H: the border gradient carries -1/2 d log det H / d beta, the border optionally
// the curvature K, the beta step is held inside a trust radius, and points are accepted on the
// predicted change of the objective rather than on pdev alone (a point whose objective moved by
// more than the first-order change of log det H allows restarts the u iteration at fixed beta
// until two successive estimates of the objective agree).
#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "family/family.h"
#include "glmm/pirls/border.h"
#include "glmm/pirls/objective_watch.h"
#include "glmm/pirls/blocked_impl.h"
#include "glmm/pirls/profile_rows.h"

namespace veltra::glmm::pirls::blocked {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kMaxEvaluations = 200;
constexpr std::size_t kMaxHalvings = 16;

// The row-major copy of X (and of the coupling rows) is kept only when no dual step is taken
// and the scratch has room for it.
bool rows_cached(const BlockedProblem& pb, const workspace::PirlsScratch<double>& s,
                 const DualStep<double>* step) {
  const std::size_t n = pb.n, gq = pb.n_groups * pb.q, p = pb.x.cols;
  return step == nullptr && p > 0 && s.x_rows.size() >= n * p && s.border_rows.size() >= gq * p;
}

// The scratch's room for the values a pass's kernels share, or an empty span when the pair
// shares none or the scratch has no room.
std::span<double> pass_values_of(const BlockedProblem& pb, workspace::PirlsScratch<double>& s) {
  const std::size_t size = pass_values_size(pb.family, pb.n);
  if (size == 0 || s.pass_values.size() < size) return {};
  return std::span<double>(s.pass_values.data(), size);
}

BorderRoute border_route(bool cached, std::size_t p) {
  const bool row_major = cached && p <= kBorderMaxCols;
  return row_major ? BorderRoute::RowMajor : p <= kBorderMaxCols ? BorderRoute::Column : BorderRoute::Dense;
}

void check_shapes(const BlockedProblem& pb, std::span<const double> beta, const BetaStep& bs,
                  const workspace::PirlsScratch<double>& s, const DualStep<double>* step,
                  linalg::MutMatView x_profiled) {
  const std::size_t n = pb.n, q = pb.q, gq = pb.n_groups * q, p = pb.x.cols;
  pirls::detail::require(
      s.u.size() >= gq && s.u_prev.size() >= gq && s.rhs.size() >= gq && s.blocks.size() >= gq * q &&
          s.lambda.size() >= q * q && s.zl_rows.size() >= n * q && s.eta_fixed.size() >= n &&
          pb.slopes.size() >= n * (q - 1) && pb.group_of_row.size() >= n && beta.size() >= p &&
          bs.beta_prev.size() >= p && bs.border_grad.size() >= p && bs.border.rows == p &&
          bs.border.cols == p && bs.coupling.rows >= gq && bs.coupling.cols >= p &&
          bs.solved_coupling.rows >= gq && bs.solved_coupling.cols >= p &&
          bs.solved_coupling.row_stride == 1,
      "pirls_solve_blocked: profile buffers do not fit the shape");
  if (bs.exact != nullptr) {
    pirls::detail::require(bs.exact->mode_anchor.size() >= gq, "pirls_solve_blocked: exact-profile buffers do not fit the shape");
  }
  const BorderRoute route = border_route(rows_cached(pb, s, step), p);
  pirls::detail::require(route != BorderRoute::Column && route != BorderRoute::Dense ? true
                             : x_profiled.rows >= n && x_profiled.cols >= p && x_profiled.row_stride == 1,
                         "pirls_solve_blocked: x_profiled does not fit the design");
}

// What follows a step of the iteration: the next step of the same pass, a new evaluation
// (within the evaluation budget), or failure.
enum class Next : std::uint8_t { Proceed, Evaluate, Fail };

// One profiled solve: the problem, the buffers it works in and the state its steps share.
struct ProfileSolve {
  const BlockedProblem& pb;
  const double tol;
  const std::span<double> beta;
  const BetaStep& bs;
  workspace::PirlsScratch<double>& s;
  DualStep<double>* const step;
  const linalg::MutMatView x_profiled;
  const std::size_t n, q, G, gq, p;
  ExactProfileBufs* const ex;
  const bool exact;
  const bool cached;
  const BorderRoute route;
  const FixedRows xr;
  const std::span<double> u, u_prev;
  // Exact mode: the modes of the last point accepted on the Laplace objective.
  const std::span<double> saved_u;
  const bool second;
  BlockedFactor<double> view;
  // The pass's shared values (empty when the pair has none): filled at each accepted point.
  const std::span<double> shared;
  const bool probit;
  const ProfileRows rows;
  const std::span<const double> factors;
  const linalg::MatView c_view;

  std::size_t min_evals = 0;
  std::uint32_t evaluations = 0;
  std::size_t halvings = 0, inner_halvings = 0;
  double reference = kInf, inner_reference = kInf;
  ObjectiveWatch watch;
  bool has_reference = false;
  bool restart = false, trust_active = false;
  double restart_objective = kInf, objective_acc = kInf, slack = 0.0;
  double deviance_last = 0.0, penalty_last = 0.0, logdet_last = 0.0;
  TrustState trust;
  // Of the current pass: the penalized deviance of the evaluated point and half log det H.
  double pdev = 0.0, half_logdet = 0.0;

  ProfileSolve(const BlockedProblem& problem, double tolerance, std::span<double> beta_in,
               const BetaStep& step_rule, workspace::PirlsScratch<double>& scratch,
               DualStep<double>* dual_step, linalg::MutMatView x_prof)
      : pb(problem), tol(tolerance), beta(beta_in), bs(step_rule), s(scratch), step(dual_step),
        x_profiled(x_prof), n(pb.n), q(pb.q), G(pb.n_groups), gq(G * q), p(pb.x.cols), ex(bs.exact),
        exact(ex != nullptr), cached(rows_cached(pb, s, step)), route(border_route(cached, p)),
        xr{cached ? std::span<const double>(s.x_rows.data(), n * p) : std::span<const double>(), pb.x, p},
        u(s.u.data(), gq), u_prev(s.u_prev.data(), gq),
        saved_u(exact ? std::span<double>(ex->mode_anchor.data(), gq) : std::span<double>()),
        second(step != nullptr && step->enabled),
        view{std::span<double>(s.blocks), std::span<double>(s.rhs), std::span<const double>(s.zl_rows),
             pb.group_of_row, pb.shape, q, G, gq, pb.family},
        shared(pass_values_of(pb, s)),
        probit(pb.family.tag == spec::FamilyTag::Binomial && pb.family.link == 1),
        rows{pb.family, pb.shape, pb.y.first(n), pb.prior_weights.first(n),
             std::span<const double>(s.eta.data(), n), std::span<const double>(s.mu.data(), n),
             std::span<const double>(s.weights.data(), n), std::span<const double>(s.zl_rows.data(), n * q),
             pb.group_of_row.first(n), n, q, G, shared},
        factors(s.blocks.data(), gq * q),
        c_view{bs.solved_coupling.data, gq, p, 1, bs.solved_coupling.col_stride},
        watch{huge_objective(pb.prior_weights.first(n))} {}

  PirlsOutcome<double> unconverged() const { return PirlsOutcome<double>{deviance_last, penalty_last, logdet_last, false}; }

  void refresh() {
    if (cached) {
      refresh_eta_fixed_rows(std::span<const double>(s.x_rows.data(), n * p), p,
                             std::span<const double>(beta), s.eta_fixed, n, pb.offset);
    } else {
      refresh_eta_fixed<double>(pb.x, std::span<const double>(beta), s.eta_fixed, n, p, pb.offset);
    }
  }

  double penalty_of() const {
    double pen = 0.0;
    for (std::size_t k = 0; k < gq; ++k) pen = pen + u[k] * u[k];
    return pen;
  }

  void halve_beta() {
    for (std::size_t j = 0; j < p; ++j) beta[j] = (beta[j] + bs.beta_prev[j]) / 2.0;
    refresh();
  }

  // Start: the row-major X, eta's fixed part, the rows of Z Lambda
  // (zl_ik = sum_{m >= k} z_im lambda_mk, z_i0 = 1) and the anchors at the starting point.
  void start() {
    if (cached) fill_x_rows(pb.x, s.x_rows, n, p);
    refresh();
    for (std::size_t i = 0; i < n; ++i) {
      const double* z = pb.slopes.data() + i * (q - 1);
      for (std::size_t k = 0; k < q; ++k) {
        double acc = 0.0;
        for (std::size_t m = k; m < q; ++m) acc = acc + (m == 0 ? 1.0 : z[m - 1]) * s.lambda[m * q + k];
        s.zl_rows[i * q + k] = acc;
      }
    }
    std::fill(u_prev.begin(), u_prev.end(), 0.0);
    std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), bs.beta_prev.begin());
    std::fill(saved_u.begin(), saved_u.end(), 0.0);
    if (step != nullptr) {
      step->valid = true;
      min_evals = step->min_evals;
    }
    penalty_last = penalty_of();
  }

  // The failure path: shrink the radius after a rejected beta step, halve u (towards the last
  // exact-mode anchor) and beta. False when the step has been halved 16 times.
  bool fall_back(bool towards_anchor_of_u_prev) {
    if (trust.stepped != 0 && trust_active) shrink_radius(trust);
    trust.stepped = 0;
    if (halvings >= kMaxHalvings) return false;
    ++halvings;
    const std::span<const double> from = towards_anchor_of_u_prev ? std::span<const double>(u_prev)
                                                                 : std::span<const double>(u);
    const std::span<const double> to = exact ? std::span<const double>(saved_u) : std::span<const double>(u_prev);
    for (std::size_t k = 0; k < gq; ++k) u[k] = (from[k] + to[k]) / 2.0;
    halve_beta();
    return true;
  }

  // Evaluate the point (eta, mu, weights, deviance) and accept it on the penalized deviance:
  // while the u iteration restarts at fixed beta, a worse point halves u alone; otherwise a
  // non-finite point (or, outside exact mode, a worse one) halves both u and beta.
  Next evaluate_and_accept() {
    const double sum_y_eta = view.eta_from_mode(std::span<const double>(u), std::span<const double>(s.eta_fixed),
                                                std::span<double>(s.eta), pb.y, n);
    // The probit's shared densities come from the pass itself (the same bits).
    const auto pass = pirls::detail::family_pass_rows<double>(pb.family, pb.y, pb.prior_weights, pb.shape,
                                                              pb.rows_flag, sum_y_eta, std::span<double>(s.eta),
                                                              std::span<double>(s.mu), std::span<double>(s.weights), n,
                                                              probit ? shared : std::span<double>());
    ++evaluations;
    deviance_last = pass.deviance;
    pdev = pass.deviance + penalty_of();
    const bool finite = !pass.invalid && std::isfinite(pdev);

    if (has_reference && (!finite || pdev - inner_reference > tol * (std::fabs(pdev) + 1.0))) {
      if (inner_halvings >= kMaxHalvings) return Next::Fail;
      ++inner_halvings;
      for (std::size_t k = 0; k < gq; ++k) u[k] = (u[k] + u_prev[k]) / 2.0;
      return Next::Evaluate;
    }
    const bool accepted = finite && (exact || pdev - reference <= tol * (std::fabs(pdev) + 1.0));
    if (!accepted) return fall_back(false) ? Next::Evaluate : Next::Fail;
    return Next::Proceed;
  }

  // At an accepted point: build and factor the blocks, take the Newton step of u (and, with a
  // dual step, the second step on the observed-weight blocks).
  Next newton_step_of_u() {
    std::copy(u.begin(), u.end(), u_prev.begin());
    if (!exact) {
      reference = pdev;
      halvings = 0;
      std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), bs.beta_prev.begin());
    }
    if (!shared.empty() && !probit) fill_pass_values(pb.family, rows.eta, rows.mu, shared);
    if (step == nullptr) observed_weights_rows(rows, std::span<double>(s.weights));
    if (cached) {
      fused_profile_rows(rows, std::span<const double>(s.x_rows.data(), n * p), p, s.blocks, s.rhs,
                         s.border_rows);
    } else {
      view.scatter(std::span<const double>(s.weights), std::span<const double>(s.mu),
                   std::span<const double>(s.eta), pb.y, pb.prior_weights, n, step);
    }
    for (std::size_t k = 0; k < gq; ++k) s.rhs[k] -= u[k];
    if (second) std::copy(s.rhs.begin(), s.rhs.begin() + static_cast<std::ptrdiff_t>(gq), step->step.begin());
    const std::optional<double> factored = view.factor_logdet();
    if (!factored) {
      if (!exact) return Next::Fail;
      if (!fall_back(true)) return Next::Fail;
      has_reference = false;
      restart_objective = kInf;
      return Next::Evaluate;
    }
    view.solve_in_place();
    for (std::size_t g = 0; g < G; ++g) {
      double* ug = u.data() + g * q;
      for (std::size_t k = 0; k < q; ++k) ug[k] += s.rhs[g * q + k];
      if (!second) continue;
      std::span<double> b(step->obs_blocks.data() + g * q * q, q * q);
      for (std::size_t j = 0; j < q; ++j) b[j * (q + 1)] += 1.0;
      if (linalg::block_chol(b, q)) {
        std::span<double> sg(step->step.data() + g * q, q);
        workspace::glmm_block_solve<double>(std::span<const double>(b), q, sg);
        for (std::size_t k = 0; k < q; ++k) ug[k] = u_prev[g * q + k] + sg[k];
      } else {
        step->valid = false;
      }
    }
    half_logdet = *factored;
    logdet_last = half_logdet;
    return Next::Proceed;
  }

  // Exact mode: judge the point on the predicted Laplace objective. Restart the u iteration at
  // fixed beta while two estimates of the objective disagree, reject (halving towards the
  // anchor) a point that moved by more than the change of log det H allows, otherwise make it
  // the new anchor.
  Next laplace_acceptance() {
    const double logdet_change = logdet_gradient_rows(rows, xr, factors, u, u_prev, *ex);
    complete_logdet_beta_gradient(rows, xr, *ex);
    const double objective_new = pdev + 2.0 * half_logdet + logdet_change;
    const double thr = tol * (std::fabs(objective_new) + 1.0);
    bool do_restart = false, restart_check = false;
    double allowed = 0.0;
    if (restart) {
      if (std::fabs(objective_new - restart_objective) > thr) do_restart = true;
      allowed = thr;
    } else {
      allowed = std::fabs(logdet_change) + thr + slack;
      restart_check = trust_active;
    }
    const bool rejected = !do_restart && (objective_new - objective_acc > allowed || !std::isfinite(objective_new));
    if (!do_restart && restart_check && !rejected && objective_new - objective_acc > thr &&
        std::fabs(logdet_change) > thr) {
      do_restart = true;
      objective_acc = kInf;
    }
    if (do_restart) {
      inner_halvings = 0;
      has_reference = true;
      restart = true;
      inner_reference = pdev;
      restart_objective = objective_new;
      return Next::Evaluate;
    }
    judge_step(trust, objective_new, objective_acc, allowed, trust_active);
    if (rejected) {
      if (halvings >= kMaxHalvings) return Next::Fail;
      ++halvings;
      for (std::size_t k = 0; k < gq; ++k) u[k] = (u_prev[k] + saved_u[k]) / 2.0;
      halve_beta();
      has_reference = false;
      restart_objective = kInf;
      return Next::Evaluate;
    }
    std::copy(u_prev.begin(), u_prev.end(), saved_u.begin());
    std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), bs.beta_prev.begin());
    halvings = 0;
    has_reference = false;
    restart_objective = kInf;
    trust_active = std::isfinite(objective_acc);
    objective_acc = objective_new;
    slack = std::fabs(logdet_change);
    return Next::Proceed;
  }

  // The profile step proper: the border S and gradient g (in exact mode with the log-det
  // gradient and, when the trust region asks for it, its curvature), solved into the beta step.
  Next beta_step() {
    profile_border(route, rows, xr, factors, std::span<const double>(u_prev), s.border_rows,
                   bs.coupling, bs.solved_coupling, x_profiled, bs.border, bs.border_grad);
    if (exact) {
      for (std::size_t j = 0; j < p; ++j) bs.border_grad[j] += -0.5 * ex->ld_grad_beta[j];
      const bool triggered = trust.radius_cut != 0 || evaluations >= 9 || restart || watch.damping;
      const bool compute = curvature_control(trust, ex->exact_flag, triggered);
      if (compute) {
        logdet_beta_curvature(*ex, xr, c_view, rows);
      } else {
        ex->curvature_matrix.setZero();
      }
    }
    return border_solve(bs.border, bs.border_grad, bs.solve_scratch, ex, trust) ? Next::Proceed : Next::Fail;
  }

  // beta += s, u -= C s; halved again while the objective watch damps an oscillation.
  void move_along_step() {
    for (std::size_t j = 0; j < p; ++j) beta[j] += bs.border_grad[j];
    for (std::size_t k = 0; k < gq; ++k) {
      double d = 0.0;
      for (std::size_t j = 0; j < p; ++j) d = d + c_view(k, j) * bs.border_grad[j];
      u[k] -= d;
    }
    refresh();
    if (watch.damping) {
      trust.step_scale *= 0.5;
      for (std::size_t k = 0; k < gq; ++k) u[k] = u_prev[k] + (u[k] - u_prev[k]) / 2.0;
      for (std::size_t j = 0; j < p; ++j) beta[j] = bs.beta_prev[j] + (beta[j] - bs.beta_prev[j]) / 2.0;
      refresh();
    }
  }

  // The objective the convergence test watches (pdev, plus log det H in exact mode).
  double objective_after_step() {
    penalty_last = penalty_of();
    return deviance_last + penalty_last + (exact ? 2.0 * half_logdet : 0.0);
  }

  PirlsOutcome<double> outcome_at_mode() {
    const auto at_mode = evaluate_at_mode<double>(view, pb.family, pb.y, pb.prior_weights, pb.shape,
                                                  pb.rows_flag, std::span<const double>(s.eta_fixed),
                                                  std::span<const double>(u), std::span<double>(s.eta),
                                                  std::span<double>(s.mu), std::span<double>(s.weights), n);
    if (!at_mode) return PirlsOutcome<double>{};
    return PirlsOutcome<double>{at_mode->first, penalty_last, at_mode->second, true};
  }
};

}  // namespace

PirlsOutcome<double> profile_solve(const BlockedProblem& pb, double tol, std::span<double> beta,
                                   const BetaStep& bs, workspace::PirlsScratch<double>& s,
                                   DualStep<double>* step, linalg::MutMatView x_profiled) {
  check_shapes(pb, beta, bs, s, step, x_profiled);
  ProfileSolve solve(pb, tol, beta, bs, s, step, x_profiled);
  solve.start();
  for (;;) {
    Next next = solve.evaluate_and_accept();
    if (next == Next::Proceed) next = solve.newton_step_of_u();
    if (next == Next::Proceed && solve.exact) next = solve.laplace_acceptance();
    if (next == Next::Proceed) next = solve.beta_step();
    if (next == Next::Fail) return PirlsOutcome<double>{};
    if (next == Next::Evaluate) {
      if (solve.evaluations >= kMaxEvaluations) return solve.unconverged();
      continue;
    }
    solve.move_along_step();
    const double objective = solve.objective_after_step();
    if (solve.evaluations >= solve.min_evals && solve.watch.converged(objective, tol)) return solve.outcome_at_mode();
    if (solve.evaluations >= kMaxEvaluations) return solve.unconverged();
    solve.watch.record(objective, step == nullptr);
  }
}

}  // namespace veltra::glmm::pirls::blocked
