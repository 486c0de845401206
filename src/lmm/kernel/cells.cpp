#include "lmm/kernel/cells.h"

#include <algorithm>
#include <cmath>

#include "fault.h"
#include "linalg/cholesky.h"
#include "lmm/kernel/log_product.h"

namespace veltra::lmm::kernel {
namespace {

void need(const std::vector<double>& v, std::size_t len) {
  if (v.size() < len) throw Fault("cell route: scratch buffer too small for the layout");
}

// out (s) <- the raw sums sum w z_rc u of random-effect column rc: crossed indicators, x~, y.
void column_sums(const LmmSuffStats& suff, const Dims& k, std::size_t rc, double* out) {
  const std::size_t W = suff.groupings.n_re;
  for (std::size_t c = 0; c < k.n_c; ++c) out[c] = suff.crossed_zz.data()[c * W + rc];
  const double* xz = suff.xy_z.data() + rc * k.m;
  for (std::size_t r = 0; r < k.m; ++r) out[k.n_c + r] = xz[r];
}

// Lower triangle of P (s x s) += f x y' + f y x' (x == y: f x x').
void add_outer(double* P, std::size_t s, const double* x, const double* y, double f) {
  for (std::size_t c = 0; c < s; ++c) {
    const double xc = f * x[c];
    const double yc = f * y[c];
    double* pc = P + c * s;
    if (x == y) {
      for (std::size_t r = c; r < s; ++r) pc[r] += x[r] * xc;
    } else {
      for (std::size_t r = c; r < s; ++r) pc[r] += x[r] * yc + y[r] * xc;
    }
  }
}

// Whether the non-empty families 0..i-1 share the primary weight and every slot weight, and
// every later family is empty; i the count.
std::size_t balanced_families(const LmmSuffStats& suff, const Dims& k) {
  const auto& lw = suff.level_weight;
  const double w = lw(0);
  if (w == 0.0) return 0;
  std::size_t i = 1;
  while (i < k.G && lw(static_cast<Eigen::Index>(i)) == w) ++i;
  for (std::size_t g = i; g < k.G; ++g)
    if (lw(static_cast<Eigen::Index>(g)) != 0.0) return 0;
  for (std::size_t t = 0; t < k.np; ++t) {
    const double v = lw(static_cast<Eigen::Index>(k.G + t));
    for (std::size_t g = 0; g < k.G; ++g) {
      const double vg = lw(static_cast<Eigen::Index>(k.G + g * k.np + t));
      if (g < i ? vg != v : vg != 0.0) return 0;
    }
  }
  return i;
}

}  // namespace

void precompute_cells(const LmmSuffStats& suff, LmmFitScratch& sc) {
  sc.n_cell_families = 0;
  sc.n_balanced = 0;
  const auto& lay = suff.groupings;
  if (!sc.cells_allowed || lay.q != 1 || lay.n_groups == 0 || suff.n_rows == 0 ||
      lay.extra_slopes_any)
    return;
  const Dims k = dims_of(suff);
  const std::size_t s = k.s, np = k.np, G = k.G, n_c = k.n_c, d = np + 1;
  need(sc.cell_within, s * s);
  need(sc.cell_means, s * d * G);
  need(sc.cell_weight, d * G);
  need(sc.cell_work, s + d + (np + 1) * (np + 2) / 2);
  need(sc.collapse_tables, (np + 1) * (np + 2) / 2 * s * s);
  const std::size_t W = lay.n_re;
  // The whole Gram of u, lower, before the cells' means are taken out.
  double* within = sc.cell_within.data();
  std::fill(within, within + s * s, 0.0);
  for (std::size_t i = 0; i < n_c; ++i) {
    const double* zcol = suff.crossed_zz.data() + i * W;
    for (std::size_t j = 0; j < i; ++j) within[j * s + i] = zcol[k.h + j];
    within[i * s + i] = suff.level_weight(static_cast<Eigen::Index>(k.h + i));
    const double* xz = suff.xy_z.data() + (k.h + i) * k.m;
    for (std::size_t r = 0; r < k.m; ++r) within[i * s + n_c + r] = xz[r];
  }
  for (std::size_t t = 0; t < k.m; ++t)
    for (std::size_t r = t; r < k.m; ++r)
      within[(n_c + t) * s + n_c + r] =
          suff.xy_gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(t));
  double* diag = sc.cell_work.data();  // s entries, the Gram's diagonal for the test below
  for (std::size_t j = 0; j < s; ++j) diag[j] = within[j * s + j];

