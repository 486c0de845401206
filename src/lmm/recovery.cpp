#include "lmm/recovery.h"

#include <algorithm>
#include <cmath>

#include "fault.h"
#include "linalg/cholesky.h"
#include "lmm/family.h"
#include "lmm/kernel/deviance.h"

namespace veltra::lmm {

namespace {

bool usable_pivot(double v) { return v > 0.0 && v < HUGE_VAL; }

void need(const std::vector<double>& v, std::size_t len) {
  if (v.size() < len) throw Fault("recover_ranef_dense: scratch buffer too small for the layout");
}

}  // namespace

bool recover_ranef_dense(const kernel::LmmSuffStats& stats, LmmFitScratch& sc,
                         std::span<const double> theta, std::span<const double> beta) {
  const LmmGroupings& lay = stats.groupings;
  const std::size_t n_re = lay.n_re;
  if (n_re == 0 || stats.n_rows == 0) return false;
  const kernel::Dims dims = kernel::dims_of(stats);
  const auto [p, m, n, G, q, np, d, h, n_c, s] = dims;
  if (theta.size() < lay.n_theta() || beta.size() < p) {
    throw Fault("recover_ranef_dense: theta or beta shorter than the layout");
  }
  need(sc.ranef, n_re);
  need(sc.crossed_modes, n_c);
  need(sc.fam_modes, d);
  need(sc.fam_work, d * d);
  need(sc.fam_solved, s * d);
  need(sc.lambda_t, q * q);
  need(sc.crossed_scale, n_c);
  std::fill(sc.ranef.begin(), sc.ranef.begin() + static_cast<std::ptrdiff_t>(n_re), 0.0);

  // 1. Theta values: T = Lambda_p' (upper, column-major), the nested and crossed scales.
  double theta_p = 0.0;
  double theta_n = 0.0;
  kernel::unpack_theta(theta, stats, sc, dims, theta_p, theta_n);

  // 2. Crossed modes from the factor of S that the deviance evaluation left in schur_factor
  //    (lower, column-major): L_cc' u_c = L[xy rows, c] (1, -beta).
  double* uc = sc.crossed_modes.data();
  if (n_c > 0) {
    need(sc.schur_factor, s * s);
    const double* L = sc.schur_factor.data();
    auto l = [L, s](std::size_t i, std::size_t j) { return L[j * s + i]; };
    for (std::size_t t = 0; t < n_c; ++t) {
      double r = l(n_c + p, t);
      for (std::size_t j = 0; j < p; ++j) r -= l(n_c + j, t) * beta[j];
      uc[t] = r;
    }
    for (std::size_t t = n_c; t-- > 0;) {
      double v = uc[t];
      for (std::size_t k = t + 1; k < n_c; ++k) v -= l(k, t) * uc[k];
      const double piv = l(t, t);
      if (!usable_pivot(piv)) return false;
      uc[t] = v / piv;
    }
    // The cell route's shifted response solves for u_c - b/c (kernel/cells.h).
    for (std::size_t t = 0; t < n_c; ++t) {
      if (sc.cell_shift_used) uc[t] += sc.crossed_shift[t] / sc.crossed_scale[t];
      sc.ranef[h + t] = uc[t];
    }
  }

  // 3. Families: M_g = R'R, C = B_g R^-1, R u_f = C'(1, -beta, -u_c) restricted to the family.
  const bool slopes = q > 1;
  std::span<double> fam(sc.fam_work.data(), d * d);
  std::span<double> c_blk(sc.fam_solved.data(), s * d);
  double* rhs = sc.fam_modes.data();
  for (std::size_t g = 0; g < G; ++g) {
    assemble_fam_a(fam, sc.gram_block, sc.lambda_t, stats, g, theta_p, theta_n, d, slopes);
    if (!linalg::block_chol(fam, d)) return false;
    assemble_fam_b(c_blk, sc.crossed_scale, sc.lambda_t, stats, g, theta_p, theta_n, s, n_c,
                   slopes);
    fam_forward_solve(c_blk, s, d, fam);
    for (std::size_t l = 0; l < d; ++l) {
      const double* col = c_blk.data() + l * s;
      double r = col[n_c + p];
      for (std::size_t j = 0; j < p; ++j) r -= col[n_c + j] * beta[j];
      for (std::size_t t = 0; t < n_c; ++t) r -= col[t] * uc[t];
      rhs[l] = r;
    }
    // R upper, column-major: R[l][k] at k*d + l.
    for (std::size_t l = d; l-- > 0;) {
      double v = rhs[l];
      for (std::size_t k = l + 1; k < d; ++k) v -= fam[k * d + l] * rhs[k];
      rhs[l] = v / fam[l * d + l];
    }
    for (std::size_t j = 0; j < q; ++j) sc.ranef[g + j * G] = rhs[j];
    for (std::size_t l = 0; l < np; ++l) sc.ranef[G * q + g * np + l] = rhs[q + l];
  }
  return true;
}

}  // namespace veltra::lmm
