// glm::glm_irls_fit_mapped: a generalized linear model without random effects, fitted by
// iteratively reweighted least squares on the standardized fixed-effect design.
//
// Each iteration evaluates every row once (means, working weights, working responses and the
// deviance, in one vectorised family pass), solves the weighted normal equations X'WX b = X'Wz
// by a Cholesky factor and, for the non-canonical pairs (binomial probit and cloglog, negative
// binomial, Gamma log, inverse Gaussian log), also takes the Newton step on the observed
// information, keeping the Fisher-scoring step as the fallback. A rise of the deviance is
// answered by the fallback, then by step halving (at most 16 per iteration); Newton steps that
// oscillate switch on damping. When X'WX is badly conditioned (pivot ratio below 0.001) the
// normal equations are solved in increment form from then on and the factor is rebuilt from
// the weighted rows by Givens rotations; where X'WX has no Cholesky factor at all (rows far in
// a probit tail, whose Fisher weights sit at the floor) a non-canonical fit moves by the Newton
// step alone and its factor comes from the Givens pass; any other fit ends there, and where it
// has an offset its rerun from the model's point (a zero count offset to +100 weighs e^100
// beside the rest) takes the Fisher step from the weighted rows rotated heaviest first, from
// then on each step's first move of eta capped at 64 and a step that lowered the deviance
// extended (a GLMM's start leaves this off); where that rerun of a binomial probit or cloglog or a
// negative binomial fit fails too (or such a fit from the caller's start fails, as the negative
// binomial's shape search starts each fit), Newton's method along the same capped, extended line
// runs once more from the model's point (or that start), each Newton step from the rows weighted by
// their observed weights and rotated heaviest first (a cloglog failure offset to +100 has observed
// weight e^100 beside rows near 1e-180), and converges only where every column's scores balance;
// where that run ran out of iterations after answering a Newton step that ran into the clamps
// from inside them by the Fisher step, a second pass from the same point halves such steps back.
// A Poisson fit whose deviance settled while its last step still moved the linear predictor
// (light rows below the rounding of a deviance of 1e100), or whose fit by rotations ran out of
// iterations with its steps still moving eta, runs again from the rows' own responses
// by the rotated rows, each step judged by the light rows' own deviance where the total cannot
// tell, and stands only where its scores balance and no column's variance from the rotated
// factor is that factor's rounding (variance times information past 2^40).
// Prior weights more than 2^26 apart go to those rotations where the fit on X'WX fails (past 2^56
// at once); from 2^48 apart the fit on X'WX
// settles only once its steps stop moving eta. Negative-binomial fits still going
// after 8 iterations try doubling a step that lowered the deviance. A Gamma or inverse Gaussian
// log-link fit with an offset whose first run failed runs again by Newton's method with a line
// search (the Newton system by Householder reflections of the weighted rows where X'WX has no
// factor; each step's first move of eta capped at 64, halved up to 60 times, extended while
// the deviance falls, and a settled deviance taken once the scores balance or after four more
// full Newton steps); where that fails too, the offsets are brought in along a path of fits,
// each started at the optimum of the one before, which stops at the clamps as soon as its
// optimum runs on a settled straight line that passes them before the offsets are whole. An
// inverse Gaussian log-link fit that needed either then refits from pivots of its coefficients
// about the row whose offset lies farthest from the rest, one per far end of each column (other
// basins of its non-convex deviance), and keeps the lowest; a point past the clamps below all
// of them fails it at the clamps. A fit that does not settle, whose deviance settles while its
// last step still moved the linear predictor, or that settles with a row's mean at the end of
// its response's range, is separated (binomial, Poisson, negative binomial) exactly when
// glm::separable finds its data separated; so is a binary response with one outcome.
// Binomial fits with offsets start from the model's point beta = 0 when its deviance is below
// that of the constant start. The fit runs on the prior weights over a power of four near
// their geometric mean, so that the floor of the working weights (1e-300) means the same at
// every scale of the weights.
// Reference: McCullagh & Nelder, Generalized Linear Models (2nd ed., 1989), section 2.5.
//
// Memory: every per-row and per-coefficient array is a view into the caller's scratch
// (fit::glm::GlmScratchBuf); the outcome's views point into it and stay valid until the
// scratch is reused. Inside a call only its buffers (the Newton solution and factor, a row
// tile, the change of basis of a badly conditioned fit, a p-vector; made once and lent to every
// run of the call) and the factorisations are allocated, the separation test's arrays at the
// end of a fit that did not settle, and on the offset path, the search of other basins and the
// rerun from the rows' own responses (its buffers, the held first outcome, the variance check's
// p x p inverse) their vectors, once each.
// Numerical trouble never raises: it ends the fit with `converged` false and NaN results.
// Inputs shorter than stated are broken invariants (Fault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "linalg/view.h"
#include "spec/model.h"
#include "standardize/standardize.h"

