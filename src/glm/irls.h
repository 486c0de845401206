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
// the weighted rows by Givens rotations. The fit stops where eta or the deviance stops moving.
//
// The roads a fit may take beyond that one, in the order a fit meets them. A rerun's outcome
// stands only where the table says so; otherwise the failure before it stands, as it was. Files
// are under src/glm/ unless they name another folder.
//
// road                         taken when                             may change in the answer
// ---------------------------  -------------------------------------  -----------------------------
// one-outcome separation       a binomial response whose sum is 0 or  separated where
// irls.cpp,                    n (all failures or all successes)      glm::separable finds a
// separation.cpp                                                      direction; else the fit runs
//                                                                     (a finite optimum)
//
// separation shortcut          binomial, Poisson, negative binomial:  ends the fit as separated at
// irls/iteration.h             after an accepted step that did not    once where glm::separable
//                              settle, a row at the end of its        says so (asked once a fit)
//                              response's range (rows_at_their_edge)
//
// count start                  Poisson or negative binomial without   that column's coefficient
// irls/start.cpp               a start, on a design with a column of  starts at eta0, the start's
//                              ones                                   deviance the first reference:
//                                                                     the first step may be halved
//
// binomial offset start        binomial with an offset, no start:     the start and its reference,
// irls/start.cpp               the point beta = 0 where its deviance  so the optimum reached or a
//                              is at most the constant start's        failure
//
// canonical step control       Poisson and binomial logit steps that  halved like the other
// irls/accept.cpp              raise the deviance or meet the clamps  families' (not taken as they
//                                                                     come): the path only
//
// cloglog steps' deviance      a binomial cloglog evaluation whose    the deviance the steps and
// irls/start.cpp,              heaviest success row's rounding of     the stop read, formed again
// family/cloglog_deviance.cpp  ln mu (2^-52 w y) passes 1e-13 of      with ln mu to every digit:
//                              |deviance| + 0.1 (prior weights only)  steps its noise halved away
//                                                                     reach the optimum
//
// Newton without X'WX          a non-canonical pair past its first    moves by the Newton step
// irls/solve.cpp               reference whose X'WX has no Cholesky   alone and reports the Givens
//                              factor                                 factor of the weighted rows,
//                                                                     where the fit would end
//
// rotated triangle             prior weights more than 2^26 apart:    Fisher steps (Newton where
// irls.cpp,                    past 2^56 at once, from 2^26 only      every observed weight is
// irls/solve.cpp               where the fit on X'WX neither          positive) from rows rotated
//                              converged nor separated (both          heaviest first, every finite
//                              failing: the X'WX failure stands)      point inside the clamps
//                                                                     taken, settled on eta
//                                                                     (2^-36): coefficients in the
//                                                                     light rows' directions, the
//                                                                     factor
//
// eta settles                  the fit on X'WX with prior weights     a settled deviance counts
// irls/accept.cpp              more than 2^48 apart (up to 2^56)      only once an uncut step moves
//                                                                     no eta by more than 2^-36 of
//                                                                     the largest: more steps,
//                                                                     nearer the optimum
//
// late extension               negative binomial after 8 iterations,  the step doubled while the
// irls/newton_line.cpp         a full step that lowered the deviance  deviance falls (extend):
//                                                                     iterations; optima 50 steps
//                                                                     miss
//
// balance polish               a settled deviance (not on rotations,  up to 4 more steps, fewer
// irls/accept.cpp              not from 2^48 apart) after a step of   where the scores balance to
//                              at most 0.01, not stalled, whose       1e-10 or eta settles: the
//                              scores do not balance to 1e-8 (line    point
//                              search: 1e-10)
//
// clamp verdict                an evaluation of the last iteration    not converged (clamped),
// irls/finish.cpp              ran past the clamps and was cut back   whatever the deviance did
//
// off-balance verdict          a converged fit (not Gamma or inverse  not converged (unbalanced);
// irls/finish.cpp              Gaussian log) with a column, not       the separation test and the
//                              negligible (1e-8 of the largest),      reruns follow
//                              whose scores sum past 1e-5 of their
//                              sizes beyond rounding
//
// running verdict              a converged binomial, Poisson or       not converged (running) where
// irls/finish.cpp              negative binomial fit on data not      that step once meant
//                              separated whose last step moved some   separated
//                              eta inside the clamps by more than
//                              0.01
//
// rows' own responses          a Poisson fit, not a GLMM's start,     a rerun from the
// irls/own_responses.cpp,      found running, or solved by rotations  least-squares fit of
// irls.cpp                     and out of iterations, eta still moving
//                                                                     log(y + 0.1) by the rotated
//                                                                     rows, steps judged by the
//                                                                     light rows where the total
//                                                                     cannot tell, extended and
//                                                                     sectioned; it stands only
//                                                                     converged
//
// its variance gate            that rerun converged                   the first failure stands
// irls/own_responses.cpp                                              where a column's variance
//                                                                     times information from the
//                                                                     rotated factor passes 2^40
//
// count restart                a Poisson or negative binomial fit     a rerun of the plain iteration
// irls/response_start.cpp,     without a start whose last step was    from eta = log(y + 0.1); it
// irls.cpp, irls/start.cpp     cut back at the clamps, not converged  stands only converged or
//                              and not separated                      separated
//
// model-point rerun            a fit with an offset and no start      a second run from beta = 0;
// irls/newton_line.cpp         that neither converged nor separated,  its outcome replaces the
//                              not an inverse link                    first's
//
// rotated step in it           a solve of that rerun (not a GLMM's    the Fisher step from the
// irls/solve.cpp               start) whose X'WX has no factor and    rotated rows, then each
//                              no Newton step stands in (Poisson,     step's first move of eta
//                              binomial logit)                        capped at 64 and lowered
//                                                                     steps extended: converges
//                                                                     where it ended
//
// Newton line search           the model-point rerun of a Gamma or    Newton steps only
// irls/newton_line.cpp,        inverse Gaussian log-link fit          (Householder rows where X'WX
// irls/solve.cpp                                                      has no factor), halved up to
//                                                                     60 times, capped at 64,
//                                                                     extended; settled once the
//                                                                     scores balance or after 4
//                                                                     more steps
//
// log response start           a Gamma or inverse Gaussian log-link   the line search again from the
// irls/response_line.cpp,      fit with an offset and no start whose  least-squares fit of log y
// irls/newton_line.cpp         first run and model-point rerun both   less the offsets (rows past
//                              failed                                 the clamps reweighted 2^40, up
//                                                                     to 4 times); stands only with
//                                                                     balanced scores, else the
//                                                                     offset path runs
//
// offset path                  that line search failed                fits at t times the offsets,
// irls/offset_path.cpp                                                t rising to 1, each from the
//                                                                     last optimum; a fit settled
//                                                                     with a row at the clamps
//                                                                     fails it there
//
// forecast stop                a converged fit of the path whose      the path stops at once,
// irls/offset_path.cpp         straight-line forecast of an eta at    clamped, the forecast in
//                              t = 1 lies past the clamps by more     clamps_ahead: the same
//                              than 10 times its last move            failure in fewer fits
//
// other basins                 an inverse Gaussian log-link fit with  refits pivoted about the
// irls/other_basins.cpp        p >= 2 that converged on the line      farthest-offset row; the
//                              search or the path                     lowest deviance stands, a
//                                                                     lower point past the clamps
//                                                                     fails the fit there
//
// lifted start                 an inverse link with an offset and no  a rerun whose column start
// irls.cpp,                    start whose first run neither          lifts every row above its
// irls/start.cpp               converged nor separated                offset; it stands only
//                                                                     converged
//
// line rerun                   binomial probit or cloglog or          Newton along a capped,
// irls/newton_line.cpp         negative binomial with an offset, not  extended line, steps from the
//                              a GLMM's start, weights not rotated:   rows rotated by observed
//                              the model-point rerun failed, or with  weight, from the start or
//                              a start the first run did              beta = 0; converges only with
//                                                                     scores balanced to 1e-5;
//                                                                     stands only converged or
//                                                                     separated
//
// its second pass              the first pass ran all 50 iterations   the same start again, such
// irls/newton_line.cpp         after answering a Newton step run      steps halved back inside the
//                              into the clamps from inside them by    clamps
//                              the Fisher step
//
// cloglog deviance             a converged binomial cloglog GLM       the reported deviance and
// fit/glm_road.cpp,            whose success rows at mu >= 0.9999     log-likelihood only: formed
// family/cloglog_deviance.cpp  weigh (w y) more than |deviance|       again with ln mu to every
//                                                                     digit
//
// deviance at the optimum      a converged fit on the rotations with  the reported deviance (so the
// irls/resolved_deviance.cpp,  a prior weight more than 2^74 above    log-likelihood): the minimum
// irls/finish.cpp,             the weights' geometric mean            of its quadratic model about
// fit/glm.cpp                                                         the fit, from the working-
//                                                                     residual regression on the
//                                                                     rotated rows (rows far in
//                                                                     their link's tail at the
//                                                                     weight that keeps their
//                                                                     score); for Gamma and inverse
//                                                                     Gaussian also the Pearson
//                                                                     statistic there, so their
//                                                                     dispersion and SEs; never
//                                                                     the coefficients
//
// the guard                    every fit that says converged, after   not converged, with the cause,
// fit/guard.cpp,               its road (least squares and mixed      where a result is not finite
// fit/fit.cpp                  models too, there only its first       (log-likelihood, coefficient,
//                              part; the rows' sums only under        SE, deviance), where the
//                              weights more than 2^16 apart)          deviance summed from the rows
//                                                                     at the reported coefficients
//                                                                     differs past their rounding,
//                                                                     or where the scores there do
//                                                                     not balance to 1e-5; never
//                                                                     the numbers themselves
//
// The fit runs on the prior weights over a power of four near their geometric mean, so that
// the floor of the working weights (1e-300) means the same at every scale of the weights; the
// deviances and the factor map back exactly. Every road that extends a step (the late extension,
// the line searches, the rotated steps, the rows' own responses) takes the one extension of
// irls/newton_line.cpp.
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
  // A Gamma or inverse Gaussian fit whose deviance was resolved at its optimum (irls/
  // resolved_deviance.cpp): the Pearson statistic sum w (y - mu)^2 / V there, in place of the
  // sum over its means, whose heavy rows' terms are their rounding; NaN otherwise.
  double pearson = std::numeric_limits<double>::quiet_NaN();
};

