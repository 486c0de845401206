// glmm::fit_glmm: the outer optimisation of one GLMM fit by the Laplace approximation.
//
// Sections, in order: set-up (start point, warm covariance start against the default one,
// the model view every evaluation reads, whether the gradient search runs); the gradient search
// with its polish (glmm/grad_search.h; a clean or polished result settles the fit and goes
// straight to the finishing, any other leaves it to the BOBYQA stages); the covariance-only stage (BOBYQA over theta and the
// log dispersion with the fixed effects profiled in every inner solve, exactly on the Laplace
// objective under the workspace's profile mode 2; a clean exact-profile result skips the joint
// stage, any other is kept as a fallback record and the stage reruns with the plain profile);
// the joint stage (BOBYQA over theta, the fixed effects
// in search coordinates z = S U beta and, for Gamma and negative binomial, a log dispersion; its
// first run after a covariance-only run that left a diagonal theta entry below 0.01 starts from
// the trust radius 0.1 instead of the joint one);
// the finishing (dispersion term, sign canonicalisation, pinning of diagonal entries at or
// below 1e-4 to exactly 0, re-evaluation and coordinate probes around a pinned point, and at
// most one boundary refit with the pinned entries held at 0); the result assembly (fixed
// effects on the caller's columns, their covariance from the Hessian or the rx route, Wald
// statistics, the outcome record).
//
// A covariance start that the workspace marks as next to the optimum (a sub-model refitted from
// its parent's fit) is taken without the comparison with the default start. No gradient search
// runs from it on a crossed tail of 200 or more columns. Without a gradient search the fit goes
// from the set-up straight to the joint stage when the tail kept the search out or when the
// covariance-only stage would run the plain profile (whose point only starts the joint stage).
// On the packed layout, for families without a dispersion parameter, that joint stage's
// evaluations start from the best point's modes moved along their slopes there and take their
// deviance from bounded chord or Newton steps where these converge (glmm/se/se.h).
//
// Between joint runs, and at the start of the boundary refit, the fixed-effect scale is rebuilt
// from the information of the profiled fixed effects (the border S = X'WX - B'H^-1 B of a
// plain-profile inner solve at theta). The gradient of the gradient search is described in
// glmm/grad_search.h; the standard errors come from glmm/se/se.h.
//
// Each section is a file of glmm/driver/, where glmm/driver/driver.h lists them.
//
// Six roads that the stages above take only in some fits, and what each may change; files are
// under src/glmm/ (../ leaves it).
//
// road                         taken when                             may change in the answer
// ---------------------------  -------------------------------------  -----------------------------
// inner-solve gap cap          an inner objective past max(1e6, 1e3   the solve converges only
// pirls/objective_watch.h,     times the summed prior weights) (rows  within 2^-48 of the objective
// pirls/blocked_impl.h         the model cannot reach hold it up),    (blocked plain solve; 2^-40
//                              asked a tolerance of 1e-5 or tighter   in the others' watch), not
//                                                                     tol (|obj| + 1): more inner
//                                                                     iterations, and the outer
//                                                                     search sees the differences
//                                                                     it needs
//
// eta rounding in the          every fit that reaches its assembly:   the precision note where
// precision test               the rounding of each row's eta (2      (|deviance| + the sums) 2^-52
// driver/settle.cpp,           |score| times the sizes of its         passes 0.01; a Laplace start
// driver/driver.h              offset, x beta and random terms)       so noted does not start a
//                              joins the precision sum                quadrature search
//
// Gamma dispersion look        a plain-profile covariance run of a    probes halfway to the lower
// driver/covariance_stage.cpp  Gamma fit with its dispersion          bound and on it; where both
//                              estimated, once its best log           fall by more than the check's
//                              dispersion lies more than ln 1e3       gain the run stops, the point
//                              below the fixed-effects moment         on the bound stands and no
//                              estimate                               later stage runs: the bound's
//                                                                     failure in fewer evaluations
//
// clamp and bound causes       a failed fit (not precision-limited,   the failure's cause only (the
// driver/settle.cpp,           no rising variance) whose last         bound's fit is the NaN fit)
// finishing.cpp,               evaluation left rows at |eta| >= 690
// driver/assemble.cpp,         on a log link; a Gamma log dispersion
// ../fit/glmm_road.cpp         at |13.8| or beyond
//
// node-sum shortcuts           quadrature sums of two or three        nothing but time: each exact
// agq/fast.cpp                 effects (logit, negative binomial,     row's mode terms once an
//                              Poisson, Gamma log) over a cluster     evaluation; a point that the
//                              with exact rows                        exact rows still to come
//                                                                     cannot lift above the
//                                                                     exponential's underflow
//                                                                     (2^-40 of their rise in hand)
//                                                                     skips them and adds 0, as it
//                                                                     would
//
// rising-variance look and     a binomial optimum whose settled       restarts of the stages with
// restarts                     means and groups separate the data,    every standard deviation 5,
// driver/rising_variance.cpp,  or whose groupings hold a level of     then 25 times the settled
// rising_variance.h            all 0 or all 1 responses, where the    one (quadrature with slopes:
//                              look (the profile at 0 and 1.1 to 25   25 only), or from the look's
//                              times the settled point along its      point: the higher optimum
//                              ray; per grouping at 0.2 and 2 times)  found; a fit still rising
//                              falls below the settled value          after 3 rounds, or on a
//                                                                     bound, fails with the rising
//                                                                     grouping named
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), section 5 (Laplace deviance, the
// optimisation over theta and beta); Powell, DAMTP 2009/NA06 (BOBYQA).
// Inputs: a workspace built for the model (blocked layout), prepared by the fit driver (prior
// weights, offset); the design in the fit's standardized columns. Memory: every buffer is the
// workspace's; the failed-points list and the refit buffers are allocated once per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "glmm/outcome.h"
#include "glmm/workspace/workspace.h"
#include "linalg/view.h"
#include "standardize/standardize.h"

namespace veltra::glmm {

// The precision sum S of the outcome's precision test: over the rows, the working weight of the
// last inner solve times the sum of squares of the row's Z Lambda values that belong to random
// effects beyond the primary grouping (the packed rows' values after the primary q; the
// structured rows' nested slots and the lambdas of their crossed entries). 0 on the blocked
// layout, which has no such effects.
double precision_sum(const workspace::GlmmWorkspace& ws, std::size_t n);

// Writes `out` once, at the end; the estimates go to ws.estimates. reported: the coefficients
// whose variances, Wald values and covariance entries are written. theta_start: all n_theta
// values or none. rx_se: 0 the Hessian route, 2 none (every standard-error output stays NaN and
// no note says so: nobody reads them), else the rx route.
void fit_glmm(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x_design,
              std::span<const double> response, std::span<const std::uint32_t> cluster_of_row,
              std::span<const std::uint32_t> reported,
              std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start, std::size_t n, std::uint8_t rx_se,
              const standardize::ColumnScaling& scaling);

}  // namespace veltra::glmm
