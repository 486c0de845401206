// lmm::fit_lmm: the fit driver of a linear mixed model whose data are already reduced into an
// `LmmWorkspace`.
//
// It minimises the profiled REML or ML deviance over theta: first, on dense single-grouping
// models with at least 3 theta entries, a projected BFGS stage on the analytic gradient; then,
// unless that stage ended well (f-change, projected-gradient or noise-floor stop with a
// decrement <= 1e-8 and every diagonal entry at least 1e-3 in magnitude), a bounded BOBYQA stage
// (the warm solver, rhobeg 0.1, after a gradient stage or with a warm start; the cold one,
// rhobeg 0.5, otherwise and after a non-finite start without warm start). It then makes every
// factor column's diagonal non-negative, snaps diagonal entries at or below 1e-4 to exactly 0,
// refactors pinned blocks canonically, compares the search's value with the deviance at every
// variance 0 (one evaluation; theta becomes 0 where that is lower), evaluates the deviance once
// more and derives the fixed
// effects on the caller's columns (adding back the kernel's response shift), sigma^2,
// per-target variances and Wald values, the joint Wald value and the random effects.
// Reference: Bates, Maechler, Bolker & Walker (2015), J. Stat. Softw. 67(1), section 3 (the
// profiled deviance and its estimates); Powell (2009) for BOBYQA.
//
// The moves a fit may make beyond that one, in the order a fit meets them. Each is taken only
// when its trigger holds; otherwise the fit is the plain one above. Files are under src/; most
// moves are the fit road's (fit/lmm_road.cpp), around the call of fit_lmm.
//
// move                         taken when                             may change in the answer
// ---------------------------  -------------------------------------  -----------------------------
// response over a power of 2   the response's spread past 2^+-64      nothing (the power maps back
// fit/lmm_road.cpp                                                    exactly)
//
// least-squares recentring     fixed effects that explain all but     the kernel's data only:
// fit/lmm_road.cpp,            2^-10 of the centred response          digits of the deviance
// lmm/kernel/response_shift.*
//
// theta bound at the weights'  prior weights                          the bound 1000 becomes 1000
// centre                                                              sqrt(scale / centre): the
// fit/lmm_road.cpp,                                                   same bound at every scale of
// fit/weight_scale.cpp                                                the weights; points on it
//
// row route                    weights more than 2^16 apart on one    the group regressions from
// lmm/kernel/row_regressions.* grouping (with or without slopes)      the rows: digits of the
//                                                                     deviance; scale by the
//                                                                     median weight
//
// the row route's reach        the largest weight past 2^80 times     fails: precision note and
// fit/lmm_road.cpp             the median on that route               its cause
//
// zero-variance point          every fit with a usable end: one       theta to 0 (every diagonal
// lmm/fit.cpp,                 evaluation at theta = 0; with weights  on the boundary) where the
// fit/zero_variance.*,         more than 2^16 apart on the row route  deviance there is below the
// fit/lmm_road.cpp             the point's deviance and estimates     search's end
//                              from the rows (ols::spread_triangle);
//                              off it the end stands
//
// measured rounding            weights more than 2^16 apart off the   fails where a variance is
// lmm/deviance_noise.*,        row route, a converged fit             left open by more than 2^-10,
// fit/lmm_road.cpp                                                    one on its bound is not told
//                                                                     from the interior, or a
//                                                                     level lost its light rows
//                                                                     (fit/level_sums.*)
//
// Newton finish                rounding alone leaves the end open     one Newton step over wide
// lmm/newton_finish.*,         and the least a step could leave is    differences: the point
// fit/lmm_road.cpp             within 4 times the limit
//
// ridge move                   an entry at or past 64 at the end      the bound's point (that entry
// fit/lmm_road.cpp             (settle_at_limit)                      on its bound, the others re-
//                                                                     searched) where its deviance
//                                                                     is lower, or above by no more
//                                                                     than the measured rounding;
//                                                                     verdict upper_limit from
//                                                                     1 - 2^-10 of the bound
//
// lost deviance                the search ends where the deviance is  fails: precision note and
// fit/lmm_road.cpp             not finite, weights far apart          its cause
//
// stencil widening             the measured rounding above 2^-10 of   the Satterthwaite steps (up
// fit/lmm_road.cpp,            the default second differences         to 64 times): the df
// lmm/satterthwaite_pass.cpp
//
// stencil cap                  every Satterthwaite step: at most      the steps of entries far
// lmm/satterthwaite.h          64 x 3e-4 of its block's largest       below their block's largest:
//                              entry                                  the df
//
// unresolved df                a Newton-finished fit whose rounding   df NaN and a
// fit/lmm_road.cpp,            leaves more than 2^-8 of the widened   satterthwaite_curvature note
// fit/dispatch.cpp             second differences                     with its share (df asked);
//                                                                     the fit stands
//
// Inputs: a workspace whose kernel holds the accumulated data; targets below p; warm theta on
// the kernel scale. Memory: every buffer belongs to the workspace; the fit allocates only small
// temporaries (the list of theta blocks, theta at 0 for the zero-variance point).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lmm/workspace.h"
#include "standardize/standardize.h"