  std::size_t families = 0;
  for (std::size_t g = 0; g < G; ++g) {
    double* mean = sc.cell_means.data() + g * d * s;  // m_0, then d_0 .. d_{np-1}
    double* wts = sc.cell_weight.data() + g * d;      // V_g, then v_0 .. v_{np-1}
    std::fill(mean, mean + d * s, 0.0);
    std::fill(wts, wts + d, 0.0);
    const double V = suff.level_weight(static_cast<Eigen::Index>(g));
    if (V == 0.0) continue;
    if (!(V > 0.0 && std::isfinite(V))) return;
    wts[0] = V;
    column_sums(suff, k, g, mean);
    for (std::size_t j = 0; j < s; ++j) mean[j] /= V;
    if (np == 0) {
      add_outer(within, s, mean, mean, -V);
    } else {
      double total = 0.0;
      for (std::size_t t = 0; t < np; ++t) {
        const std::size_t rc = G + g * np + t;
        const double v = suff.level_weight(static_cast<Eigen::Index>(rc));
        wts[1 + t] = v;
        if (v == 0.0) continue;
        total += v;
        double* dev = mean + (1 + t) * s;
        column_sums(suff, k, rc, dev);
        for (std::size_t j = 0; j < s; ++j) dev[j] /= v;
        add_outer(within, s, dev, dev, -v);
        for (std::size_t j = 0; j < s; ++j) dev[j] -= mean[j];
      }
      // The slots must hold the family's rows, and nothing else.
      if (!(std::fabs(total - V) <= 1e-12 * V)) return;
    }
    ++families;
  }
  if (families == 0) return;
  // A column the cells explain completely (a cell-level covariate) is taken out exactly instead
  // of leaving the rounding of the subtraction in the within-cell cross-products.
  for (std::size_t j = 0; j < s; ++j) {
    if (!(within[j * s + j] > 1e-11 * diag[j])) {
      for (std::size_t c = 0; c <= j; ++c) within[c * s + j] = 0.0;
      for (std::size_t r = j; r < s; ++r) within[j * s + r] = 0.0;
    }
  }
  sc.n_cell_families = families;

  // Balanced families: the fixed tables T, Q_t, D_tt, D_tu (t < u), in this order.
  const std::size_t i = balanced_families(suff, k);
  if (i == 0) return;
  const std::size_t n_tables = (np + 1) * (np + 2) / 2;
  double* tables = sc.collapse_tables.data();
  std::fill(tables, tables + n_tables * s * s, 0.0);
  for (std::size_t g = 0; g < i; ++g) {
    const double* mean = sc.cell_means.data() + g * d * s;
    std::size_t at = 0;
    add_outer(tables + (at++) * s * s, s, mean, mean, 1.0);
    for (std::size_t t = 0; t < np; ++t)
      add_outer(tables + (at++) * s * s, s, mean + (1 + t) * s, mean, 1.0);
    for (std::size_t t = 0; t < np; ++t)
      add_outer(tables + (at++) * s * s, s, mean + (1 + t) * s, mean + (1 + t) * s, 1.0);
    for (std::size_t t = 0; t < np; ++t)
      for (std::size_t u = t + 1; u < np; ++u)
        add_outer(tables + (at++) * s * s, s, mean + (1 + t) * s, mean + (1 + u) * s, 1.0);
  }
  sc.n_balanced = i;
}

