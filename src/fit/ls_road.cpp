#include "fit/ls_road.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "fit/weight_scale.h"
#include "linalg/cholesky.h"
#include "ols/spread_rows.h"
#include "ols/stats.h"

namespace veltra::fit::ols {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// The payload's pivot ratio, residual variance and target variances, once L and b are in the
// scratch and the residual sum of squares is known.
OlsPayload finish_solve(OlsScratch& s, OlsPayload out, std::size_t p, double rss,
                      std::span<const std::uint32_t> targets,
                      const standardize::ColumnScaling& scaling) {
  const std::size_t k = targets.size();
  const auto [col, ratio] = veltra::ols::min_pivot_ratio(linalg::view_of(s.chol), p);
  out.min_pivot_col = col;
  out.min_pivot = ratio;
  const auto m = static_cast<std::uint32_t>(s.rows);
  const double sigma2 = rss / static_cast<double>(m - static_cast<std::uint32_t>(p));
  out.sigma2 = sigma2;

  // Each target's variance is sigma2 |L^-1 g|^2, g its caller-scale row; the rows go through one
  // blocked triangular solve, up to p of them at a time in the work matrix. Every solve passes
  // every row, so one zero pivot leaves every variance NaN.
  bool zero_pivot = false;
  for (std::size_t i = 0; i < p; ++i) zero_pivot = zero_pivot || s.chol(idx(i), idx(i)) == 0.0;
  for (std::size_t t0 = 0; t0 < k; t0 += p) {
    const std::size_t w = std::min(p, k - t0);
    auto rows = s.work.leftCols(idx(w));
    for (std::size_t t = 0; t < w; ++t) {
      const std::uint32_t j = targets[t0 + t];
      if (j >= p) {
        rows.col(idx(t)).setZero();
        continue;
      }
      scaling.caller_row(j, s.g_row);
      rows.col(idx(t)) = Eigen::Map<const Eigen::VectorXd>(s.g_row.data(), idx(p));
    }
    if (!zero_pivot) s.chol.triangularView<Eigen::Lower>().solveInPlace(rows);
    for (std::size_t t = 0; t < w; ++t) {
      const bool listed = targets[t0 + t] < p;
      double v = kNaN;
      if (listed && !zero_pivot) {
        v = sigma2 * rows.col(idx(t)).squaredNorm();
        // A coefficient of a column near 1e-155 in size has a variance near 1e300 whose factor
        // |L^-1 g|^2 alone overflows: scale before squaring.
        if (!std::isfinite(v) && std::isfinite(sigma2)) {
          const double root = std::sqrt(sigma2) * rows.col(idx(t)).stableNorm();
          v = root * root;
        }
      }
      s.coef_var[t0 + t] = v;
    }
  }
  out.solved = true;
  return out;
}

// The payload of a fit with no solution: every coefficient and variance NaN.
OlsPayload unsolved_payload(OlsScratch& s, OlsPayload out) {
  std::fill(s.beta.begin(), s.beta.end(), kNaN);
  std::fill(s.coef_var.begin(), s.coef_var.end(), kNaN);
  out.sigma2 = kNaN;
  out.min_pivot = kNaN;
  out.min_pivot_col = 0;
  out.solved = false;
  return out;
}

// Weights more than 2^52 apart whose normal equations would lose digits that count: the triangle
// of [X r] by rotations of the weighted rows, in bands of weight, the heaviest first
// (ols::spread_triangle). It holds the factor of X'X, the coefficients (R b = its last column)
// and, in its last diagonal entry, the root of the residual sum of squares, each to the precision
// of the rows it comes from; the rows of weight 1e100 then leave the rows of weight 1 their
// share, as they do in exact arithmetic. The rows are weighted by sqrt(w / 4^q) as they stream
// in, as the weighted copy would weight them: no copy, and no normal equations.
OlsPayload spread_fit(OlsScratch& s, const Eigen::MatrixXd& design, std::span<const double> y,
                      std::size_t n, std::size_t p, const std::vector<double>& weights,
                      const std::vector<double>* offset, std::span<const std::uint32_t> targets,
                      const standardize::ColumnScaling& scaling) {
  const std::size_t k = targets.size();
  s.gram.setZero();
  std::fill(s.rhs.begin(), s.rhs.end(), 0.0);
  s.yty = 0.0;
  s.y_sum = 0.0;
  s.qr.reset_identity();
  const double divisor = weight_scale::power_of_four(weights, n);
  const double inverse = 1.0 / divisor;
  for (std::size_t i = 0; i < n; ++i) s.response[i] = y[i] - (offset ? (*offset)[i] : 0.0);
  s.rows = n;
  OlsPayload out;
  out.weight_scale = divisor;
  out.beta_std = std::span<const double>(s.beta.data(), p);
  out.coef_var = std::span<const double>(s.coef_var.data(), k);
  out.chol = linalg::view_of(s.chol);
  if (p == 0 || n <= p) return unsolved_payload(s, out);
  const std::size_t q = p + 1;
  s.spread.size_for(n, p);
  s.triangle.assign(q * q, 0.0);
  const linalg::MatView x =
      linalg::MatView::col_major(design.data(), n, p, static_cast<std::size_t>(design.rows()));
  const std::span<const double> r(s.response.data(), n);
  const std::span<const double> w(weights.data(), n);
  veltra::ols::spread_triangle(s.triangle, s.spread, x, r, w, true, inverse, &out.unsettled_rss);
  // Rounding left undecided at a sizeable share of the sum: once more, with repeats of a row
  // merged in every band, not only in the small ones (the search costs a large band that enters
  // row by row some 2% more, which only a fit that needs it pays).
  const double root_first = s.triangle[p * q + p];
  if (out.unsettled_rss > kUnsettledShare * root_first * root_first) {
    veltra::ols::spread_triangle(s.triangle, s.spread, x, r, w, true, inverse, &out.unsettled_rss,
                                 true);
  }
  const std::vector<double>& tri = s.triangle;
  for (std::size_t j = 0; j < p; ++j) {
    if (!std::isnormal(tri[j * q + j]) || tri[j * q + j] < 0.0) return unsolved_payload(s, out);
  }
  s.chol.setZero();
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j <= i; ++j) s.chol(idx(i), idx(j)) = tri[j * q + i];
  }
  Eigen::Map<Eigen::VectorXd> b(s.beta.data(), idx(p));
  for (std::size_t j = 0; j < p; ++j) b(idx(j)) = tri[j * q + p];
  s.chol.triangularView<Eigen::Lower>().transpose().solveInPlace(b);
  const double root = tri[p * q + p];
  out.rss = root * root;
  return finish_solve(s, out, p, out.rss, targets, scaling);
}

}  // namespace

