// The gradient stages of a GLMM fit: the objective `GradSearch`, the bounded quasi-Newton search
// over it with its stop codes, column escape and decision, and the BOBYQA polish that finishes
// a search whose end is not clean.
//
// The search vector is (theta, the fixed effects in search coordinates of BetaScale, and for a
// Gamma fit with an estimated dispersion its log dispersion). The quasi-Newton loop is
// optim::bfgs::minimize_projected with the GLMM settings; the stage adds what only the GLMM needs:
// the escape of covariance columns stuck near zero (a column of norm below 0.005 can sit in a
// flat valley of the Laplace deviance where the gradient vanishes) and the decision between
// accepting the point, polishing it without derivatives, or handing the fit to the
// derivative-free stages.
//
// Gradient over (theta, beta in design coordinates), then the chain rule into search
// coordinates; the Gamma log-dispersion entry is analytic. Laplace fits of the blocked and
// structured layouts take the closed-form assembly (glmm/assembled/assemble.h) at the mode of
// the last evaluation, packed-row Laplace fits with a dense system (fewer than 256 modes) the
// packed assembly (glmm/assembled/packed_assemble.h), those with a sparse system in its Schur
// form the same terms from the factor's own entries (glmm/assembled/packed_schur_gradient.h),
// and quadrature fits that
// agq_gradient::covers the analytic gradient of the quadrature deviance (grad_search_agq.cpp). Where none of these applies, or the
// assembly fails (its own observed-information system does not factor), there is no gradient:
// the search ends with stop code 4 and the derivative-free stages take over. Differencing the
// deviance instead would cost 2 (R + p) inner solves per step and give the line search a
// gradient no better than the noise of the inner solve. Reference: Nocedal and Wright,
// "Numerical Optimization", 2nd ed., chapters 3 (Armijo backtracking), 6 (BFGS), 16 (gradient
// projection).
// Memory: every buffer is the workspace's or sized once per fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "glmm/agq/gradient.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"
#include "lmm/groupings.h"
#include "optim/bfgs.h"
#include "optim/bobyqa.h"
#include "optim/optim.h"

namespace veltra::glmm {

// The objective of the gradient stages: (ok, f) at a search point, the gradient at the point of
// the last evaluation, and the hand-over of the mode of the last evaluation to later solves.
class StageObjective : public optim::GradObjective {
 public:
  // ok: f is finite and the inner solve converged.
  virtual std::pair<bool, double> evaluate(std::span<const double> x) = 0;
  // The mode of the last evaluation becomes the start of every later inner solve.
  virtual void keep_mode() = 0;
  std::optional<double> value(std::span<const double> x, double /*radius*/) override {
    const auto [ok, f] = evaluate(x);
    if (!ok) return std::nullopt;
    return f;
  }
};

// The Laplace objective of the gradient stages on a workspace.
class GradSearch final : public StageObjective {
 public:
  // dispersion: the Gamma dispersion handed to every evaluation when it is not searched (the
  // held value, else 1); sum_log_response: sum of log y (Gamma). failed: the failed-points list.
  GradSearch(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
             bool dispersion_searched, double dispersion, double sum_log_response,
             std::vector<double>& failed);

  std::pair<bool, double> evaluate(std::span<const double> x) override;
  // g[0..R+p) at the last evaluated point (assembled), the log-dispersion entry
  // 2A - pdev - 0.5 sum theta_i g_i when searched; false after a failed evaluation, with a
  // linear predictor beyond the family's guard, or when no closed-form gradient is available
  // (the assembly failed, or this fit has none).
  bool gradient(std::span<double> g) override;
  // Gamma inverse link with the dispersion searched: (k, 1 / C), C the curvature in the log
  // dispersion, when C is positive and finite.
  std::optional<std::pair<std::size_t, double>> start_curvature() override;
  void keep_mode() override;
  // Quadrature fits that agq_gradient::covers: the gradient becomes the analytic gradient of the
  // quadrature deviance, with gd's row index rebuilt for the fit's clusters by the caller.
  void use_quadrature_gradient(agq_gradient::AgqGd& gd) { agq_ = &gd; }

  std::size_t size() const { return n_theta_ + p_ + (dispersion_searched_ ? 1 : 0); }