namespace veltra::glm {

// The caller's working arrays, in the order of fit::glm::GlmScratchBuf. n rows, p columns,
// k reported coefficients; each view at least that long.
struct IrlsScratch {
  std::span<double> eta;        // n: linear predictor (clamped values written back)
  std::span<double> mu;         // n: means of the last evaluation
  std::span<double> weights;    // n: working weights of the last evaluation
  std::span<double> z;          // n: working response / residuals / previous eta
  std::span<double> beta;       // p
  std::span<double> candidate;  // p: last solution; after a Newton step the Fisher fallback
  std::span<double> var;        // k: result, variance factor per reported coefficient
  std::span<double> wald;       // k: result, squared coefficient over its variance factor
  std::span<double> last_step;  // p: previous step, for the oscillation test
  linalg::MutMatView xtwx;      // p x p
  std::span<double> beta_prev;  // p
  linalg::MutMatView factor;    // p x p: result, lower Cholesky factor of X'WX
  linalg::MutMatView wx;        // n x p
  std::span<double> prior;      // n: the prior weights over their scale (shorter: allocated)
};

struct IrlsOutcome {
  std::span<const double> beta;  // p, mapped design; NaN after an early return
  std::span<const double> var;   // k, caller's scale; NaN when not available
  std::span<const double> wald;  // k
  std::span<const double> mu;    // n
  double deviance = 0.0;
  double null_deviance = 0.0;
  double min_pivot_ratio = 0.0;
  linalg::MatView factor;  // p x p, lower
  std::uint32_t iterations = 0;
  std::uint32_t min_pivot_column = 0;
  bool converged = false;
  bool separated = false;
  // The last step was cut back because it ran eta past the link's clamps.
  bool clamped = false;
  // The path that brings a Gamma or inverse Gaussian log-link fit's offsets in by steps
  // (glm/irls/offset_path.cpp) stopped with its optimum moving on a straight line that puts
  // this eta (the largest in size, past +-700) at the full offsets; NaN otherwise.
  double clamps_ahead = std::numeric_limits<double>::quiet_NaN();
  // The deviance stopped moving at a point whose scores do not balance.
  bool unbalanced = false;
  // The fit ended at a solve whose X'WX had no Cholesky factor (no Newton step stood in, and in
  // the rerun from the model's point the weighted rows, rotated heaviest first, left a direction
  // without a pivot).
  bool no_factor = false;
  // The deviance stopped moving while the last step still moved some eta by more than 0.01, on
  // data that are not separated: the rows that step moves weigh below the deviance's rounding.
  bool running = false;
};

// x: n x p (n = scratch.eta.size()); y: at least n; reported: column indices whose variance
// and Wald value are wanted (an index >= p leaves NaN); theta: negative-binomial shape (ignored
// by the other families); start: at least p values; prior weights, offset: at least n values.
// rows_step: where X'WX has no factor, the rerun from the model's point may step by the rotated
// weighted rows, and a failed rerun may take the line rerun on them (a GLMM's start leaves both
// off: see fit/glmm_road.cpp).
IrlsOutcome glm_irls_fit_mapped(spec::Family family, linalg::MatView x, std::span<const double> y,
                                std::span<const std::uint32_t> reported, double theta,
                                std::optional<std::span<const double>> start,
                                std::optional<std::span<const double>> prior_weights,
                                std::optional<std::span<const double>> offset,
                                const IrlsScratch& scratch,
                                const standardize::ColumnScaling& scaling, bool rows_step = true);

}  // namespace veltra::glm
