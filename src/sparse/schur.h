// The numerical core of the sparse LMM kernel: the block Schur factorisation of the penalised
// system at one theta, and the profiled deviance it gives.
//
// Elimination order (see sparse/workspace.h for the system):
//   1. each family c: F_c = Lambda_c' A_c Lambda_c + I = L_c L_c' (small dense Cholesky), its
//      right-hand sides L_c^-1 Lambda_c'Z_c'W[X~ y] and its coupling W~_c = L_c^-1 W_c to the tail;
//   2. the tail: S22 = Lambda_2'A22 Lambda_2 + I - sum_c W~_c'W~_c, factored densely or sparsely;
//   3. the fixed effects and the response: R R' = [X~ y]'W[X~ y] - (eliminated parts).
// log det(Lambda'Z'WZ Lambda + I) = 2 (sum over families and tail of log diag).
// Profiled deviance (no constant term), with r = R[p][p], m = n (ML) or n - p (REML):
//   ML:   l + m log(r^2/m);   REML: l + 2 sum_{i<p} log R[i][i] + m log(r^2/m).
// Reference: Bates, Maechler, Bolker & Walker (2015), J. Stat. Softw. 67(1), eqs. (34)-(42).
//
// Dense k x k blocks use the flat convention entry (r, c) at r*k + c (lower factors).
// Memory: every buffer belongs to the workspace; an evaluation allocates nothing.
#pragma once

#include <cstddef>
#include <span>

#include "lmm/groupings.h"
#include "sparse/workspace.h"

namespace veltra::sparse {

struct SchurResult {
  bool ok = false;
  double logdet = 0.0;  // log det(Lambda'Z'WZ Lambda + I) when ok
};

// For the primary block, then the nested block, then each crossed grouping: zeroes the next k^2
// entries of dst and writes the block's packed lower triangle from theta into them (entry (r, c)
// at r*k + c). A short dst or theta is a Fault.
void fill_lambda_small(std::span<const double> theta, const lmm::LmmGroupings& groupings,
                       std::span<double> dst);

// rows (count x len, row-major) <- L^-1 rows, L the count x count row-major lower factor.
void schur_phase_b(std::span<double> rows, std::size_t len, std::size_t count,
                   std::span<const double> factor, std::size_t factor_len);

// The sparse tail's downdate by column (families kept by effect): S22 -= sum_c W~_c'W~_c from
// the W~ rows the family loop left in tail.downdate, for families of d effects. Part of every
// factorisation; on its own for the benchmark that times it per pair.
void sparse_tail_column_downdate(SparseTail& tail, std::size_t d);

// Factors the penalised system at theta (see the header comment); leaves lambda, the family
// right-hand sides, the tail state and R in the workspace.
SchurResult sparse_schur_factor(std::span<const double> theta, SparseLmmWorkspace& ws);

// The profiled REML or ML deviance at theta (+inf on numerical failure); sets ws.sigma2 (NaN on
// failure).
double sparse_deviance(SparseLmmWorkspace& ws, std::span<const double> theta);

}  // namespace veltra::sparse
