#include "lmm/kernel/cells.h"

#include <Eigen/Cholesky>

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

// Lower triangle of P (dim x dim, leading dimension ld) += f x y' + f y x' (x == y: f x x').
void add_outer(double* P, std::size_t ld, std::size_t dim, const double* x, const double* y,
               double f) {
  for (std::size_t c = 0; c < dim; ++c) {
    const double xc = f * x[c];
    const double yc = f * y[c];
    double* pc = P + c * ld;
    if (x == y) {
      for (std::size_t r = c; r < dim; ++r) pc[r] += x[r] * xc;
    } else {
      for (std::size_t r = c; r < dim; ++r) pc[r] += x[r] * yc + y[r] * xc;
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

// The shifted response y - Z_c b as an extra entry t - 1 of every vector: v[t-1] = v[y] - b'v[c].
void append_shifted(double* v, const double* b, std::size_t n_c, std::size_t y, std::size_t at) {
  double r = v[y];
  for (std::size_t i = 0; i < n_c; ++i) r -= b[i] * v[i];
  v[at] = r;
}

// Entry (i, j) of the symmetric matrix whose lower triangle P holds (leading dimension ld).
double sym(const double* P, std::size_t ld, std::size_t i, std::size_t j) {
  return i >= j ? P[j * ld + i] : P[i * ld + j];
}

// The crossed effects b the shift takes out: the within-cell regression of y on the crossed
// indicators, b = (W_cc + lambda I)^-1 W_cy, lambda 1e-10 of W_cc's largest diagonal entry (for
// levels that do not vary within cells). Any b keeps the deviance exact; this one leaves the
// shifted response little of the crossed effects. False when that system does not factor.
bool crossed_shift(const double* within, std::size_t ld, std::size_t n_c, std::size_t y,
                   double* b) {
  Eigen::MatrixXd a(static_cast<Eigen::Index>(n_c), static_cast<Eigen::Index>(n_c));
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(n_c));
  double largest = 0.0;
  for (std::size_t i = 0; i < n_c; ++i) largest = std::max(largest, within[i * ld + i]);
  if (!(largest > 0.0 && std::isfinite(largest))) return false;
  for (std::size_t i = 0; i < n_c; ++i) {
    for (std::size_t j = 0; j < n_c; ++j)
      a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = sym(within, ld, i, j);
    a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) += 1e-10 * largest;
    rhs(static_cast<Eigen::Index>(i)) = sym(within, ld, y, i);
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::VectorXd sol = llt.solve(rhs);
  for (std::size_t i = 0; i < n_c; ++i) {
    b[i] = sol(static_cast<Eigen::Index>(i));
    if (!std::isfinite(b[i])) return false;
  }
  return true;
}

}  // namespace

void precompute_cells(const LmmSuffStats& suff, LmmFitScratch& sc) {
  sc.n_cell_families = 0;
  sc.n_balanced = 0;
  sc.cell_shift = false;
  sc.cell_shift_used = false;
  const auto& lay = suff.groupings;
  if (!sc.cells_allowed || lay.q != 1 || lay.n_groups == 0 || suff.n_rows == 0 ||
      lay.extra_slopes_any)
    return;
  const Dims k = dims_of(suff);
  const std::size_t s = k.s, np = k.np, G = k.G, n_c = k.n_c, d = np + 1;
  // Vectors of length t: u, and with crossed groupings the shifted response after it.
  const std::size_t t = cell_width(k);
  const std::size_t yi = s - 1;
  need(sc.cell_within, t * t);
  need(sc.cell_means, t * d * G);
  need(sc.cell_weight, d * G);
  need(sc.cell_work, t + d + (np + 1) * (np + 2) / 2);
  need(sc.collapse_tables, (np + 1) * (np + 2) / 2 * t * t);
  need(sc.crossed_shift, n_c);
  const std::size_t W = lay.n_re;
  // The whole Gram of u, lower, before the cells' means are taken out.
  double* within = sc.cell_within.data();
  std::fill(within, within + t * t, 0.0);
  for (std::size_t i = 0; i < n_c; ++i) {
    const double* zcol = suff.crossed_zz.data() + i * W;
    for (std::size_t j = 0; j < i; ++j) within[j * t + i] = zcol[k.h + j];
    within[i * t + i] = suff.level_weight(static_cast<Eigen::Index>(k.h + i));
    const double* xz = suff.xy_z.data() + (k.h + i) * k.m;
    for (std::size_t r = 0; r < k.m; ++r) within[i * t + n_c + r] = xz[r];
  }
  for (std::size_t c = 0; c < k.m; ++c)
    for (std::size_t r = c; r < k.m; ++r)
      within[(n_c + c) * t + n_c + r] =
          suff.xy_gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
  double* diag = sc.cell_work.data();  // s entries, the Gram's diagonal for the test below
  for (std::size_t j = 0; j < s; ++j) diag[j] = within[j * t + j];

  std::size_t families = 0;
  for (std::size_t g = 0; g < G; ++g) {
    double* mean = sc.cell_means.data() + g * d * t;  // m_0, then d_0 .. d_{np-1}
    double* wts = sc.cell_weight.data() + g * d;      // V_g, then v_0 .. v_{np-1}
    std::fill(mean, mean + d * t, 0.0);
    std::fill(wts, wts + d, 0.0);
    const double V = suff.level_weight(static_cast<Eigen::Index>(g));
    if (V == 0.0) continue;
    if (!(V > 0.0 && std::isfinite(V))) return;
    wts[0] = V;
    column_sums(suff, k, g, mean);
    for (std::size_t j = 0; j < s; ++j) mean[j] /= V;
    if (np == 0) {
      add_outer(within, t, s, mean, mean, -V);
    } else {
      double total = 0.0;
      for (std::size_t c = 0; c < np; ++c) {
        const std::size_t rc = G + g * np + c;
        const double v = suff.level_weight(static_cast<Eigen::Index>(rc));
        wts[1 + c] = v;
        if (v == 0.0) continue;
        total += v;
        double* dev = mean + (1 + c) * t;
        column_sums(suff, k, rc, dev);
        for (std::size_t j = 0; j < s; ++j) dev[j] /= v;
        add_outer(within, t, s, dev, dev, -v);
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
    if (!(within[j * t + j] > 1e-11 * diag[j])) {
      for (std::size_t c = 0; c <= j; ++c) within[c * t + j] = 0.0;
      for (std::size_t r = j; r < s; ++r) within[j * t + r] = 0.0;
    }
  }
  // The shifted response y - Z_c b: its row of the within-cell Gram and its entry of every mean.
  if (t > s && crossed_shift(within, t, n_c, yi, sc.crossed_shift.data())) {
    const double* b = sc.crossed_shift.data();
    for (std::size_t j = 0; j < s; ++j) {
      double v = sym(within, t, yi, j);
      for (std::size_t i = 0; i < n_c; ++i) v -= b[i] * sym(within, t, i, j);
      within[j * t + s] = v;
    }
    double v = within[yi * t + s];  // (y', y), just written
    for (std::size_t i = 0; i < n_c; ++i) v -= b[i] * within[i * t + s];
    within[s * t + s] = v;
    for (std::size_t g = 0; g < G; ++g) {
      double* mean = sc.cell_means.data() + g * d * t;
      for (std::size_t c = 0; c < d; ++c) append_shifted(mean + c * t, b, n_c, yi, s);
    }
    sc.cell_shift = true;
  }
  sc.n_cell_families = families;

  // Balanced families: the fixed tables T, Q_t, D_tt, D_tu (t < u), in this order.
  const std::size_t i = balanced_families(suff, k);
  if (i == 0) return;
  const std::size_t n_tables = (np + 1) * (np + 2) / 2;
  double* tables = sc.collapse_tables.data();
  std::fill(tables, tables + n_tables * t * t, 0.0);
  for (std::size_t g = 0; g < i; ++g) {
    const double* mean = sc.cell_means.data() + g * d * t;
    std::size_t at = 0;
    add_outer(tables + (at++) * t * t, t, t, mean, mean, 1.0);
    for (std::size_t c = 0; c < np; ++c)
      add_outer(tables + (at++) * t * t, t, t, mean + (1 + c) * t, mean, 1.0);
    for (std::size_t c = 0; c < np; ++c)
      add_outer(tables + (at++) * t * t, t, t, mean + (1 + c) * t, mean + (1 + c) * t, 1.0);
    for (std::size_t c = 0; c < np; ++c)
      for (std::size_t u = c + 1; u < np; ++u)
        add_outer(tables + (at++) * t * t, t, t, mean + (1 + c) * t, mean + (1 + u) * t, 1.0);
  }
  sc.n_balanced = i;
}

bool cell_route(LmmFitScratch& sc, const Dims& k, double theta_p, double theta_n, double& ell) {
  const std::size_t s = k.s, np = k.np, G = k.G, n_c = k.n_c, d = np + 1;
  const std::size_t t = cell_width(k);
  const std::size_t n_tables = (np + 1) * (np + 2) / 2;
  need(sc.schur, s * s);
  need(sc.cell_schur, t * t);
  need(sc.cell_work, t + d + n_tables);
  const double tp2 = theta_p * theta_p;
  const double tn2 = theta_n * theta_n;
  double* S = sc.cell_schur.data();  // t x t, lower
  const double* within = sc.cell_within.data();
  double* a = sc.cell_work.data();          // d: the cells' a_t (a[0] unused)
  double* delta = sc.cell_work.data() + d;  // t
  double* coef = delta + t;                 // n_tables
  LogProduct logdet;

  if (sc.n_balanced > 0) {
    // One family's factors, shared by all.
    const double* wts = sc.cell_weight.data();
    double A = np == 0 ? wts[0] : 0.0;
    for (std::size_t c = 0; c < np; ++c) {
      const double v = wts[1 + c];
      const double f = 1.0 + tn2 * v;
      if (!(f < HUGE_VAL)) return false;
      logdet.mul(f);
      a[1 + c] = v / f;
      A += a[1 + c];
    }
    const double f = 1.0 + tp2 * A;
    if (!(f < HUGE_VAL) || !(A > 0.0)) return false;
    logdet.mul(f);
    ell += 0.5 * static_cast<double>(sc.n_balanced) * logdet.log();
    const double c = A / f;
    // Coefficients of the tables, in their order.
    std::size_t at = 0;
    coef[at++] = c;
    for (std::size_t u = 0; u < np; ++u) coef[at++] = c * a[1 + u] / A;
    for (std::size_t u = 0; u < np; ++u) {
      const double al = a[1 + u] / A;
      coef[at++] = a[1 + u] * (1.0 - al) + c * al * al;
    }
    for (std::size_t u = 0; u < np; ++u)
      for (std::size_t v = u + 1; v < np; ++v) coef[at++] = (c - A) * (a[1 + u] / A) * (a[1 + v] / A);
    for (std::size_t cc = 0; cc < t; ++cc)
      for (std::size_t r = cc; r < t; ++r) S[cc * t + r] = within[cc * t + r];
    const double* tables = sc.collapse_tables.data();
    for (std::size_t tb = 0; tb < n_tables; ++tb) {
      const double w = coef[tb];
      if (w == 0.0) continue;
      const double* P = tables + tb * t * t;
      for (std::size_t cc = 0; cc < t; ++cc)
        for (std::size_t r = cc; r < t; ++r) S[cc * t + r] += w * P[cc * t + r];
    }
  } else {
    // Every family's columns sqrt(a_t) (d_t - delta) and sqrt(c) (m_0 + delta), then
    // S = Within + cols cols'.
    need(sc.fam_solved, t * d * G);
    double* cols = sc.fam_solved.data();
    std::size_t n_cols = 0;
    for (std::size_t g = 0; g < G; ++g) {
      const double* wts = sc.cell_weight.data() + g * d;
      if (wts[0] == 0.0) continue;
      const double* mean = sc.cell_means.data() + g * d * t;
      double A = np == 0 ? wts[0] : 0.0;
      for (std::size_t j = 0; j < t; ++j) delta[j] = 0.0;
      for (std::size_t u = 0; u < np; ++u) {
        const double v = wts[1 + u];
        if (v == 0.0) continue;
        const double f = 1.0 + tn2 * v;
        if (!(f < HUGE_VAL)) return false;
        logdet.mul(f);
        a[1 + u] = v / f;
        A += a[1 + u];
      }
      const double f = 1.0 + tp2 * A;
      if (!(f < HUGE_VAL) || !(A > 0.0)) return false;
      logdet.mul(f);
      for (std::size_t u = 0; u < np; ++u) {
        if (wts[1 + u] == 0.0) continue;
        const double al = a[1 + u] / A;
        const double* dev = mean + (1 + u) * t;
        for (std::size_t j = 0; j < t; ++j) delta[j] += al * dev[j];
      }
      for (std::size_t u = 0; u < np; ++u) {
        if (wts[1 + u] == 0.0) continue;
        const double r = std::sqrt(a[1 + u]);
        const double* dev = mean + (1 + u) * t;
        double* col = cols + (n_cols++) * t;
        for (std::size_t j = 0; j < t; ++j) col[j] = r * (dev[j] - delta[j]);
      }
      const double r = std::sqrt(A / f);
      double* col = cols + (n_cols++) * t;
      for (std::size_t j = 0; j < t; ++j) col[j] = r * (mean[j] + delta[j]);
    }
    ell += 0.5 * logdet.log();
    for (std::size_t cc = 0; cc < t; ++cc)
      for (std::size_t r = cc; r < t; ++r) S[cc * t + r] = -within[cc * t + r];
    linalg::syrk_lower_sub(std::span<const double>(cols, n_cols * t), t, n_cols,
                           std::span<double>(S, t * t));
    for (std::size_t cc = 0; cc < t; ++cc)
      for (std::size_t r = cc; r < t; ++r) S[cc * t + r] = -S[cc * t + r];
  }
  // The response's row: y, or y - Z_c b where every crossed scale is at least 1 (below, the
  // penalty's share b / c grows like 1/c and the plain response keeps its digits).
  const double* cs = sc.crossed_scale.data();
  bool shift = sc.cell_shift;
  for (std::size_t i = 0; i < n_c && shift; ++i) shift = std::fabs(cs[i]) >= 1.0;
  sc.cell_shift_used = shift;
  const std::size_t from_y = shift ? s : s - 1;
  auto src = [&](std::size_t j) { return j == s - 1 ? from_y : j; };
  double* out = sc.schur.data();
  for (std::size_t cc = 0; cc < s; ++cc)
    for (std::size_t r = cc; r < s; ++r) out[cc * s + r] = sym(S, t, src(r), src(cc));
  // The crossed columns' scales and their identity block.
  for (std::size_t cc = 0; cc < n_c; ++cc) {
    for (std::size_t r = cc; r < s; ++r) out[cc * s + r] *= cs[cc] * (r < n_c ? cs[r] : 1.0);
    out[cc * s + cc] += 1.0;
  }
  // The shift's share of the penalty: |v + b/c|^2 with v = u - b/c the spherical crossed
  // effects of the shifted response (augmented rows [I, 0 | -b/c]).
  if (shift) {
    const double* b = sc.crossed_shift.data();
    double yy = 0.0;
    for (std::size_t i = 0; i < n_c; ++i) {
      const double q = b[i] / cs[i];
      out[i * s + s - 1] -= q;
      yy += q * q;
    }
    out[(s - 1) * s + s - 1] += yy;
  }
  return true;
}

}  // namespace veltra::lmm::kernel
