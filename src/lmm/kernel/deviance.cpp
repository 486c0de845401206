#include "lmm/kernel/deviance.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "fault.h"
#include "linalg/cholesky.h"
#include "linalg/gentleman_row.h"
#include "lmm/family.h"
#include "lmm/kernel/cells.h"
#include "lmm/kernel/log_product.h"

namespace veltra::lmm::kernel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_positive(double v) { return v > 0.0 && v < kInf; }

void need(const std::vector<double>& v, std::size_t len) {
  if (v.size() < len) throw Fault("reml_deviance: scratch buffer too small for the layout");
}

}  // namespace

Dims dims_of(const LmmSuffStats& suff) {
  const auto& lay = suff.groupings;
  Dims k{};
  k.m = suff.xy_dim;
  k.p = k.m - 1;
  k.n = suff.n_rows;
  k.G = lay.n_groups;
  k.q = lay.q;
  k.np = lay.np;
  k.d = k.q + k.np;
  k.h = lay.primary_nested_width();
  k.n_c = lay.n_re - k.h;
  k.s = k.n_c + k.m;
  return k;
}

void unpack_theta(std::span<const double> theta, const LmmSuffStats& suff, LmmFitScratch& sc,
                  const Dims& k, double& theta_p, double& theta_n) {
  const auto& lay = suff.groupings;
  if (theta.size() < lay.n_theta()) throw Fault("reml_deviance: theta shorter than the layout");
  if (k.q > MAX_PRIMARY_Q) throw Fault("reml_deviance: primary block larger than 8");
  theta_p = theta[0];
  theta_n = lay.nested ? theta[lay.nested->theta_offset] : 0.0;
  {
    need(sc.lambda_t, k.q * k.q);
    double* t = sc.lambda_t.data();
    for (std::size_t i = 0; i < k.q * k.q; ++i) t[i] = 0.0;
    // T = Lambda_p': T[j][i] = theta[(i, j)], i >= j, stored at column i, row j.
    std::size_t pos = 0;
    for (std::size_t j = 0; j < k.q; ++j)
      for (std::size_t i = j; i < k.q; ++i) t[i * k.q + j] = theta[pos++];
  }
  need(sc.crossed_scale, k.n_c);
  std::size_t at = 0;
  for (const auto& c : lay.crossed)
    for (std::size_t l = 0; l < c.levels; ++l) sc.crossed_scale[at++] = theta[c.theta_offset];
}

namespace {

// S (s x s, lower, leading dimension s) <- the crossed and [X~ y] blocks before elimination.
void assemble_schur(const LmmSuffStats& suff, LmmFitScratch& sc, const Dims& k) {
  need(sc.schur, k.s * k.s);
  double* S = sc.schur.data();
  const std::size_t s = k.s;
  for (std::size_t i = 0; i < s * s; ++i) S[i] = 0.0;
  const double* c = sc.crossed_scale.data();
  const std::size_t W = suff.groupings.n_re;
  for (std::size_t i = 0; i < k.n_c; ++i) {
    const double* zcol = suff.crossed_zz.data() + i * W;  // column i of crossed_zz
    for (std::size_t j = 0; j < i; ++j) S[j * s + i] = c[i] * c[j] * zcol[k.h + j];
    S[i * s + i] = c[i] * c[i] * suff.level_weight(static_cast<Eigen::Index>(k.h + i)) + 1.0;
    const double* xz = suff.xy_z.data() + (k.h + i) * k.m;
    for (std::size_t r = 0; r < k.m; ++r) S[i * s + k.n_c + r] = c[i] * xz[r];
  }
  for (std::size_t t = 0; t < k.m; ++t)
    for (std::size_t r = t; r < k.m; ++r)
      S[(k.n_c + t) * s + k.n_c + r] =
          suff.xy_gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(t));
}

