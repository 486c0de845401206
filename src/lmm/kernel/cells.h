// The cell route of the dense profiled deviance: intercept-only primary groupings (q = 1), with
// or without a nested intercept, beside any crossed intercepts.
//
// A cell is a nested slot of a primary group (the group itself without a nested grouping);
// every row of a cell has the same primary and nested columns of Z. With u = (crossed
// indicators, x~, y) the data split into within-cell and cell-mean parts,
//   sum w u u' = Within + sum_cells v_t m_t m_t'      (v_t the cell's weight, m_t its mean),
// and for a family g with cells t (Lambda_f = diag(theta_p, theta_n I)), by Woodbury,
//   sum_t v_t m_t m_t' - B_g M_g^-1 B_g' = Mbar' (V^-1 + theta_n^2 I + theta_p^2 11')^-1 Mbar
//     = sum_t a_t (m_t - m_a)(m_t - m_a)' + A/(1 + theta_p^2 A) m_a m_a',
//   det M_g = prod_t (1 + theta_n^2 v_t) (1 + theta_p^2 A),
// with a_t = v_t / (1 + theta_n^2 v_t), A = sum_t a_t and m_a = sum_t a_t m_t / A. So the
// Schur complement is
//   S = E (Within + sum_g [sum_t a_t (d_t - delta)(d_t - delta)' + c (m_0 + delta)(m_0 + delta)']) E
//       + diag(I_crossed, 0),
// E = diag(crossed scales, 1), d_t = m_t - m_0 the cells' deviations from their family's
// weighted mean m_0, delta = sum_t a_t d_t / A, c = A / (1 + theta_p^2 A).
//
// Why: the textbook form Gram - B M^-1 B' subtracts from the response's whole sum of squares
// nearly all of it once the group variances dwarf the residual's (at a variance ratio rho the
// residual keeps about 1/rho^2 of it), so its rounding grows with rho^2 and moves with theta:
// at rho = 300 the deviance's rounding reached 1e-5, enough to stop the search early and to
// swamp the Satterthwaite second differences. Here the one subtraction (Within) is made once,
// free of theta, and everything that depends on theta is a sum of positive terms. The
// log-determinant is formed from 1 + theta^2 v, not from pivots of M_g.
//
// Balanced families (the same weight and slot weights in every non-empty family) make a, A and
// c common, and the family sums become fixed tables: T = sum_g m_0 m_0', Q_t = sum_g (d_t m_0' +
// m_0 d_t'), D_tt = sum_g d_t d_t', D_tu = sum_g (d_t d_u' + d_u d_t') (t < u), combined as
//   sum_t (a_t (1 - alpha_t) + c alpha_t^2) D_tt + (c - A) sum_{t<u} alpha_t alpha_u D_tu
//   + c (T + sum_t alpha_t Q_t),  alpha_t = a_t / A.
//
// Crossed groupings are eliminated afterwards from S, whose response row then carries the
// crossed effects, again nearly all of the response once their variances dwarf the residual's.
// The route therefore also keeps the response shifted by fixed crossed effects b (the
// within-cell regression on the crossed indicators): with y = y' + Z_c b and v = u - b/c the
// penalised system is the same with y' as response and the penalty rows [I, 0 | -b/c], so S
// takes y' in the response's row, -b/c in its crossed entries and |b/c|^2 on its diagonal.
// That form serves where every crossed scale c is at least 1 (cell_shift_used), the plain one
// below.
//
// Reference: Bates, Maechler, Bolker & Walker (2015), J. Stat. Softw. 67(1), section 3 (the
// penalised system); Henderson & Searle (1981), SIAM Review 23(1) (the Woodbury identity);
// Higham (2002), Accuracy and Stability of Numerical Algorithms, ch. 1 (cancellation).
// Inputs: complete statistics of a layout without extra slopes (the dense kernel's). Memory:
// tables and work live in LmmFitScratch (cell_*, collapse_tables, fam_solved); an evaluation
// allocates nothing.
#pragma once

#include "lmm/kernel/deviance.h"

namespace veltra::lmm::kernel {

// The length of the route's vectors: s, and one more with crossed groupings (the shifted
// response).
inline std::size_t cell_width(const Dims& k) { return k.n_c > 0 ? k.s + 1 : k.s; }

// Sets n_cell_families (0: the route is absent: q > 1, cells_allowed false, or a family's slot
// weights do not add up to its weight), the within-cell Gram, the cell means, with crossed
// groupings the shift b and cell_shift (false where its system does not factor), and for
// balanced families n_balanced and the balanced tables.
void precompute_cells(const LmmSuffStats& suff, LmmFitScratch& scratch);

// Adds half the log-determinant of I + Lambda'Z'WZ Lambda's primary and nested part to ell and
// leaves S (s x s, lower, column-major) in scratch.schur. False when a factor 1 + theta^2 v is
// not finite.
bool cell_route(LmmFitScratch& scratch, const Dims& k, double theta_p, double theta_n,
                double& ell);

}  // namespace veltra::lmm::kernel