 private:
  double laplace_at(std::span<const double> point, std::uint32_t& unconverged);
  // The closed-form gradient at the mode of the last evaluation; false when this fit has none
  // (quadrature, the packed layout) or the assembly failed.
  bool assembled_gradient(std::span<double> g);
  // g[0..R+p) from agq_gradient::assemble at the last evaluated point, in search coordinates;
  // false when it fails or an entry is not finite.
  bool quadrature_gradient(std::span<double> g);
  // The prior weights of the last evaluation's solve: a Gamma dispersion is divided into them
  // (the workspace's weights_work).
  std::span<const double> evaluation_weights() const;
  // The chain rule of g's fixed-effect entries from design into search coordinates.
  void to_search_coordinates(std::span<double> g) const;

  workspace::GlmmWorkspace& ws_;
  const deviance::DevianceData& data_;
  std::vector<double>& failed_;
  std::vector<double> point_;  // R + p: theta, fixed effects in design coordinates
  std::size_t n_theta_ = 0, p_ = 0;
  double dispersion_ = 1.0;
  double log_dispersion_ = 0.0;
  double sum_log_response_ = 0.0;
  double last_pdev_ = 0.0;
  bool dispersion_searched_ = false;
  bool last_ok_ = false;
  agq_gradient::AgqGd* agq_ = nullptr;  // set: the quadrature gradient
};

// The GLMM settings of the quasi-Newton loop, from the workspace's.
optim::bfgs::BfgsSettings grad_settings(const workspace::GlmmWorkspace& ws);

enum class GradOutcome : std::uint8_t { Accepted = 0, Fallback = 1, Polish = 3 };

struct GradStageResult {
  optim::bfgs::BfgsStop stop = optim::bfgs::BfgsStop::NonFinite;
  std::uint64_t grad_count = 0;
  std::uint64_t evaluations = 0;  // values: start, trials and escape doublings
  double decrement = 0.0;
  double value = 0.0;             // best value at x
  bool escape_kept = false;
  bool diverged = false;          // a diagonal theta reached |theta| >= 100
  bool fallback_note = false;     // stop codes 2 and 3 without divergence
  GradOutcome outcome = GradOutcome::Fallback;
};

// Doubles every covariance column of squared norm s with 0 < 4 s <= 1e-4 while that lowers the
// value below best (keeping the mode), halving back otherwise. Returns whether any doubling was
// kept; counts its evaluations.
bool column_escape(StageObjective& obj, const lmm::LmmGroupings& groupings, std::span<double> x,
                   double& best, std::uint64_t& evaluations);

// The decision after the search (and escape).
GradOutcome grad_decision(const lmm::LmmGroupings& groupings, std::span<const double> x,
                          optim::bfgs::BfgsStop stop, double decrement, bool escape_kept,
                          bool& diverged);

// The search from x (updated in place) within [lower, upper], the escape and the decision.
// Empties `failed` on the polish and fallback outcomes.
GradStageResult run_grad_stage(StageObjective& obj, optim::bfgs::BfgsState& state,
                               std::span<double> x, std::span<const double> lower,
                               std::span<const double> upper,
                               const optim::bfgs::BfgsSettings& settings,
                               const lmm::LmmGroupings& groupings, std::vector<double>& failed);

struct PolishResult {
  bool accepted = false;
  bool limit_stop = false;
  std::uint64_t evaluations = 0;
  std::uint64_t finite_count = 0;
  double best = 0.0;
};

// BOBYQA on obj from x (its best point left in x), best starting at start_best. Accepted when
// two values were finite, best is finite and the run converged away from every failed point, or
// stopped at its budget (limit_stop).
PolishResult polish_run(optim::bobyqa::Solver& solver, StageObjective& obj, std::span<double> x,
                        std::span<const double> lower, std::span<const double> upper,
                        double start_best, const std::vector<double>& failed);

// The Gamma log dispersion x[k] tried at its lower bound: kept when ok and below best (best and
// the saved mode follow). The unconverged counter is restored. Returns whether it was kept.
bool dispersion_lower_probe(StageObjective& obj, std::span<double> x, std::size_t k, double lower_k,
                            double& best, std::uint32_t& unconverged);

}  // namespace veltra::glmm