bool family_route(const LmmSuffStats& suff, LmmFitScratch& sc, const Dims& k, double theta_p,
                  double theta_n, double& ell) {
  assemble_schur(suff, sc, k);
  need(sc.fam_work, k.d * k.d);
  need(sc.fam_solved, k.s * k.d * k.G);
  need(sc.gram_block, k.q * k.q);
  const bool slopes = k.q > 1;
  std::span<double> fam(sc.fam_work.data(), k.d * k.d);
  LogProduct logdet;
  for (std::size_t g = 0; g < k.G; ++g) {
    assemble_fam_a(fam, sc.gram_block, sc.lambda_t, suff, g, theta_p, theta_n, k.d, slopes);
    if (!linalg::block_chol(fam, k.d)) return false;
    logdet.mul_diag(fam.data(), k.d);
    std::span<double> blk(sc.fam_solved.data() + g * k.s * k.d, k.s * k.d);
    assemble_fam_b(blk, sc.crossed_scale, sc.lambda_t, suff, g, theta_p, theta_n, k.s, k.n_c,
                   slopes);
    fam_forward_solve(blk, k.s, k.d, fam);
  }
  ell += logdet.log();
  linalg::syrk_lower_sub(sc.fam_solved, k.s, k.d * k.G, sc.schur);
  return true;
}

// The row route's factor of S = within + sum_a blk_a blk_a': the within-group factor with every
// column of every group's solved block rotated in (lower factor L = R', so the row-major upper
// R in schur_factor reads as the column-major L that common_ending expects). Nothing of the size
// of a heavy row's square is ever subtracted. rows_yy then holds the response column's squared
// norm times (n_re + m) 2^-52: the rotations carry the residual to that column's rounding, not
// to its square's, so the rounding test becomes r^2 > ((n_re + m) 2^-52)^2 ||y||^2.
//
// The rotations are Gentleman's (a division per pivot, no root), and each waits on the one
// before it through the factor, so the groups go round-robin into kRowLanes factors whose chains
// the processor overlaps; the extra factors' rows are rotated into the first at the end. Still
// only rotations, in another order and form, at a fraction of the time of one chain of Givens
// rotations.
bool rotate_regressions(LmmFitScratch& sc, const Dims& k) {
  const std::size_t q = k.q, m = k.m, na = sc.n_regressions;
  const std::size_t mm = m * m;
  need(sc.schur_factor, mm);
  need(sc.row_within_factor, mm);
  need(sc.row_work, kRowLanes * m);
  need(sc.row_lanes, (kRowLanes - 1) * mm);
  double* r = sc.schur_factor.data();
  const double* wf = sc.row_within_factor.data();
  double* v = sc.row_work.data();
  for (std::size_t i = 0; i < mm; ++i) r[i] = 0.0;
  double yy = 0.0;
  for (std::size_t i = 0; i < m; ++i) yy += wf[i * m + m - 1] * wf[i * m + m - 1];
  // The within-group factor in Gentleman's form; a row whose pivot was cleared (a column the
  // groups explain completely) folds in as a row.
  for (std::size_t i = 0; i < m; ++i) {
    const double rii = wf[i * m + i];
    const double dii = rii * rii;
    if (dii == 0.0) continue;
    r[i * m + i] = dii;
    for (std::size_t c = i + 1; c < m; ++c) r[i * m + c] = wf[i * m + c] / rii;
  }
  for (std::size_t i = 0; i < m; ++i) {
    const double rii = wf[i * m + i];
    if (rii * rii != 0.0) continue;
    bool any = false;
    for (std::size_t c = 0; c < m; ++c) {
      v[c] = c <= i ? 0.0 : wf[i * m + c];
      any = any || v[c] != 0.0;
    }
    if (any) linalg::gentleman_row_update(r, v, 1.0, m);
  }
  double* lanes = sc.row_lanes.data();
  for (std::size_t i = 0; i < (kRowLanes - 1) * mm; ++i) lanes[i] = 0.0;
  // The rows: every group's solved block, or every class's factor rows times its scaling.
  const bool classes = q == 1 && sc.row_regressions && sc.row_classes > 0;
  const std::size_t rows = classes ? sc.row_classes * m : na * q;
  const double* blk = sc.fam_solved.data();
  auto load = [&](std::size_t at, double* dst) {
    if (classes) {
      const std::size_t c = at / m, i = at % m;
      const double* f = sc.row_class_factor.data() + c * mm + i * m;
      const double s = sc.row_class_scale[2 * c + 1];
      for (std::size_t j = 0; j < m; ++j) dst[j] = j < i ? 0.0 : f[j] * s;
    } else {
      const double* src = blk + at * m;
      for (std::size_t j = 0; j < m; ++j) dst[j] = src[j];
    }
    yy += dst[m - 1] * dst[m - 1];
  };
  std::size_t at = 0;
  for (; at + kRowLanes <= rows; at += kRowLanes) {
    for (std::size_t l = 0; l < kRowLanes; ++l) load(at + l, v + l * m);
    linalg::gentleman_row_update(r, v, 1.0, m);
    for (std::size_t l = 1; l < kRowLanes; ++l)
      linalg::gentleman_row_update(lanes + (l - 1) * mm, v + l * m, 1.0, m);
  }
  for (; at < rows; ++at) {
    load(at, v);
    linalg::gentleman_row_update(r, v, 1.0, m);
  }
  for (std::size_t l = 0; l + 1 < kRowLanes; ++l) {
    const double* f = lanes + l * mm;
    for (std::size_t i = 0; i < m; ++i) {
      const double dii = f[i * m + i];
      if (dii == 0.0) continue;
      for (std::size_t c = 0; c < m; ++c) v[c] = c < i ? 0.0 : c == i ? 1.0 : f[i * m + c];
      linalg::gentleman_row_update(r, v, dii, m);
    }
  }
  linalg::gentleman_to_root(r, m);
  sc.rows_yy = yy * static_cast<double>(k.G * k.q + m) * 0x1p-52;
  return true;
}

