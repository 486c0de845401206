// Conditional modes of the spherical random effects after an LMM fit, dense kernel.
//
// u solves (Lambda'Z'WZ Lambda + I) u = Lambda'Z'W (y - X~ beta) in the kernel basis. The crossed
// modes come first, from the Cholesky factor of the Schur complement S of the crossed columns
// and [X~ y] that the final deviance evaluation left in the scratch; then every family (one
// primary group with its nested slots) is refactored and solved with the crossed modes
// subtracted through its coupling block. Reference: Bates et al. (2015), J. Stat. Softw.
// 67(1), section 3.5 (the conditional modes from the blocked factor).
//
// Output order: primary effect j of group g at g + j G, nested slot l of group g at
// G q + g np + l, crossed effect t at G d + t (d = q + np).
// Inputs: the statistics and scratch after a finite deviance evaluation at theta; beta in the
// kernel basis. Memory: the scratch's ranef, crossed_modes, fam_modes, fam_work, fam_solved and
// gram_block, and the Schur factor read from schur_factor; nothing is allocated.
#pragma once

#include <span>

#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm {

// Writes the n_re modes into scratch.ranef. False when there are no random effects or rows, or
// a factorisation meets a pivot that is not a finite number > 0.
bool recover_ranef_dense(const kernel::LmmSuffStats& stats, LmmFitScratch& scratch,
                         std::span<const double> theta, std::span<const double> beta_kernel);

}  // namespace veltra::lmm
