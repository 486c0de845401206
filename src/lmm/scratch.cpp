/*
 * Turns the dimensions of the accumulated statistics into buffer lengths and returns the struct by
 * value. The q = 1 buffers and the single-grouping buffers are sized only when the layout meets
 * those conditions and otherwise stay empty.
 */
#include "lmm/scratch.h"

#include <algorithm>
#include <limits>

#include "lmm/kernel/deviance.h"
#include "lmm/kernel/suff_stats.h"

namespace veltra::lmm {

LmmFitScratch LmmFitScratch::for_stats(const kernel::LmmSuffStats& stats, Criterion criterion) {
  const auto [p, m, n, G, q, np, d, h, n_c, s] = kernel::dims_of(stats);
  LmmFitScratch sc;
  sc.fam_work.assign(d * d, 0.0);
  // Two routes share this buffer, so it takes the larger need: s = 3, d = 2, G = 10, m = 4, q = 1
  // gives max(60, 40) = 60.
  sc.fam_solved.assign(std::max(s * d * G, m * q * G), 0.0);
  sc.schur.assign(s * s, 0.0);
  sc.schur_factor.assign(s * s, 0.0);
  sc.crossed_scale.assign(n_c, 0.0);
  sc.lambda_t.assign(q * q, 0.0);
  sc.gram_block.assign(q * q, 0.0);
  if (q == 1) {
    const std::size_t tables = (np + 1) * (np + 2) / 2;
    const std::size_t t = n_c > 0 ? s + 1 : s;
    sc.cell_within.assign(t * t, 0.0);
    sc.cell_means.assign(t * d * G, 0.0);
    sc.cell_weight.assign(d * G, 0.0);
    sc.cell_work.assign(t + d + tables, 0.0);
    sc.collapse_tables.assign(tables * t * t, 0.0);
    sc.crossed_shift.assign(n_c, 0.0);
    sc.cell_schur.assign(t * t, 0.0);
    // With crossed groupings t is s + 1, so the example's 60 entries must grow to 4 * 2 * 10 = 80.
    if (sc.fam_solved.size() < t * d * G) sc.fam_solved.assign(t * d * G, 0.0);
  }
  const bool single_grouping = stats.groupings.n_extra() == 0;
  if (single_grouping) {
    sc.group_gram_inv.assign(q * q * G, 0.0);
    sc.group_coef.assign(m * q * G, 0.0);
    sc.group_factors.assign(q * q * G, 0.0);
  }
  sc.within_gram.assign(m * m, 0.0);
  sc.lambda_outer.assign(q * q, 0.0);
  sc.grad_beta.assign(p, 0.0);
  sc.grad_resid.assign(GRAD_CHUNK_GROUPS * q, 0.0);
  sc.grad_w.assign(p * GRAD_CHUNK_GROUPS * q, 0.0);
  sc.ranef.assign(stats.groupings.n_re, 0.0);
  sc.crossed_modes.assign(n_c, 0.0);
  sc.fam_modes.assign(d, 0.0);
  sc.xy_factor = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  // NaN replaces the member's default of 0, which would read as a real variance.
  sc.sigma2 = std::numeric_limits<double>::quiet_NaN();
  sc.criterion = static_cast<std::uint8_t>(criterion);
  return sc;
}

}  // namespace veltra::lmm