bool cell_route(LmmFitScratch& sc, const Dims& k, double theta_p, double theta_n, double& ell) {
  const std::size_t s = k.s, np = k.np, G = k.G, n_c = k.n_c, d = np + 1;
  const std::size_t n_tables = (np + 1) * (np + 2) / 2;
  need(sc.schur, s * s);
  need(sc.cell_work, s + d + n_tables);
  const double tp2 = theta_p * theta_p;
  const double tn2 = theta_n * theta_n;
  double* S = sc.schur.data();
  const double* within = sc.cell_within.data();
  double* a = sc.cell_work.data();          // d: the cells' a_t (a[0] unused)
  double* delta = sc.cell_work.data() + d;  // s
  double* coef = delta + s;                 // n_tables
  LogProduct logdet;

  if (sc.n_balanced > 0) {
    // One family's factors, shared by all.
    const double* wts = sc.cell_weight.data();
    double A = np == 0 ? wts[0] : 0.0;
    for (std::size_t t = 0; t < np; ++t) {
      const double v = wts[1 + t];
      const double f = 1.0 + tn2 * v;
      if (!(f < HUGE_VAL)) return false;
      logdet.mul(f);
      a[1 + t] = v / f;
      A += a[1 + t];
    }
    const double f = 1.0 + tp2 * A;
    if (!(f < HUGE_VAL) || !(A > 0.0)) return false;
    logdet.mul(f);
    ell += 0.5 * static_cast<double>(sc.n_balanced) * logdet.log();
    const double c = A / f;
    // Coefficients of the tables, in their order.
    std::size_t at = 0;
    coef[at++] = c;
    for (std::size_t t = 0; t < np; ++t) coef[at++] = c * a[1 + t] / A;
    for (std::size_t t = 0; t < np; ++t) {
      const double al = a[1 + t] / A;
      coef[at++] = a[1 + t] * (1.0 - al) + c * al * al;
    }
    for (std::size_t t = 0; t < np; ++t)
      for (std::size_t u = t + 1; u < np; ++u) coef[at++] = (c - A) * (a[1 + t] / A) * (a[1 + u] / A);
    for (std::size_t cc = 0; cc < s; ++cc)
      for (std::size_t r = cc; r < s; ++r) S[cc * s + r] = within[cc * s + r];
    const double* tables = sc.collapse_tables.data();
    for (std::size_t tb = 0; tb < n_tables; ++tb) {
      const double w = coef[tb];
      if (w == 0.0) continue;
      const double* P = tables + tb * s * s;
      for (std::size_t cc = 0; cc < s; ++cc)
        for (std::size_t r = cc; r < s; ++r) S[cc * s + r] += w * P[cc * s + r];
    }
  } else {
    // Every family's columns sqrt(a_t) (d_t - delta) and sqrt(c) (m_0 + delta), then
    // S = Within + cols cols'.
    need(sc.fam_solved, s * d * G);
    double* cols = sc.fam_solved.data();
    std::size_t n_cols = 0;
    for (std::size_t g = 0; g < G; ++g) {
      const double* wts = sc.cell_weight.data() + g * d;
      if (wts[0] == 0.0) continue;
      const double* mean = sc.cell_means.data() + g * d * s;
      double A = np == 0 ? wts[0] : 0.0;
      for (std::size_t j = 0; j < s; ++j) delta[j] = 0.0;
      for (std::size_t t = 0; t < np; ++t) {
        const double v = wts[1 + t];
        if (v == 0.0) continue;
        const double f = 1.0 + tn2 * v;
        if (!(f < HUGE_VAL)) return false;
        logdet.mul(f);
        a[1 + t] = v / f;
        A += a[1 + t];
      }
      const double f = 1.0 + tp2 * A;
      if (!(f < HUGE_VAL) || !(A > 0.0)) return false;
      logdet.mul(f);
      for (std::size_t t = 0; t < np; ++t) {
        if (wts[1 + t] == 0.0) continue;
        const double al = a[1 + t] / A;
        const double* dev = mean + (1 + t) * s;
        for (std::size_t j = 0; j < s; ++j) delta[j] += al * dev[j];
      }
      for (std::size_t t = 0; t < np; ++t) {
        if (wts[1 + t] == 0.0) continue;
        const double r = std::sqrt(a[1 + t]);
        const double* dev = mean + (1 + t) * s;
        double* col = cols + (n_cols++) * s;
        for (std::size_t j = 0; j < s; ++j) col[j] = r * (dev[j] - delta[j]);
      }
      const double r = std::sqrt(A / f);
      double* col = cols + (n_cols++) * s;
      for (std::size_t j = 0; j < s; ++j) col[j] = r * (mean[j] + delta[j]);
    }
    ell += 0.5 * logdet.log();
    for (std::size_t cc = 0; cc < s; ++cc)
      for (std::size_t r = cc; r < s; ++r) S[cc * s + r] = -within[cc * s + r];
    linalg::syrk_lower_sub(std::span<const double>(cols, n_cols * s), s, n_cols,
                           std::span<double>(S, s * s));
    for (std::size_t cc = 0; cc < s; ++cc)
      for (std::size_t r = cc; r < s; ++r) S[cc * s + r] = -S[cc * s + r];
  }
  // The crossed columns' scales and their identity block.
  const double* cs = sc.crossed_scale.data();
  for (std::size_t cc = 0; cc < n_c; ++cc) {
    for (std::size_t r = cc; r < s; ++r) S[cc * s + r] *= cs[cc] * (r < n_c ? cs[r] : 1.0);
    S[cc * s + cc] += 1.0;
  }
  return true;
}

}  // namespace veltra::lmm::kernel