bool regression_route(LmmFitScratch& sc, const Dims& k, double& ell) {
  const std::size_t q = k.q, m = k.m, na = sc.n_regressions;
  need(sc.lambda_outer, q * q);
  need(sc.group_factors, q * q * na);
  need(sc.fam_solved, m * q * na);
  need(sc.schur, m * m);
  const double* t = sc.lambda_t.data();
  double* lo = sc.lambda_outer.data();
  // Lambda Lambda' (upper): (i, j) = sum_k T[k][i] T[k][j].
  for (std::size_t j = 0; j < q; ++j)
    for (std::size_t i = 0; i <= j; ++i) {
      double v = 0.0;
      for (std::size_t kk = 0; kk <= i; ++kk) v += t[i * q + kk] * t[j * q + kk];
      lo[j * q + i] = v;
    }
  std::span<double> fam(sc.fam_work.data(), q * q);
  LogProduct logdet;
  if (q == 1 && sc.row_regressions && sc.row_classes > 0) {
    // The same roots and scalings, each taken once per class of equal Grams.
    const double l2 = lo[0];
    double* scale = sc.row_class_scale.data();
    for (std::size_t c = 0; c < sc.row_classes; ++c) {
      const double f = sc.row_class_ginv[c] + l2;
      if (!(f > 0.0 && f < HUGE_VAL)) return false;
      scale[2 * c] = std::sqrt(f);
      scale[2 * c + 1] = 1.0 / scale[2 * c];
    }
    for (std::size_t a = 0; a < na; ++a) {
      const double* sa = scale + 2 * sc.row_class_of[a];
      sc.group_factors[a] = sa[0];
      logdet.mul_diag(sa, 1);
      double* blk = sc.fam_solved.data() + a * m;
      const double* coef = sc.group_coef.data() + a * m;
      for (std::size_t i = 0; i < m; ++i) blk[i] = coef[i] * sa[1];
    }
  } else if (q == 1) {
    // One random effect per group: the block factor is a root and the solve a scaling, as
    // block_chol and fam_forward_solve give them, without their loops over a block of one.
    const double l2 = lo[0];
    for (std::size_t a = 0; a < na; ++a) {
      const double f = sc.group_gram_inv[a] + l2;
      if (!(f > 0.0 && f < HUGE_VAL)) return false;
      const double root = std::sqrt(f);
      sc.group_factors[a] = root;
      logdet.mul_diag(&root, 1);
      const double inv = 1.0 / root;
      double* blk = sc.fam_solved.data() + a * m;
      const double* coef = sc.group_coef.data() + a * m;
      for (std::size_t i = 0; i < m; ++i) blk[i] = coef[i] * inv;
    }
  }
  for (std::size_t a = 0; q > 1 && a < na; ++a) {
    const double* ginv = sc.group_gram_inv.data() + a * q * q;
    for (std::size_t j = 0; j < q; ++j)
      for (std::size_t i = 0; i <= j; ++i) fam[j * q + i] = ginv[j * q + i] + lo[j * q + i];
    if (!linalg::block_chol(fam, q)) return false;
    double* gf = sc.group_factors.data() + a * q * q;
    for (std::size_t i = 0; i < q * q; ++i) gf[i] = fam[i];
    logdet.mul_diag(fam.data(), q);
    double* blk = sc.fam_solved.data() + a * m * q;
    const double* coef = sc.group_coef.data() + a * m * q;
    for (std::size_t i = 0; i < m * q; ++i) blk[i] = coef[i];
    fam_forward_solve(std::span<double>(blk, m * q), m, q, fam);
  }
  ell += logdet.log();
  ell += sc.gram_half_logdet;
  if (sc.row_regressions) return rotate_regressions(sc, k);
  double* S = sc.schur.data();
  const double* wg = sc.within_gram.data();
  for (std::size_t i = 0; i < m * m; ++i) S[i] = 0.0;
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = c; r < m; ++r) S[c * m + r] = -wg[c * m + r];
  linalg::syrk_lower_sub(sc.fam_solved, m, q * na, sc.schur);
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t r = c; r < m; ++r) S[c * m + r] = -S[c * m + r];
  return true;
}