// Whether a design with as many columns as rows is fitted: the binomial and Poisson families,
// whose dispersion is fixed, so p = n leaves nothing unestimable (the fit passes through every
// row, mu = y). The other families estimate a dispersion (a scale or a negative-binomial shape)
// from residuals that p = n leaves none of, and the fitter returns at once for them.
bool fits_every_row(spec::Family family);

// x: n x p (n = scratch.eta.size()); y: at least n; reported: column indices whose variance
// and Wald value are wanted (an index >= p leaves NaN); theta: negative-binomial shape (ignored
// by the other families); start: at least p values; prior weights, offset: at least n values.
// rows_step: the roads that step by the rotated weighted rows may run (the rotated step in the
// model-point rerun, the line rerun, the rerun from the rows' own responses); a GLMM's start
// leaves them off (see fit/glmm_road.cpp).
IrlsOutcome glm_irls_fit_mapped(spec::Family family, linalg::MatView x, std::span<const double> y,
                                std::span<const std::uint32_t> reported, double theta,
                                std::optional<std::span<const double>> start,
                                std::optional<std::span<const double>> prior_weights,
                                std::optional<std::span<const double>> offset,
                                const IrlsScratch& scratch,
                                const standardize::ColumnScaling& scaling, bool rows_step = true);

}  // namespace veltra::glm
