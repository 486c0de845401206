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
#include "lmm/groupings.h"
#include "lmm/kernel/suff_stats.h"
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
  // The largest prior weight over the median (its power of two) when that is more than
  // kUnresolvedSpread and the group regressions came from cross-product sums only; 0 otherwise.
  double unresolved_weight_spread = 0.0;
  // With it: the row route served the layout but the spread lies past kRowRouteReach.
  bool past_rows_reach = false;
};

// The largest prior weight further above the median weight than this on a layout the row route of the group regressions does
// not serve (nested or crossed groupings, slopes on a second grouping, the sparse kernel), or
// where it declines the data (a group whose random-effect columns are collinear), leave no
// usable optimum: the within-group sums are differences of totals the heaviest rows dominate,
// and measured against an 80-digit optimum the Satterthwaite df of such fits were 5-34% off at
// 1e8 (2e-5 at 1e4: the error grows in proportion to the spread), the variances 1e-4, and from
// 1e12 the log-likelihood too. Below 2^20 that proportion keeps the df within about 0.4%.
inline constexpr double kUnresolvedSpread = 0x1p20;

// One LMM fit on the workspace. design: the standardized n x p design (column-major view);
// y the response; start_theta the handed-on warm start (kernel scale) or empty.
LmmPayload run(lmm::LmmWorkspace& ws, std::vector<double>& working_y, linalg::MatView design,
               std::span<const double> y, std::size_t n, std::size_t p,
               const ids::GroupIds& group_ids, const FitOptions& options,
               std::span<const std::uint32_t> targets, std::span<const double> start_theta,
               const standardize::ColumnScaling& scaling);

// The fit record of an LMM view. x holds the n x p design as fitted (p = x.width()), group
// codes as fitted.
Fit assemble(const LmmPayload& pay, const standardize::DesignColumns& x,
             const ids::GroupIds& group_ids, std::size_t n, std::size_t p,
             const FitOptions& options);

// Counts, per-level column sums and X'X of the dense statistics for an unweighted model with
// one intercept-only grouping; absent otherwise.
std::optional<DesignSummary> design_summary(const LmmPayload& pay, const FitOptions& options);

}  // namespace veltra::fit::lmm_road
