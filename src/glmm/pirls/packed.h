// glmm::pirls::packed: the packed-row layout of a GLMM's random effects and its inner solve.
//
// Z Lambda is stored row by row: every row has the same number m of slots, one per random-effect
// column of every term (the primary term's d columns, then each extra grouping's q_t columns in
// declaration order), each slot a pair (mode index, value of Z Lambda). The penalized system
// A = I + Lambda'Z'WZ Lambda is dense below 256 modes and sparse from 256 on:
//
//   row i, slots a, b:   A[c_a, c_b] += w_i v_a v_b          rhs[c_a] += s_i v_a
//   dense:  every ordered pair, both triangles; the lower triangle is factored in a copy
//   sparse: lower triangle only, through pair_pos (no search, one position per slot pair)
//           straight into the factor's values. Schur form, one grouping's levels (clusters)
//           eliminated first, every other mode in the tail:
//             A = [D B; B' T],  D = diag(D_c) the clusters' d x d blocks,
//             L_c L_c' = D_c,  W_c = L_c^-1 B_c,  L_T L_T' = T - sum_c W_c'W_c (dense);
//           taken with the primary clusters when the tail is small or their elimination fills
//           it, and with whichever grouping's clusters cost fewest multiply-adds when that
//           count is below the general factor's; otherwise sparse::TailFactor (AMD ordering
//           and symbolic analysis once per set of group codes; sparse leading columns, the
//           primary clusters among them, and a dense trailing block)
//
// - `build_packed_layout`: the mode index of every slot and the system storage (dense matrices or
//   the sparse pattern, pair positions and symbolic factor) for one set of group codes.
// - `fill_lambda_values`, `fill_m_vals`: Lambda of every term from theta, then the slot values.
// - `packed_m_vals_theta_deriv`: d(row i's slot values)/d theta_a (M is linear in theta).
// - `PackedFactor`: the layout's factor view (eta_from_mode, scatter, factor_logdet,
//   solve_in_place), doubles only.
// - `pirls_solve_packed`: penalized IRLS for the modes, optionally moving the fixed effects with
//   them through the border X_a = X - M C, C = A^-1 M'WX. In the sparse form a Newton step whose
//   working weights are all within 0.1% of those at the point of the factor in hand solves with
//   that factor (and its border) instead of factoring again: near the mode that shrinks the
//   step as much as a new factor would, for a solve instead of a factorisation (on a crossed
//   Poisson GLMM with 2,257 modes, 3.1 factorisations a solve instead of 5.1). The fixed point,
//   the convergence test and the final factorisation at the returned mode are unchanged.
//
// Reference: Bates, Maechler, Bolker & Walker, J. Stat. Softw. 67 (2015), sections 3 and 5;
// Amestoy, Davis & Duff, SIAM J. Matrix Anal. Appl. 17 (1996) (AMD ordering, as Eigen has it).
// Memory: every buffer belongs to the workspace's PackedScratch and PIRLS scratch; a solve
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "spec/model.h"

