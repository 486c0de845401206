// The linear mixed model road of the fit driver and the assembly of its result.
//
// `run` prepares what the LMM engine needs (response minus offset, divided by a power of two
// near its spread when that is far from unit scale; prior weights divided by a power of two near
// their geometric mean; the dense kernel's statistics in a well-conditioned basis of the
// fixed-effect columns, of the response shifted near zero as lmm/kernel/response_shift.h
// describes), calls `lmm::fit_lmm` and returns the solver's view of the fit. `assemble` turns
// that view into a `Fit`: theta, variance components and random effects on the caller's scale,
// fitted values, the log-likelihood on the caller's weight and response scales, diagnostics and
// notes. `design_summary` keeps what the exact restricted likelihood-ratio test needs of a
// one-grouping random-intercept model.
//
// The moves the road makes beyond the plain fit are tabled in lmm/fit.h.
//
// Memory: the payload borrows the LMM workspace; it must not outlive it or a further fit on it.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fit/fit.h"
#include "fit/options.h"
#include "ids/ids.h"
#include "linalg/view.h"
#include "lmm/deviance_noise.h"
#include "lmm/groupings.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/newton_finish.h"
#include "lmm/workspace.h"
#include "standardize/standardize.h"

namespace veltra::fit::lmm_road {

// The solver's view of an LMM fit.
struct LmmPayload {
  std::span<const double> beta;      // p, caller's columns
  std::span<const double> coef_var;  // p, indexed by column
  std::span<const double> theta;     // kernel scale
  std::span<const double> u;         // kernel layout; empty when unavailable
  std::size_t n = 0;
  double weight_scale = 1.0;
  double theta_bound = 1000.0;  // |theta| of every entry at most this (kernel scale)
  // The power of two the kernel's response was divided by: beta, coef_var, u, sigma2 and
  // objective are the kernel's, on that scale.
  double response_scale = 1.0;
  const lmm::kernel::LmmSuffStats* dense_stats = nullptr;
  linalg::MatView chol;  // design-basis factor of the fixed-effect information
  const lmm::LmmGroupings* groupings = nullptr;
  const standardize::ColumnScaling* kernel_scaling = nullptr;
  double sigma2 = 0.0;  // on the kernel's weight and response scales
  std::uint64_t n_eval = 0;
  std::uint64_t snapped_mask = 0;
  double objective = 0.0;  // profiled deviance without the constant term
  double min_pivot = 0.0;
  std::uint32_t n_grad = 0;
  std::uint8_t outer_status = 255;
  double outer_decrement = 0.0;
  std::uint32_t min_pivot_col = 0;
  std::uint8_t boundary_hit = 2;
  bool converged = false;
  bool gradient_search_fallback = false;
  std::uint8_t criterion = 0;  // 0 REML, 1 ML
  // The largest prior weight over the median (its power of two) when the row route served the
  // layout and that lies past lmm::kernel::kRowRouteReach; 0 otherwise.
  double unresolved_weight_spread = 0.0;
  // The deviance's rounding at the optimum (lmm/deviance_noise.h), measured for weights more
  // than kRowRouteSpread apart on the cross-product routes; absent otherwise.
  std::optional<lmm::DevianceNoise> noise;
  double noise_spread = 0.0;  // the weights' spread, with it
  // With it: the most weight a level's total loses (fit/level_sums.h), over every grouping, in
  // rows of the median weight.
  double share_lost = 0.0;
  // Weights more than kRowRouteSpread apart on the cross-product routes, and the search ended
  // where the profiled deviance is not finite: it left the region where doubles resolve the
  // deviance (noise_spread and share_lost are set with it).
  bool lost_deviance = false;
  // With noise: the Newton step that finished the search where rounding alone left it open.
  std::optional<lmm::NewtonFinish> finish;
};

// The share of a variance (halved: of a covariance parameter away from 0) the deviance's measured
// error may leave open in a fit that stands. Measured on the seeded nested and crossed scans
// against 60-digit optima: fits with rows at 1e9 that reach the optimum (variances to 1e-3)
// leave at most 8.3e-4 open, those whose variances lie 1e-3 or more off 1e-3 and more (1e12:
// 1.1e-2 and more).
inline constexpr double kThetaOpenLimit = 0x1p-10;

// A fit finished by a Newton step has Satterthwaite df only where the deviance's rounding leaves
// at most this share of their second differences over their widened steps (elsewhere the fit
// stands with NaN df and a note): on fits so finished, 1.7e-3 and 3.3e-3 left the df within 0.3%
// of the 60-digit optimum's, 5.3e-2 1.5% off.
inline constexpr double kFinishStencilLimit = 0x1p-8;

// A variance on its bound stands only where the deviance a unit away rises above its rounding
// there by more than 2^8 times it.
inline constexpr double kBoundOpenLimit = 0x1p-8;

// A level whose weight total loses more than this many rows of the median weight (one row at
// 1e18 among eight of weight 1 loses all eight; at 1e12 none; rows far below the bulk, however
// many digits they lose, next to nothing) leaves the variances unresolved however smooth the
// deviance is: the kernel's sums are those of other data.
inline constexpr double kShareLostLimit = 0x1p-10;

// One LMM fit on the workspace. design: the standardized n x p design (column-major view);
// y the response; start_theta the handed-on warm start (kernel scale) or empty.
LmmPayload run(lmm::LmmWorkspace& ws, std::vector<double>& working_y, linalg::MatView design,
               std::span<const double> y, std::size_t n, std::size_t p,
               const ids::GroupIds& group_ids, const FitOptions& options,
               std::span<const std::uint32_t> targets, std::span<const double> start_theta,
               const standardize::ColumnScaling& scaling);

// The fit record of an LMM view. x holds the n x p design as fitted (p = x.width()), y the
// response, group codes as fitted.
Fit assemble(const LmmPayload& pay, const standardize::DesignColumns& x,
             std::span<const double> y, const ids::GroupIds& group_ids, std::size_t n,
             std::size_t p, const FitOptions& options);

// Counts, per-level column sums and X'X of the dense statistics for an unweighted model with
// one intercept-only grouping; absent otherwise.
std::optional<DesignSummary> design_summary(const LmmPayload& pay, const FitOptions& options);

}  // namespace veltra::fit::lmm_road
