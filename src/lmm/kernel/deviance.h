// The dense profiled REML/ML deviance of a Gaussian linear mixed model and its theta-free
// precomputations.
//
// For covariance parameters theta, with Lambda the block-diagonal relative covariance factor and
// A(theta) = [[I + Lambda'Z'WZ Lambda, Lambda'Z'W[X~ y]], [[X~ y]'WZ Lambda, [X~ y]'W[X~ y]]],
// L = chol(A): its leading rows give l = log det(I + Lambda'Z'WZ Lambda) / 2, the next p
// diagonal entries R_X and the last one r (r^2 the penalised residual sum of squares). Then
//   ML:   d = 2 l + n ln(r^2 / n)
//   REML: d = 2 l + 2 sum ln diag(R_X) + (n - p) ln(r^2 / (n - p))
// with no constant term: lme4's deviance is d + nu (1 + ln 2 pi), nu = n (ML) or n - p (REML).
// Reference: Bates et al. (2015), J. Stat. Softw. 67(1), eqs. (34), (41)-(42).
//
// A is never formed. The random effects are eliminated family by family (lmm/family.h), leaving
// the Schur complement S of the crossed columns and [X~ y]; two theta-free reductions replace
// the per-family work where the data allow:
// - cells (q = 1, with or without a nested intercept, kernel/cells.h): S from the within-cell
//   Gram and sums of positive terms in the cells' means, so that no theta-dependent subtraction
//   of the response's whole sum of squares takes place; balanced families share fixed tables;
// - group regressions (one grouping with slopes, every group Gram well conditioned): each group
//   is summarised by its own regression of [X~ y] on its random-effect columns,
//   S = within + sum_g b^_g' (A_g^-1 + Lambda Lambda')^-1 b^_g, and
//   det(I + Lambda'A_g Lambda) = det(A_g) det(A_g^-1 + Lambda Lambda').
// Route choice: group regressions when `n_regressions` > 0, else the cells when
// `n_cell_families` > 0, else the family route.
//
// Factor convention: that of linalg/cholesky.h (small blocks as upper R = row-major lower L).
// Inputs: complete statistics (kernel basis or identity basis) and precomputations run for the
// current statistics. Memory: everything lives in LmmFitScratch; an evaluation allocates nothing
// except the factorisation scratch of large Schur complements inside the linear algebra.
#pragma once

#include <span>

#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm::kernel {

// The dimensions of the dense kernel's system: p fixed effects, m = p + 1 columns with y, n
// rows, G families of d = q + np effects (primary block q, np nested slots), h primary and
// nested effects, n_c crossed effects, s = n_c + m rows of the crossed system.
struct Dims {
  std::size_t p, m, n, G, q, np, d, h, n_c, s;
};
Dims dims_of(const LmmSuffStats& suff);

// theta_p, theta_n, the primary factor's transpose (scratch.lambda_t) and the per-effect
// crossed scales (scratch.crossed_scale) from theta; a theta shorter than the layout or a
// primary block above MAX_PRIMARY_Q is a Fault.
void unpack_theta(std::span<const double> theta, const LmmSuffStats& suff, LmmFitScratch& scratch,
                  const Dims& k, double& theta_p, double& theta_n);

// The profiled deviance at theta (the full parameter vector of the layout), or +inf when p = 0,
// n <= p, a factorisation meets a pivot that is not finite and > 0, the residual variance is not
// finite and > 0, or the penalised residual sum of squares is at rounding level of the response
// (ResponseShift::rounding_floor).
// After a finite result the scratch holds sigma2, xy_factor and the route's factors.
double reml_deviance(std::span<const double> theta, const LmmSuffStats& suff,
                     LmmFitScratch& scratch);

// The cell route's tables (kernel/cells.h: precompute_cells): n_cell_families (0: absent),
// n_balanced (0: the families are not balanced) and the tables.
void precompute_balanced_collapse(const LmmSuffStats& suff, LmmFitScratch& scratch);
// Sets n_regressions (0: absent), the per-group tables, within_gram and gram_half_logdet.
// The route serves a single grouping with slopes (q >= 2). With `allow_intercept_only` it also
// serves a single intercept-only grouping (q = 1), which makes the analytic gradient available
// for such models; the fit road does not ask for it.
void precompute_group_regressions(const LmmSuffStats& suff, LmmFitScratch& scratch,
                                  bool allow_intercept_only = false);

}  // namespace veltra::lmm::kernel
