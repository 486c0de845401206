// lmm::LmmFitScratch: every buffer of the dense kernel's deviance evaluation, its theta-free
// precomputations and its analytic gradient, sized once per fit from the layout and p.
//
// Conventions (see linalg/cholesky.h for the factor convention):
// - Small q x q and d x d blocks are column-major with their significant triangle on and above
//   the diagonal: a family matrix M and its factor R with M = R'R (R upper); the same memory
//   read row-major is the lower factor L = R' with M = L L'.
// - `lambda_t` holds T = Lambda_p' (upper, column-major): T[j][i] at i*q + j.
// - `fam_solved` holds the solved cross-blocks side by side, column-major with leading dimension
//   s (family route) or m (group-regression route).
// - `xy_factor` is the m x m lower factor of the [X~ y] block, zeros above its diagonal.
// Memory: the scratch owns all of these; an evaluation allocates nothing.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltra::lmm {

namespace kernel {
struct LmmSuffStats;
}

// The objective of the profiled deviance; the byte values are those the scratch stores.
enum class Criterion : std::uint8_t { Reml = 0, Ml = 1 };

// Groups per chunk of the analytic gradient.
inline constexpr std::size_t GRAD_CHUNK_GROUPS = 512;
// Largest primary block the dense kernel and its gradient accept.
inline constexpr std::size_t MAX_PRIMARY_Q = 8;
// Independent chains of rotations the row route runs side by side (kernel/row_regressions.h).
inline constexpr std::size_t kRowLanes = 4;

struct LmmFitScratch {
  std::vector<double> fam_work;         // d*d
  std::vector<double> fam_solved;       // max(s*d*G, m*q*G)
  std::vector<double> schur;            // s*s
  std::vector<double> schur_factor;     // s*s
  std::vector<double> crossed_scale;    // n_c
  std::vector<double> lambda_t;         // q*q
  std::vector<double> gram_block;       // q*q
  // The cell route (kernel/cells.h), q = 1 only, vectors of length t = s (+1 with crossed
  // groupings: the shifted response): the within-cell Gram, per family its weighted mean and the
  // cells' deviations from it, with their weights; the balanced tables; the crossed shift b; the
  // route's t x t S before the response's row is chosen; work.
  std::vector<double> cell_within;      // t*t
  std::vector<double> cell_means;       // t*d*G
  std::vector<double> cell_weight;      // d*G
  std::vector<double> cell_work;        // t + d + (np+1)(np+2)/2
  std::vector<double> collapse_tables;  // (np+1)(np+2)/2 * t*t
  std::vector<double> crossed_shift;    // n_c
  std::vector<double> cell_schur;       // t*t
  std::vector<double> group_gram_inv;   // q*q per group (single grouping with slopes only)
  std::vector<double> group_coef;       // m*q per group
  std::vector<double> within_gram;      // m*m
  std::vector<double> lambda_outer;     // q*q
  std::vector<double> group_factors;    // q*q per group
  std::vector<double> grad_beta;        // p
  std::vector<double> grad_resid;       // GRAD_CHUNK_GROUPS*q
  std::vector<double> grad_w;           // p * GRAD_CHUNK_GROUPS*q
  Eigen::MatrixXd xy_factor;            // m x m
  // Buffers of the random-effect recovery, not used by the deviance.
  std::vector<double> ranef;
  std::vector<double> crossed_modes;
  std::vector<double> fam_modes;
  // The row route of the group regressions (kernel/row_regressions.h): per-group factors of
  // [Z_g X~ y], the diagonal of each group Gram, and a work row with a tile. Empty off the route.
  std::vector<double> row_factors;
  std::vector<double> row_within_factor;  // m*m, row-major upper: R_w'R_w = within_gram
  std::vector<double> row_gram_diag;
  std::vector<double> row_work;
  std::vector<double> row_lanes;  // (kRowLanes - 1) m*m factors beside schur_factor's
  // With one random effect per group, groups of equal Grams (equal total weights, as in a
  // balanced design) form a class: the deviance rotates each class's m rows, the factor of its
  // groups' coefficients, scaled once, in place of one row per group. No classes (row_classes 0)
  // where they would not halve the rows.
  std::size_t row_classes = 0;
  std::vector<std::uint32_t> row_class_of;  // per regression
  std::vector<double> row_class_ginv;       // per class: its groups' A^-1
  std::vector<double> row_class_factor;     // per class: m*m, row-major upper
  std::vector<double> row_class_scale;      // per class: the evaluation's root and its inverse

  std::size_t n_cell_families = 0;  // 0: the cell route is absent
  bool cells_allowed = true;        // false: precompute_cells leaves the route absent
  bool cell_shift = false;          // crossed_shift holds b
  bool cell_shift_used = false;     // the last evaluation's S took the shifted response
  std::size_t n_balanced = 0;       // > 0: its balanced tables serve
  double gram_half_logdet = 0.0;
  std::size_t n_regressions = 0;
  // The group-regression tables came from the rows: the cross-product precomputation keeps them,
  // the route factors [X~ y] by rotations from row_within_factor, and the rounding test of the
  // residual reads rows_yy.
  bool row_regressions = false;
  double rows_yy = 0.0;
  double sigma2 = 0.0;
  std::uint8_t criterion = 0;

  // Every buffer sized for the statistics' layout and p.
  static LmmFitScratch for_stats(const kernel::LmmSuffStats& stats, Criterion criterion);
};

}  // namespace veltra::lmm