namespace veltra::lmm {

// `stop` when no gradient stage ran.
inline constexpr std::uint8_t kNoGradientStage = 0xff;

struct LmmFit {
  double sigma2 = 0.0;             // residual variance at the final theta; NaN on failure
  std::uint64_t evals = 0;         // deviance evaluations of both stages (not the final one)
  double joint_wald = 0.0;         // joint Wald chi-square of the targets; NaN on failure
  std::uint64_t snapped_mask = 0;  // bit i: diagonal theta_diag[i] snapped to 0 (converged only)
  double deviance = 0.0;           // profiled deviance at the final theta; NaN on failure
  double min_pivot_ratio = 0.0;    // of the fixed-effect factor; NaN on failure
  std::uint32_t min_pivot_index = 0;
  std::uint64_t grad_evals = 0;          // gradient evaluations of the gradient stage
  std::uint8_t stop = kNoGradientStage;  // optim::bfgs::BfgsStop, or kNoGradientStage
  double decrement = 0.0;                // at the end of the gradient stage
  std::uint8_t boundary = 2;  // 0 interior, 1 a diagonal snapped, 2 not converged or failed
  bool converged = false;
  bool fallback = false;  // the gradient stage ran and ended badly, so BOBYQA ran
  // The search's value where it ended (before the comparison with every variance 0), and
  // whether that comparison moved theta to 0.
  double search_value = 0.0;
  bool took_zero = false;
  std::vector<double> search_theta;  // with took_zero: where the search ended
};

// At ws.theta: evaluates the deviance (not counted) and, where it is finite, sets out's deviance,
// fixed effects, sigma^2, variances, Wald values and pivot, and recovers the random effects, as
// the end of fit_lmm does. Returns the deviance. For a fit whose theta was moved after fit_lmm.
double estimates_at(LmmWorkspace& ws, std::span<const std::uint32_t> targets,
                    const standardize::ColumnScaling& scaling, LmmFit& out);

// The same from a factor formed outside the kernel: l, the (p+1) x (p+1) lower factor of
// [X y]' W [X y] less the random effects' share, in the design's basis (the standardized
// columns, the response as the kernel has it but not shifted); sigma2 its residual variance.
// Random effects are 0 (theta is 0 at such a point).
void estimates_from_factor(LmmWorkspace& ws, Eigen::MatrixXd& l, double sigma2,
                           std::span<const std::uint32_t> targets,
                           const standardize::ColumnScaling& scaling, LmmFit& out);

LmmFit fit_lmm(LmmWorkspace& ws, std::span<const std::uint32_t> targets,
               std::optional<std::span<const double>> warm_theta,
               const standardize::ColumnScaling& scaling);

}  // namespace veltra::lmm