double common_ending(const LmmSuffStats& suff, LmmFitScratch& sc, const Dims& k, double ell,
                     bool factored) {
  const std::size_t s = k.s;
  need(sc.schur_factor, s * s);
  if (!factored && !linalg::chol_lower(std::span<const double>(sc.schur.data(), s * s), s,
                          std::span<double>(sc.schur_factor.data(), s * s)))
    return kInf;
  const double* L = sc.schur_factor.data();
  for (std::size_t i = 0; i < k.n_c; ++i) {
    const double v = L[i * s + i];
    if (!finite_positive(v)) return kInf;
    ell += std::log(v);
  }
  auto& xf = sc.xy_factor;
  if (static_cast<std::size_t>(xf.rows()) != k.m || static_cast<std::size_t>(xf.cols()) != k.m)
    throw Fault("reml_deviance: xy_factor has the wrong shape");
  for (std::size_t c = 0; c < k.m; ++c)
    for (std::size_t r = 0; r < k.m; ++r)
      xf(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
          r >= c ? L[(k.n_c + c) * s + k.n_c + r] : 0.0;
  double lambda_x = 0.0;
  for (std::size_t i = 0; i < k.p; ++i) {
    const double v = L[(k.n_c + i) * s + k.n_c + i];
    if (!finite_positive(v)) return kInf;
    lambda_x += std::log(v);
  }
  const double r = L[(k.n_c + k.p) * s + k.n_c + k.p];
  const bool reml = sc.criterion == static_cast<std::uint8_t>(Criterion::Reml);
  const double nu = static_cast<double>(reml ? k.n - k.p : k.n);
  const double r2 = r * r;
  const double sigma2 = r2 / nu;
  const double yy = sc.row_regressions
                        ? sc.rows_yy
                        : suff.xy_gram(static_cast<Eigen::Index>(k.p), static_cast<Eigen::Index>(k.p));
  // A residual sum of squares at rounding level of the response means the model reproduces it.
  const double floor =
      suff.response_shift.rounding_floor(yy, static_cast<double>(suff.groupings.n_re + k.m));
  if (!finite_positive(sigma2) || !(r2 > floor)) return kInf;
  sc.sigma2 = sigma2;
  return 2.0 * ell + (reml ? 2.0 * lambda_x : 0.0) + nu * std::log(sigma2);
}

}  // namespace

double reml_deviance(std::span<const double> theta, const LmmSuffStats& suff,
                     LmmFitScratch& scratch) {
  const Dims k = dims_of(suff);
  if (k.p == 0 || k.n <= k.p) return kInf;
  if (suff.groupings.extra_slopes_any) throw Fault("reml_deviance: extra slopes in the dense kernel");
  double theta_p = 0.0, theta_n = 0.0;
  unpack_theta(theta, suff, scratch, k, theta_p, theta_n);
  double ell = 0.0;
  scratch.cell_shift_used = false;
  bool ok;
  if (scratch.n_regressions > 0) {
    if (k.n_c != 0 || k.np != 0) throw Fault("reml_deviance: group regressions with extra groupings");
    ok = regression_route(scratch, k, ell);
  } else if (scratch.n_cell_families > 0) {
    ok = cell_route(scratch, k, theta_p, theta_n, ell);
  } else {
    ok = family_route(suff, scratch, k, theta_p, theta_n, ell);
  }
  if (!ok) return kInf;
  return common_ending(suff, scratch, k, ell,
                       scratch.n_regressions > 0 && scratch.row_regressions);
}

}  // namespace veltra::lmm::kernel
