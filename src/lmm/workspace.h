// lmm::LmmWorkspace: the whole mutable state of one linear mixed model fit.
//
// It holds the deviance kernel with its accumulated data, the optimizer states (the cold BOBYQA
// solver built with the workspace, the warm one built by the first fit that needs it, the
// projected-BFGS state), theta with its bounds, the prior-weight buffer with its power-of-two
// scale, and the post-fit buffers `LmmRecovery`. The fit driver of the fit workspace builds it
// once per fit with every setting frozen, fills the kernel and the weights, calls
// `lmm::fit_lmm` once and reads the results back.
//
// Optimizer configuration for n = n_theta parameters: 2n + 1 interpolation points when n < 3,
// else ceil(3n/2) + 1; rhobeg 0.5, rhoend 1e-6, target -inf; then `apply_campaign_overrides`
// (budget, restart policy, environment formulas).
// Memory: every buffer is sized here; a fit allocates only small temporaries.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <vector>

#include "lmm/groupings.h"
#include "lmm/lmm_kernel.h"
#include "optim/bfgs.h"
#include "optim/bobyqa.h"

namespace veltra::lmm {

// Post-fit buffers of the fixed effects.
struct LmmRecovery {
  std::vector<double> beta;         // p, caller's columns (NaN when the fit failed)
  std::vector<double> beta_kernel;  // p, kernel basis
  std::vector<double> coef_var;     // p, written at the targets
  std::vector<double> coef_wald;    // p, written at the targets
  std::vector<double> work;         // p
  Eigen::MatrixXd w_cols;           // p x p: column c = L^-1 (caller contrast of c)
  Eigen::MatrixXd gs_scratch;       // p x targets
  std::vector<double> gs_rhs;       // targets

  static LmmRecovery for_dims(std::size_t p, std::size_t n_targets);
};

struct LmmWorkspace {
  LmmKernel kernel;
  LmmRecovery recovery;
  optim::bobyqa::Solver cold_solver;
  std::optional<optim::bobyqa::Solver> warm_solver;
  optim::bfgs::BfgsState bfgs;
  std::vector<double> theta;
  std::vector<double> lower;
  std::vector<double> upper;
  // Prior weights divided by weight_scale; empty without weights.
  std::vector<double> row_weights;
  optim::bobyqa::Config optimizer_config;
  double weight_scale = 1.0;
  // The power of two the kernel's response (and offset) was divided by; 1 near unit scale.
  double response_scale = 1.0;
  // What the Satterthwaite stencil's steps are multiplied by (satterthwaite::PassInputs); set by
  // the fit road from the measured rounding of the deviance, 1 otherwise.
  double stencil_step_scale = 1.0;
  // The last random-effect recovery succeeded (the kernel's u is then valid).
  bool ranef_ok = false;
  // The fit ended at every variance 0 with its estimates from the rows (fit/zero_variance.h),
  // not from the kernel: the Satterthwaite record is then the residual one.
  bool least_squares_point = false;
  // Set by the fit road: the Satterthwaite second differences keep more rounding than the df
  // tolerate (the share it leaves of them); 0 when they are resolved.
  double stencil_unresolved = 0.0;

  // Layout, kernel variant, solver and buffers for p fixed-effect columns and n_targets targets.
  static LmmWorkspace build(std::size_t p, LmmGroupings layout, Criterion criterion,
                            std::size_t n_targets);

  // The layout, whichever kernel holds it.
  const LmmGroupings& groupings() const;
  std::size_t n_theta() const { return theta.size(); }
};

// The BOBYQA configuration of the covariance search for n parameters, before the campaign
// overrides.
optim::bobyqa::Config base_config(std::size_t n);

}  // namespace veltra::lmm
