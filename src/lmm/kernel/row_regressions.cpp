#include "lmm/kernel/row_regressions.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fault.h"
#include "linalg/gentleman_row.h"
#include "linalg/givens_row.h"
#include "lmm/kernel/group_inverse.h"
#include "lmm/kernel/tiles.h"

namespace veltra::lmm::kernel {

bool row_route_layout(const LmmSuffStats& suff) {
  const auto& lay = suff.groupings;
  return lay.q >= 1 && lay.q <= MAX_PRIMARY_Q && !lay.nested && lay.crossed.empty() &&
         !lay.extra_slopes_any && lay.n_extra() == 0 && lay.n_groups > 0 && suff.p() > 0;
}

namespace {

// The classes of groups with equal A^-1 (one random effect per group), each with the factor of
// its groups' coefficient rows, formed by rotations. Once per fit; the ordering is the only
// allocation.
void group_classes(LmmFitScratch& sc, std::size_t q, std::size_t m) {
  sc.row_classes = 0;
  const std::size_t na = sc.n_regressions;
  if (q != 1 || na < 4 * m) return;
  const double* ginv = sc.group_gram_inv.data();
  std::vector<std::uint32_t> order(na);
  for (std::size_t a = 0; a < na; ++a) order[a] = static_cast<std::uint32_t>(a);
  std::sort(order.begin(), order.end(),
            [ginv](std::uint32_t i, std::uint32_t j) { return ginv[i] < ginv[j]; });
  std::size_t classes = 1;
  for (std::size_t t = 1; t < na; ++t) classes += ginv[order[t]] != ginv[order[t - 1]];
  if (2 * classes * m > na) return;
  sc.row_class_of.assign(na, 0);
  sc.row_class_ginv.assign(classes, 0.0);
  sc.row_class_factor.assign(classes * m * m, 0.0);
  sc.row_class_scale.assign(2 * classes, 0.0);
  double* v = sc.row_work.data();
  std::size_t c = 0;
  for (std::size_t t = 0; t < na; ++t) {
    const std::uint32_t a = order[t];
    if (t > 0 && ginv[a] != ginv[order[t - 1]]) ++c;
    sc.row_class_of[a] = static_cast<std::uint32_t>(c);
    sc.row_class_ginv[c] = ginv[a];
    const double* coef = sc.group_coef.data() + a * m;
    for (std::size_t k = 0; k < m; ++k) v[k] = coef[k];
    linalg::gentleman_row_update(sc.row_class_factor.data() + c * m * m, v, 1.0, m);
  }
  for (c = 0; c < classes; ++c) linalg::gentleman_to_root(sc.row_class_factor.data() + c * m * m, m);
  sc.row_classes = classes;
}

}  // namespace

bool row_group_regressions(const LmmSuffStats& suff, LmmFitScratch& sc, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> primary,
                           std::span<const double> weights) {
  sc.row_regressions = false;
  sc.row_classes = 0;
  if (!row_route_layout(suff)) return false;
  const auto& lay = suff.groupings;
  const std::size_t q = lay.q;
  const std::size_t G = lay.n_groups;
  const std::size_t p = suff.p();
  const std::size_t m = suff.xy_dim;
  const std::size_t d = q + m;
  const std::size_t n = x.rows;
  if (x.cols != p || y.size() < n || primary.size() < n || weights.size() < n)
    throw Fault("row_group_regressions: per-row input shorter than the design");
  if (sc.group_gram_inv.size() < q * q * G || sc.group_coef.size() < m * q * G ||
      sc.within_gram.size() < m * m)
    throw Fault("row_group_regressions: tables too small for the layout");
  sc.row_factors.assign(G * d * d, 0.0);
  sc.row_gram_diag.assign(G * q, 0.0);
  const std::size_t head = std::max(kRowLanes * m, d);
  sc.row_work.assign(head + TILE_ROWS * (p + d), 0.0);
  sc.row_lanes.assign((kRowLanes - 1) * m * m, 0.0);
  double* v = sc.row_work.data();
  std::span<double> tile(sc.row_work.data() + head, TILE_ROWS * p);
  double* prepared = sc.row_work.data() + head + TILE_ROWS * p;
  std::uint32_t group_of[TILE_ROWS];
  double weight_of[TILE_ROWS];
  const ResponseShift& shift = suff.response_shift;
  // Gentleman's rotations square the weights' scale into the factor: beyond 2^600 above the
  // median they could leave the doubles, and the rows take Givens rotations of rows scaled by
  // sqrt(w) instead.
  bool sqrt_free = true;
  for (std::size_t i = 0; i < n; ++i) sqrt_free = sqrt_free && !(weights[i] > 0x1p600);

  for (std::size_t r0 = 0; r0 < n; r0 += TILE_ROWS) {
    const std::size_t rows = std::min(TILE_ROWS, n - r0);
    load_tile(x, r0, rows, tile);
    for (std::size_t ti = 0; ti < rows; ++ti) {
      const std::size_t i = r0 + ti;
      const double w = weights[i];
      group_of[ti] = static_cast<std::uint32_t>(G);
      if (!(w > 0.0)) continue;
      const std::size_t g = primary[i];
      if (g >= G) throw Fault("row_group_regressions: primary id beyond the layout");
      group_of[ti] = static_cast<std::uint32_t>(g);
      weight_of[ti] = w;
      const double* xr = tile.data() + ti * p;
      double* u = prepared + ti * d;
      // [z, x~, y~], as the accumulation forms them, with the weight beside.
      u[0] = 1.0;
      for (std::size_t t = 1; t < q; ++t) u[t] = xr[lay.primary_slopes[t - 1]];
      for (std::size_t j = 0; j < p; ++j) u[q + j] = xr[j];
      suff.design_qr.solve_row(std::span<double>(u + q, p));
      u[q + p] = shift.apply(y[i], xr);
      double* diag = sc.row_gram_diag.data() + g * q;
      for (std::size_t t = 0; t < q; ++t) diag[t] += w * u[t] * u[t];
      if (!sqrt_free) {
        const double s = std::sqrt(w);
        for (std::size_t c = 0; c < d; ++c) u[c] *= s;
      }
    }
    // The tile's rows in kRowLanes runs of consecutive rows, taken in turn: rows sorted by group
    // then rotate into different groups' factors one after another, chains the processor
    // overlaps, where one run would wait on each rotation before the next.
    const std::size_t run = (rows + kRowLanes - 1) / kRowLanes;
    for (std::size_t t = 0; t < run; ++t)
      for (std::size_t l = 0; l < kRowLanes; ++l) {
        const std::size_t ti = l * run + t;
        if (ti >= rows || group_of[ti] >= G) continue;
        double* f = sc.row_factors.data() + group_of[ti] * d * d;
        if (sqrt_free)
          linalg::gentleman_row_update(f, prepared + ti * d, weight_of[ti], d);
        else
          linalg::givens_row_update(f, prepared + ti * d, d);
      }
  }
  if (sqrt_free)
    for (std::size_t g = 0; g < G; ++g) linalg::gentleman_to_root(sc.row_factors.data() + g * d * d, d);

  double* within = sc.within_gram.data();
  std::fill(within, within + m * m, 0.0);
  sc.row_within_factor.assign(m * m, 0.0);
  double* wf = sc.row_within_factor.data();
  // The diagonal of [X~ y]'W[X~ y] as a sum of non-negative terms: what the test of a column
  // that the groups explain completely compares with.
  double* total = sc.row_work.data() + head;
  std::fill(total, total + m, 0.0);
  double r_buf[MAX_PRIMARY_Q * MAX_PRIMARY_Q];
  double half_logdet = 0.0;
  std::size_t a = 0;
  for (std::size_t g = 0; g < G; ++g) {
    if (suff.level_weight(static_cast<Eigen::Index>(g)) == 0.0) continue;
    const double* rf = sc.row_factors.data() + g * d * d;
    const double* diag = sc.row_gram_diag.data() + g * q;
    // R of A_g = R'R. The rotations give each pivot to the rounding of its column's norm, not
    // of its square as a Cholesky factor of the sums does, so the collinearity test is on norms:
    // a pivot keeps at least 2^-40 of its column (12 bits above the rounding). A heavy row
    // leaves a slope column little beside the intercept: at 1e12 about 1e-6 of its norm, which
    // the cross-product route's test (1e-3 of the square) took for collinear.
    for (std::size_t t = 0; t < q * q; ++t) r_buf[t] = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
      const double rjj = rf[j * d + j];
      if (!std::isfinite(diag[j]) || !std::isfinite(rjj) || !(rjj > 0.0) ||
          !(rjj * rjj >= 0x1p-80 * diag[j]))
        return false;
      half_logdet += std::log(rjj);
      for (std::size_t k = j; k < q; ++k) r_buf[k * q + j] = rf[j * d + k];
    }
    // C = b'R^-1 is the transposed Z-to-[X~ y] block of the factor; then C R^-T = b'A^-1.
    double* coef = sc.group_coef.data() + a * m * q;
    for (std::size_t t = 0; t < q; ++t)
      for (std::size_t r = 0; r < m; ++r) {
        const double c = rf[t * d + q + r];
        if (!std::isfinite(c)) return false;
        coef[t * m + r] = c;
        total[r] += c * c;
      }
    // within += R_vv'R_vv, and R_vv's rows fold into the within-group factor.
    for (std::size_t c = 0; c < m; ++c)
      for (std::size_t r = c; r < m; ++r) {
        double val = 0.0;
        for (std::size_t k = 0; k <= c; ++k) val += rf[(q + k) * d + q + c] * rf[(q + k) * d + q + r];
        within[c * m + r] += val;
      }
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t c = 0; c < m; ++c) v[c] = c < k ? 0.0 : rf[(q + k) * d + q + c];
      if (sqrt_free)
        linalg::gentleman_row_update(wf, v, 1.0, m);
      else
        linalg::givens_row_update(wf, v, m);
    }
    group_inverse(r_buf, q, sc.group_gram_inv.data() + a * q * q, coef, m);
    ++a;
  }
  if (a == 0) return false;
  if (sqrt_free) linalg::gentleman_to_root(wf, m);
  for (std::size_t j = 0; j < m; ++j) {
    if (!std::isfinite(within[j * m + j])) return false;
    total[j] += within[j * m + j];
  }
  // A column that the group regressions explain completely (a group-level covariate) is removed
  // exactly, as on the cross-product route. The rotations leave such a column a remainder at the
  // rounding of its norm, not of its squared norm, so the test is on norms: a column keeps less
  // than 1e-11 of its own. On squares, as the cross-product route tests, a heavy group's share
  // would remove columns that vary within the light rows.
  // Between that and the rotations' own remainder (2^-88 of the square leaves a group of 2^16
  // rows 8 bits above it) a column is neither: a covariate varying only among rows 1e22 lighter
  // than the heaviest, which the route cannot tell from a group-level one.
  for (std::size_t j = 0; j < m; ++j) {
    if (within[j * m + j] > 0x1p-88 * total[j] && !(within[j * m + j] > 1e-22 * total[j]))
      return false;
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (!(within[j * m + j] > 1e-22 * total[j])) {
      for (std::size_t c = 0; c <= j; ++c) within[c * m + j] = 0.0;
      for (std::size_t r = j; r < m; ++r) within[j * m + r] = 0.0;
      for (std::size_t r = 0; r <= j; ++r) wf[r * m + j] = 0.0;
    }
  }
  sc.gram_half_logdet = half_logdet;
  sc.n_regressions = a;
  sc.row_regressions = true;
  group_classes(sc, q, m);
  return true;
}

}  // namespace veltra::lmm::kernel