OlsScratch::OlsScratch(std::size_t n, std::size_t p, std::size_t k, bool has_weights)
    : beta(p, 0.0),
      coef_var(std::max<std::size_t>(k, 1), 0.0),
      target_work(std::max<std::size_t>(k, 1), 0.0),
      gram(Eigen::MatrixXd::Zero(idx(p), idx(p))),
      rhs(p, 0.0),
      chol(Eigen::MatrixXd::Zero(idx(p), idx(p))),
      g_row(p, 0.0),
      z(p, 0.0),
      work(Eigen::MatrixXd::Zero(idx(p), idx(p))),
      x_panel(veltra::ols::kTileRows * p, 0.0),
      x_rows(veltra::ols::kTileRows * p, 0.0),
      y_panel(veltra::ols::kTileRows, 0.0),
      // Left unset: fit_ols writes every row before it reads one, and weights more than 2^52
      // apart never touch it (its pages are then never committed).
      weighted(has_weights ? Eigen::MatrixXd(idx(n), idx(p)) : Eigen::MatrixXd()),
      response(n, 0.0),
      qr(lmm::kernel::DesignQr::identity(p)) {
  kernel.reserve(p);
}

OlsPayload fit_ols(OlsScratch& s, const Eigen::MatrixXd& design, std::span<const double> y,
                   std::size_t n, std::size_t p, const std::vector<double>* weights,
                   const std::vector<double>* offset, std::span<const std::uint32_t> targets,
                   const standardize::ColumnScaling& scaling) {
  if (s.beta.size() != p || s.response.size() < n) {
    throw Fault("fit_ols: scratch was built for another shape");
  }
  if (y.size() < n || (weights && weights->size() < n) || (offset && offset->size() < n)) {
    throw Fault("fit_ols: response, weights or offset shorter than n");
  }
  const std::size_t k = targets.size();
  if (s.coef_var.size() < k) throw Fault("fit_ols: target count differs from the build");

  auto clear_stats = [&s]() {
    s.gram.setZero();
    std::fill(s.rhs.begin(), s.rhs.end(), 0.0);
    s.yty = 0.0;
    s.y_sum = 0.0;
    s.rows = 0;
  };
  clear_stats();
  s.qr.reset_identity();

  // Working design: the standardized design, or its rows times sqrt(w). The square roots wait
  // in `response` until the working response below takes their place.
  // The weights enter over 4^q (fit::weight_scale): sqrt(w / 4^q) = sqrt(w) / 2^q exactly, the
  // coefficients and their variances are those of the caller's weights, and only the residual
  // variance is on the divided scale (the payload's weight_scale maps it back). Weights of 1e300
  // would otherwise overflow the residual variance and every coefficient variance with it.
  const Eigen::MatrixXd* xw = &design;
  double weight_divisor = 1.0;
  // Weights more than 2^52 apart: the sums below round the lighter rows' terms away beside the
  // heavier rows'. That changes nothing where the heavier rows alone fix every direction (the
  // basis test passes) and their residuals' rounding stays far below the residual sum (checked
  // with it); else the fit is the rotations' (spread_fit), which keep every row's share.
  const bool apart =
      weights && weight_scale::far_apart(std::span<const double>(weights->data(), n));
  auto by_rotations = [&]() {
    return spread_fit(s, design, y, n, p, *weights, offset, targets, scaling);
  };
  if (weights) {
    if (static_cast<std::size_t>(s.weighted.rows()) < n) {
      throw Fault("fit_ols: weighted design smaller than n rows");
    }
    weight_divisor = weight_scale::power_of_four(*weights, n);
    const double inverse = 1.0 / weight_divisor;  // a power of two: w * inverse rounds as w / 4^q
    for (std::size_t i = 0; i < n; ++i) s.response[i] = std::sqrt((*weights)[i] * inverse);
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        s.weighted(idx(i), idx(j)) = design(idx(i), idx(j)) * s.response[i];
      }
    }
    xw = &s.weighted;
  }
  // Working response r = (y - o) * sqrt(w).
  for (std::size_t i = 0; i < n; ++i) {
    double r = y[i] - (offset ? (*offset)[i] : 0.0);
    if (weights) r *= s.response[i];
    s.response[i] = r;
  }
  const linalg::MatView x_view =
      linalg::MatView::col_major(xw->data(), n, p, static_cast<std::size_t>(xw->rows()));
  const std::span<const double> r(s.response.data(), n);

  veltra::ols::OlsSuffStats stats{linalg::mut_view_of(s.gram), s.rhs, s.yty, s.y_sum, s.rows,
                                  s.x_panel, s.y_panel, &s.kernel, s.x_rows};
  if (p >= 1 && n >= 1) stats.add_rows(x_view, r);

  OlsPayload out;
  out.weight_scale = weight_divisor;
  out.beta_std = std::span<const double>(s.beta.data(), p);
  out.coef_var = std::span<const double>(s.coef_var.data(), k);
  out.chol = linalg::view_of(s.chol);

  auto unsolved = [&]() { return unsolved_payload(s, out); };
  if (p == 0 || n <= p) return unsolved();
  auto finish = [&](double rss) { return finish_solve(s, out, p, rss, targets, scaling); };

  // Basis test on the normal equations; on failure a basis from the rows themselves.
  bool rebuilt = false;
  Eigen::MatrixXd mapped;
  if (!s.qr.set_from_gram(linalg::view_of(s.gram))) {
    if (apart) return by_rotations();
    if (veltra::ols::givens_basis(s.qr, x_view)) {
      rebuilt = true;
      // Every row x of the design becomes x U^-1 (as `DesignQr::solve_row` maps one row), all
      // rows in one blocked triangular solve.
      mapped = xw->topLeftCorner(idx(n), idx(p));
      s.qr.unit_r.triangularView<Eigen::UnitUpper>().solveInPlace<Eigen::OnTheRight>(mapped);
      clear_stats();
      stats.add_rows(linalg::view_of(mapped), r);
    }
  } else {
    // The normal equations are well enough conditioned: solve them in the standardized basis.
    s.qr.reset_identity();
  }

  auto llt = linalg::SeqLlt::make(linalg::view_of(s.gram));
  if (!llt) return apart ? by_rotations() : unsolved();
  s.chol = llt->factor();

  // L L' b = c.
  Eigen::Map<Eigen::VectorXd> b(s.beta.data(), idx(p));
  b = Eigen::Map<const Eigen::VectorXd>(s.rhs.data(), idx(p));
  s.chol.triangularView<Eigen::Lower>().solveInPlace(b);
  s.chol.triangularView<Eigen::Lower>().transpose().solveInPlace(b);
  if (rebuilt) {
    s.qr.map_beta(s.beta);
    s.qr.map_factor(linalg::mut_view_of(s.chol));
  }
  // RSS from the residuals of the standardized working design, tile by tile.
  double rss = 0.0;
  for (std::size_t f = 0; f < n; f += veltra::ols::kTileRows) {
    const std::size_t t = std::min(veltra::ols::kTileRows, n - f);
    Eigen::Map<Eigen::VectorXd> e(s.y_panel.data(), idx(t));
    e = Eigen::Map<const Eigen::VectorXd>(s.response.data() + f, idx(t));
    e.noalias() -= xw->block(idx(f), 0, idx(t), idx(p)) * b;
    rss += e.squaredNorm();
  }
  if (apart) {
    // Each residual r_i - x_i b carries the rounding of its terms, 2^-52 of |r_i| + |x_i| |b|,
    // which a row of weight 1e40 whose residual is near 0 turns into a sum the size of the
    // light rows' whole rss. The normal equations' fit stands where the terms' squares sum to
    // at most 2^40 times the rss (the rounding then moves it by 2^-31 of itself).
    double terms = 0.0;
    for (std::size_t f = 0; f < n; f += veltra::ols::kTileRows) {
      const std::size_t t = std::min(veltra::ols::kTileRows, n - f);
      Eigen::Map<Eigen::VectorXd> a(s.y_panel.data(), idx(t));
      a.noalias() = xw->block(idx(f), 0, idx(t), idx(p)).cwiseAbs() * b.cwiseAbs();
      a += Eigen::Map<const Eigen::VectorXd>(s.response.data() + f, idx(t)).cwiseAbs();
      terms += a.squaredNorm();
    }
    if (!(terms <= 0x1p40 * rss)) return by_rotations();
  }
  return finish(rss);
}

}  // namespace veltra::fit::ols
