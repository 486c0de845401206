// lmm::pg_grad::pg_gradient: exact gradient of the dense profiled deviance with respect to the
// primary block's theta, on the group-regression route.
//
// With M_g = Lambda Lambda' + A_g^-1 = L_g L_g' (group g's q x q matrix), the deviance is
//   d = sum_g ln|M_g| + [REML] ln|L_X L_X'| + nu ln(r^2 / nu)   (+ terms free of theta),
// and since M_g depends on theta only through Lambda Lambda',
//   dd/dLambda = 2 S Lambda,  S = sum_g L_g^-T N_g L_g^-1,
//   N_g = I - W_g'W_g [REML] - kappa v_g v_g',  kappa = nu / r^2,
// where v_g = r_gy - R_gX beta are the group's reduced residuals (R_g = L_g^-1 times the group's
// regression block of [X~ y]) and W_g = L_X^-1 R_gX'. The profiled beta needs no derivative,
// being a minimiser. No Lambda^-1 appears, so a zero column of Lambda is fine.
// Reference: Bates et al. (2015), J. Stat. Softw. 67(1), section 3.4, differentiated blockwise.
//
// It reuses what the last finite reml_deviance at the theta of interest left in the scratch
// (lambda_t, group_factors, the reduced rows in fam_solved, xy_factor) and never reads theta.
// Factor convention: group_factors[g] read row-major is the lower L_g (linalg/cholesky.h).
// Memory: S lives in a fixed 8 x 8 area; beta, v and W use the scratch's grad_* buffers; groups
// are processed in chunks of GRAD_CHUNK_GROUPS. Nothing is allocated.
#pragma once

#include <span>

#include "lmm/kernel/suff_stats.h"
#include "lmm/scratch.h"

namespace veltra::lmm::pg_grad {

// Writes the q(q+1)/2 gradient entries in theta's packed order into out. True when formed and
// every entry of out (its whole length) is finite; false on a non-positive pivot of L_X, r <= 0,
// or a non-finite entry. A primary block outside 1..8 while groups are held is a Fault.
bool pg_gradient(const kernel::LmmSuffStats& suff, LmmFitScratch& scratch, std::span<double> out);

}  // namespace veltra::lmm::pg_grad
