// Theta-free tables of the balanced-collapse and group-regression routes of reml_deviance.
#include <cmath>

#include "fault.h"
#include "lmm/family.h"
#include "lmm/kernel/deviance.h"
#include "lmm/kernel/group_inverse.h"

namespace veltra::lmm::kernel {

void precompute_balanced_collapse(const LmmSuffStats& suff, LmmFitScratch& sc) {
  sc.n_balanced = 0;
  const auto& lay = suff.groupings;
  const std::size_t G = lay.n_groups;
  if (lay.q != 1 || G == 0 || suff.n_rows == 0) return;
  const std::size_t np = lay.np;
  const std::size_t m = suff.xy_dim;
  const std::size_t h = lay.primary_nested_width();
  const std::size_t n_c = lay.n_re - h;
  const std::size_t s = n_c + m;
  const std::size_t W = lay.n_re;
  const auto& lw = suff.level_weight;
  const double w = lw(0);
  if (w == 0.0) return;
  std::size_t i = 1;
  while (i < G && lw(static_cast<Eigen::Index>(i)) == w) ++i;
  for (std::size_t g = i; g < G; ++g)
    if (lw(static_cast<Eigen::Index>(g)) != 0.0) return;
  for (std::size_t j = 0; j < np; ++j) {
    const double v = lw(static_cast<Eigen::Index>(G + j));
    for (std::size_t g = 0; g < G; ++g) {
      const double vk = lw(static_cast<Eigen::Index>(G + g * np + j));
      if (g < i ? vk != v : vk != 0.0) return;
    }
  }
  const std::size_t n_pairs = (np + 1) * (np + 2) / 2;
  if (sc.collapse_tables.size() < n_pairs * s * s || sc.collapse_rows.size() < (np + 1) * s)
    throw Fault("precompute_balanced_collapse: tables too small for the layout");
  double* tables = sc.collapse_tables.data();
  for (std::size_t t = 0; t < n_pairs * s * s; ++t) tables[t] = 0.0;
  double* rows = sc.collapse_rows.data();
  for (std::size_t g = 0; g < i; ++g) {
    for (std::size_t j = 0; j <= np; ++j) {
      const std::size_t rc = j == 0 ? g : G + g * np + j - 1;
      double* b = rows + j * s;
      for (std::size_t c = 0; c < n_c; ++c) b[c] = suff.crossed_zz.data()[c * W + rc];
      const double* xz = suff.xy_z.data() + rc * m;
      for (std::size_t r = 0; r < m; ++r) b[n_c + r] = xz[r];
    }
    std::size_t pair = 0;
    for (std::size_t j = 0; j <= np; ++j)
      for (std::size_t k = j; k <= np; ++k, ++pair) {
        double* P = tables + pair * s * s;
        const double* bj = rows + j * s;
        const double* bk = rows + k * s;
        for (std::size_t c = 0; c < s; ++c) {
          const double f = bk[c];
          if (f == 0.0) continue;
          double* pc = P + c * s;
          for (std::size_t r = 0; r < s; ++r) pc[r] += bj[r] * f;
        }
      }
  }
  sc.n_balanced = i;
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
