// Theta-free tables of the cell and group-regression routes of reml_deviance.
#include <cmath>

#include "fault.h"
#include "lmm/family.h"
#include "lmm/kernel/cells.h"
#include "lmm/kernel/deviance.h"
#include "lmm/kernel/group_inverse.h"

namespace veltra::lmm::kernel {

void precompute_balanced_collapse(const LmmSuffStats& suff, LmmFitScratch& sc) {
  precompute_cells(suff, sc);
}

void precompute_group_regressions(const LmmSuffStats& suff, LmmFitScratch& sc,
                                  bool allow_intercept_only) {
  if (sc.row_regressions) return;
  sc.n_regressions = 0;
  const auto& lay = suff.groupings;
  const std::size_t q = lay.q;
  const std::size_t G = lay.n_groups;
  if (q < (allow_intercept_only ? 1u : 2u) || lay.nested || !lay.crossed.empty() || lay.extra_slopes_any || G == 0 ||
      suff.n_rows == 0 || sc.group_gram_inv.empty())
    return;
  if (q > MAX_PRIMARY_Q) throw Fault("precompute_group_regressions: primary block larger than 8");
  const std::size_t m = suff.xy_dim;
  if (sc.group_gram_inv.size() < q * q * G || sc.group_coef.size() < m * q * G ||
      sc.within_gram.size() < m * m)
    throw Fault("precompute_group_regressions: tables too small for the layout");
  double* within = sc.within_gram.data();
  for (std::size_t t = 0; t < m * m; ++t) within[t] = 0.0;
  double a_buf[MAX_PRIMARY_Q * MAX_PRIMARY_Q];
  double r_buf[MAX_PRIMARY_Q * MAX_PRIMARY_Q];
  double half_logdet = 0.0;
  std::size_t a = 0;
  for (std::size_t g = 0; g < G; ++g) {
    if (suff.level_weight(static_cast<Eigen::Index>(g)) == 0.0) continue;
    primary_gram(suff, g, q, std::span<double>(a_buf, q * q));
    // A = R'R (R upper, column-major) with the relative pivot test of the change of basis: a
    // group whose slope columns are (nearly) collinear disables the route for the whole fit.
    for (std::size_t t = 0; t < q * q; ++t) r_buf[t] = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
      const double c = a_buf[j * q + j];
      double u = c;
      for (std::size_t k = 0; k < j; ++k) u -= r_buf[j * q + k] * r_buf[j * q + k];
      if (!std::isfinite(c) || !std::isfinite(u) || !(u > 0.0 && u >= 0.001 * c)) return;
      const double rjj = std::sqrt(u);
      r_buf[j * q + j] = rjj;
      half_logdet += std::log(rjj);
      for (std::size_t k = j + 1; k < q; ++k) {
        double v = a_buf[k * q + j];
        for (std::size_t l = 0; l < j; ++l) v -= r_buf[j * q + l] * r_buf[k * q + l];
        r_buf[k * q + j] = v / rjj;
      }
    }
    // b' (m x q) -> C = b' R^-1; within += C C'; then C R^-T = b' A^-1.
    double* coef = sc.group_coef.data() + a * m * q;
    for (std::size_t t = 0; t < q; ++t) {
      const double* src = suff.xy_z.data() + (g + t * G) * m;
      for (std::size_t r = 0; r < m; ++r) coef[t * m + r] = src[r];
    }
    fam_forward_solve(std::span<double>(coef, m * q), m, q, std::span<const double>(r_buf, q * q));
    for (std::size_t t = 0; t < q; ++t) {
      const double* ct = coef + t * m;
      for (std::size_t c = 0; c < m; ++c) {
        const double f = ct[c];
        for (std::size_t r = c; r < m; ++r) within[c * m + r] += ct[r] * f;
      }
    }
    group_inverse(r_buf, q, sc.group_gram_inv.data() + a * q * q, coef, m);
    ++a;
  }
  if (a == 0) return;
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = c; r < m; ++r)
      within[c * m + r] =
          suff.xy_gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) - within[c * m + r];
  // A column that the group regressions explain completely (a group-level covariate) is removed
  // exactly instead of leaving rounding noise in the within-group cross-products.
  for (std::size_t j = 0; j < m; ++j) {
    const double gjj = suff.xy_gram(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j));
    if (!(within[j * m + j] > 1e-11 * gjj)) {
      for (std::size_t c = 0; c <= j; ++c) within[c * m + j] = 0.0;
      for (std::size_t r = j; r < m; ++r) within[j * m + r] = 0.0;
    }
  }
  sc.gram_half_logdet = half_logdet;
  sc.n_regressions = a;
}

}  // namespace veltra::lmm::kernel