namespace veltra::glmm::pirls::packed {

// From this number of modes on the system is held sparse.
inline constexpr std::size_t kSparseModes = 256;
// Tails up to this size may take the Schur form (a dense T x T block) unless the caller allows
// larger ones (`build_packed_layout`).
inline constexpr std::size_t kSchurMaxTail = 1024;

// Slot count of a row: d + the sum of the extra groupings' block sizes.
std::size_t slot_stride(const lmm::LmmGroupings& groupings);

// The mode index of every slot of rows 0 .. n-1 (primary column k of cluster c at c + k G; extra
// grouping t's column k of level l at its offset + l q_t + k) and the system storage: dense
// n_modes x n_modes matrices (at least 1 x 1) below kSparseModes, else the sparse form.
// primary: n codes below G; extra: one code list per extra grouping. Short lists, codes out of
// range or a scratch of another stride are Faults.
// max_schur_tail: the largest tail a Schur form may hold (its dense block is T x T).
void build_packed_layout(workspace::PackedScratch& scratch, const lmm::LmmGroupings& groupings,
                         std::span<const std::uint32_t> primary,
                         std::span<const std::vector<std::uint32_t>> extra, std::size_t n,
                         std::size_t max_schur_tail = kSchurMaxTail);

// Lambda of every term from theta into the scratch's lambda values (primary at 0, extra grouping
// t at lambda_offsets[t]; entry (j, k) of a block of size q at k + j q, zeros above the diagonal).
void fill_lambda_values(workspace::PackedScratch& scratch, const lmm::LmmGroupings& groupings,
                        std::span<const double> theta);

// Slot values of rows 0 .. n-1: slot (t, k) of row i is (z_i' Lambda_t)_k, z_i = (1, the row's
// slope values of term t). covariates: the slope values, row after row (fill_z_f64's layout).
void fill_m_vals(workspace::PackedScratch& scratch, const lmm::LmmGroupings& groupings,
                 std::span<const double> covariates, std::size_t n);

// out[0 .. m) = d(slot values of row i)/d theta_a: z_r at slot (t, c) when theta_a is entry
// (r, c) of term t's Lambda, 0 elsewhere (all 0 when a lies beyond the last term).
void packed_m_vals_theta_deriv(const lmm::LmmGroupings& groupings, std::size_t a,
                               std::span<const double> covariates, std::size_t i,
                               std::span<double> out);

// Where theta_a enters a row's slot values: the one slot its derivative touches, and the
// covariate that is the derivative there (at i * width + covariate of fill_z_f64's layout), or
// kOne where it is 1 (an intercept's row of Lambda); slot kNone when a lies beyond the last term.
struct PackedThetaSlot {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kOne = static_cast<std::size_t>(-1);
  std::size_t slot = kNone, covariate = kOne, width = 0;
};
PackedThetaSlot packed_theta_slot(const lmm::LmmGroupings& groupings, std::size_t a);

// The factor view of one solve; borrows everything. With `sparse` set, the sparse form is used
// and system, factor and factor_mem are ignored.
struct PackedFactor {
  std::span<const std::uint32_t> cols;
  std::span<const double> m_vals;
  Eigen::MatrixXd* system = nullptr;
  Eigen::MatrixXd* factor = nullptr;
  std::span<double> rhs;
  double dispersion = 0.0;  // the family parameter (negative-binomial shape)
  std::size_t stride = 0;
  std::size_t n_modes = 0;
  workspace::PackedSparse* sparse = nullptr;
  spec::Family family;

  // eta_i = (sum over the row's slots of v u[c]) + eta_fixed_i; returns sum of eta_i r_i.
  double eta_from_mode(std::span<const double> u, std::span<const double> eta_fixed,
                       std::span<double> eta, std::span<const double> r, std::size_t n) const;
  // M'WM (no identity) into the system and M's into rhs, s the prior-weighted row scores.
  void scatter(std::span<const double> w, std::span<const double> mu, std::span<const double> eta,
               std::span<const double> y, std::span<const double> pw, std::size_t n,
               DualStep<double>* step = nullptr);
  // Adds I, factors; half the log-determinant, or nothing when a pivot is not a finite positive
  // number or the sum is not finite.
  std::optional<double> factor_logdet();
  // rhs[0 .. n_modes) <- A^-1 rhs.
  void solve_in_place();
  // Every column of c (n_modes x k) <- A^-1 column; with_rhs: rhs first.
  void solve_columns(Eigen::Ref<Eigen::MatrixXd> c, bool with_rhs = false);

  // The view over a packed scratch for one solve.
  static PackedFactor over(workspace::PackedScratch& scratch, std::span<double> rhs,
                           double dispersion, std::size_t n_modes, spec::Family family,
                           std::size_t n);
};

// The inputs of one packed solve, borrowed.
struct PackedProblem {
  spec::Family family;
  std::size_t n_modes = 0;
  linalg::MatView x;  // n x p
  std::span<const double> y;
  std::span<const double> prior_weights;
  double dispersion = 0.0;
  bool weighted = false;
  std::optional<std::span<const double>> offset;
  std::size_t n = 0;
};

// Penalized IRLS of the packed layout from the modes in s.u (and, profiling, beta). Profile mode
// uses beta_step.solved_coupling (n_modes x p), border (p x p), border_grad, beta_prev and xa
// (n x p); the exact profile is refused (Fault). Numerical trouble is reported in the outcome.
PirlsOutcome<double> pirls_solve_packed(const PackedProblem& pb, double tolerance,
                                        bool tolerance_given, std::span<double> beta,
                                        BetaStep beta_step, workspace::PirlsScratch<double>& s,
                                        workspace::PackedScratch& packed, linalg::MutMatView xa);

// out[i] = row i's score, as the packed system's right-hand side takes it (probit through its
// tail-stable rows), for i < out.size().
void row_scores(spec::Family family, double dispersion, std::span<const double> y,
                std::span<const double> pw, std::span<const double> eta,
                std::span<const double> mu, std::span<double> out);

}  // namespace veltra::glmm::pirls::packed
