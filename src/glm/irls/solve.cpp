// The solves of one iteration (Fisher scoring, the Newton step on the observed information),
// damping of oscillating Newton steps, and the update.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>

#include "family/family.h"
#include "glm/irls/iteration.h"
#include "linalg/cholesky.h"
#include "ols/stats.h"

namespace veltra::glm::irls {

// Fisher scoring: X'WX and X'Wz into xtwx and cand, as (W^1/2 X)'(W^1/2 X), the symmetric
// product at half the cost; the Fisher weights are floored above zero. Row tiles of W^1/2 X
// stay in cache: X is read once per solve.
template <class XMap>
void Iteration<XMap>::normal_equations() {
  for (std::size_t i = 0; i < n; ++i) s.z[i] -= increment ? s.eta[i] : off(i);
  XtWX.setZero();
  cand.setZero();
  for (std::size_t t0 = 0; t0 < n; t0 += kTile) {
    const Eigen::Index rows = idx(std::min(kTile, n - t0));
    auto root = tile_root.head(rows);
    root = ConstVec(s.weights.data() + t0, rows).cwiseSqrt();
    auto tile = tile_buf.topRows(rows);
    tile.noalias() = root.asDiagonal() * X.middleRows(idx(t0), rows);
    XtWX.template selfadjointView<Eigen::Lower>().rankUpdate(tile.transpose());
    cand.noalias() += tile.transpose() * (zv.segment(idx(t0), rows).cwiseProduct(root));
  }
}

// A badly conditioned X'WX (pivot ratio below 0.001) switches to increment form for good and
// rebuilds the factor from the weighted rows by Givens rotations, which keeps the precision
// that forming X'WX loses. W^1/2 X goes to wx for that pass.
template <class XMap>
void Iteration<XMap>::refactor_if_ill_conditioned() {
  last_givens = false;
  const auto [pcol, pratio] = ols::min_pivot_ratio(factor_view(), p);
  (void)pcol;
  if (pratio < 0.001) {
    increment = true;
    if (!qr) qr = lmm::kernel::DesignQr::identity(p);
    WX.noalias() = ConstVec(s.weights.data(), idx(n)).cwiseSqrt().asDiagonal() * X;
    last_givens = ols::givens_basis(
        *qr, linalg::MatView{s.wx.data, n, p, s.wx.row_stride, s.wx.col_stride});
  }
}

// Newton step on the observed information, for the non-canonical pairs: the observed weights
// replace the Fisher weights and the scores form the right-hand side. True when the factor
// exists and every entry of the solution is finite.
template <class XMap>
bool Iteration<XMap>::newton_step() {
  if (rows_newton) return rotated_newton();
  for (std::size_t i = 0; i < n; ++i) {
    const double e = s.eta[i];
    const double m = s.mu[i];
    const double W = s.weights[i];
    const double ow = family::observed_weight(family, theta, y[i], pw(i), e, m, W);
    const double sc = family::row_score(family, theta, y[i], pw(i), e, m);
    s.weights[i] = ow;
    s.z[i] = increment ? sc : sc + ow * (e - off(i));
  }
  const ConstVec w(s.weights.data(), idx(n));
  WX = w.asDiagonal() * X;
  XtWX.noalias() = X.transpose() * WX;
  nb.noalias() = X.transpose() * zv;
  if (linalg::chol_lower(xtwx_span, p, newton_factor)) {
    const Eigen::Map<const Eigen::MatrixXd> L(newton_factor.data(), idx(p), idx(p));
    L.triangularView<Eigen::Lower>().solveInPlace(nb);
    L.triangularView<Eigen::Lower>().transpose().solveInPlace(nb);
  } else if (!(newton_line && newton_by_rows())) {
    return false;
  }
  if (increment) nb += beta;
  return nb.allFinite();
}

// Solve: the Fisher-scoring solution into cand and, where it applies, the Newton solution
// into nb with the Fisher solution held as its fallback. False ends the fit: X'WX has no
// Cholesky factor, or the solution has a non-finite entry.
template <class XMap>
bool Iteration<XMap>::solve() {
  if (buffers.spread) return spread_solve();
  // The form this solve's right-hand side takes: the conditioning test below may switch the
  // fit to increment form, but only from the next solve on.
  const bool in_increments = increment;
  normal_equations();
  fisher_ok = linalg::chol_lower(xtwx_span, p, factor_span);
  if (fisher_ok) {
    F.triangularView<Eigen::Lower>().solveInPlace(cand);
    F.triangularView<Eigen::Lower>().transpose().solveInPlace(cand);
    refactor_if_ill_conditioned();
  } else {
    // Rows far out in a tail whose expected information vanishes faster than the observed
    // (a probit row at eta = -300 has Fisher weight e^-45000, observed weight 1) leave X'WX
    // at the floors of the working weights, without a Cholesky factor; the Newton step on
    // the observed information still exists, and it alone moves the fit. The reported
    // factor then comes from the weighted rows by Givens rotations, which keep the rows
    // whose weights lie more than 2^52 below the largest that forming X'WX loses.
    last_givens = false;
    if (!(cls == Class::NonCanonical && std::isfinite(reference))) {
      return rows_allowed && rows_step(in_increments);
    }
    increment = true;
    if (!qr) qr = lmm::kernel::DesignQr::identity(p);
    WX.noalias() = ConstVec(s.weights.data(), idx(n)).cwiseSqrt().asDiagonal() * X;
    last_givens = ols::givens_basis(
        *qr, linalg::MatView{s.wx.data, n, p, s.wx.row_stride, s.wx.col_stride});
  }
  newton_ok = cls == Class::NonCanonical && std::isfinite(reference) && newton_step();
  if (!fisher_ok) {
    have_fallback = false;
    return newton_ok;
  }
  if (in_increments) cand += beta;
  have_fallback = newton_ok;
  return newton_ok ? nb.allFinite() : cand.allFinite();
}

// Prior weights far apart (kSpreadWeights): the Fisher step from the triangle of the rows
// W^1/2 [x_i, z_i - eta_i], rotated in bands of weight, the heaviest first
// (ols::spread_triangle), in increment form. Its R is the factor of X'WX, reported as it is:
// forming X'WX rounds the light rows away beside the heavy ones, and with them the directions
// the heavy rows leave open (a Poisson row of weight 1e16 fixes one direction of four). The
// Newton step on the observed information would need X'WX with other weights, some negative,
// which rotations cannot take: these fits take Fisher scoring steps throughout, as R's glm.fit
// does for every family. False when a direction has no pivot (the rows fix fewer directions
// than there are coefficients) or the solution is not finite.
template <class XMap>
bool Iteration<XMap>::spread_solve() {
  increment = true;
  newton_ok = false;
  have_fallback = false;
  last_givens = false;
  for (std::size_t i = 0; i < n; ++i) s.z[i] -= s.eta[i];
  const std::size_t q = p + 1;
  std::vector<double>& tri = buffers.triangle;
  ols::spread_triangle(tri, buffers.spread_scratch, linalg::MatView{x.data, n, p, x.row_stride,
                                                                    x.col_stride},
                       std::span<const double>(s.z.data(), n),
                       std::span<const double>(s.weights.data(), n), true);
  F.setZero();
  for (std::size_t j = 0; j < p; ++j) {
    const double d = tri[j * q + j];
    if (!std::isnormal(d) || d < 0.0) {
      fisher_ok = false;
      return false;
    }
    for (std::size_t i = j; i < p; ++i) F(idx(i), idx(j)) = tri[j * q + i];
    cand(idx(j)) = tri[j * q + p];
  }
  F.template triangularView<Eigen::Lower>().transpose().solveInPlace(cand);
  fisher_ok = true;
  cand += beta;
  if (!cand.allFinite()) return false;
  // The Newton step, where every observed weight is positive (a Gamma log-link row's is
  // w y / mu); Fisher scoring alone takes hundreds of steps on some of these fits (R's glm 150
  // to 300). The Fisher step stays the fallback.
  if (cls == Class::NonCanonical && std::isfinite(reference)) {
    newton_ok = rotated_newton();
    have_fallback = newton_ok;
  }
  return true;
}

// The Newton step from the rotations of the rows W_obs^1/2 [x_i, s_i / W_obs,i], the heaviest
// first, in increment form, into nb. True where every observed weight is positive and finite,
// every direction has a pivot and the solution is finite. Forming X'WX from the observed weights
// loses the light rows: a cloglog success at eta = -413 has an observed weight of 1e-180, and
// beside rows of weight 1 the curvature its level's coefficient gets from it rounds to 2e-15 of
// either sign, so the Newton direction there points uphill or runs off by 1e15; the rotations
// keep that pivot (1e-90) to its own digits. Overwrites the working weights and responses.
template <class XMap>
bool Iteration<XMap>::rotated_newton() {
  for (std::size_t i = 0; i < n; ++i) {
    const double e = s.eta[i];
    const double m = s.mu[i];
    double ow = family::observed_weight(family, theta, y[i], pw(i), e, m, s.weights[i]);
    if (rows_newton && tag == spec::FamilyTag::NegativeBinomial) {
      // The Fisher weight less (y - mu) times the weight's slope cancels to rounding, of either
      // sign, once mu is far above theta (a count at eta = 540 has 1e-234 left of theta);
      // the product form keeps every digit.
      const double t = theta + m;
      ow = pw(i) * (theta + y[i]) * (theta / t) * (m / t);
    }
    const double sc = family::row_score(family, theta, y[i], pw(i), e, m);
    if (!(std::isfinite(ow) && std::isfinite(sc))) return false;
    if (ow > 0.0) {
      s.weights[i] = ow;
    } else if (ow == 0.0 && rows_newton) {
      // A row deep in a tail whose curvature underflows (a cloglog success at eta = 131): its
      // score is at most as small, and the floor keeps its residual finite, as for the working
      // weights (match_floored_rows).
      s.weights[i] = std::max(kWeightFloor, std::abs(sc) * kResidualCap);
    } else {
      return false;
    }
    s.z[i] = sc / s.weights[i];
  }
  const std::size_t q = p + 1;
  std::vector<double>& tri = buffers.triangle;
  ols::spread_triangle(tri, buffers.spread_scratch,
                       linalg::MatView{x.data, n, p, x.row_stride, x.col_stride},
                       std::span<const double>(s.z.data(), n),
                       std::span<const double>(s.weights.data(), n), true);
  for (std::size_t j = p; j-- > 0;) {
    const double d = tri[j * q + j];
    if (!std::isnormal(d) || d < 0.0) return false;
    double v = tri[j * q + p];
    for (std::size_t k = j + 1; k < p; ++k) v -= tri[j * q + k] * nb(idx(k));
    nb(idx(j)) = v / d;
  }
  nb += beta;
  return nb.allFinite();
}

// Working weights too far apart for X'WX to have a factor (a zero count offset to +100 weighs
// e^100 beside rows of weight 1): the Fisher step from the rotations of the weighted rows, the
// heaviest first, as for prior weights far apart, under the deviance's step control. Such a row
// comes down one unit of eta a step (its working residual is -1), and rows the first steps leave
// far below their counts ask for steps of e^100: from the first such step on (rows_road) each
// step's first move of eta is capped at kLineStep and a step that lowered the deviance is
// extended, as under the line search. False where the rows fix fewer directions than there are
// coefficients. The scratch of the rotations was sized before the fit began.
template <class XMap>
bool Iteration<XMap>::rows_step(bool in_increments) {
  // normal_equations took eta (or the offsets) from z; spread_solve takes eta itself.
  for (std::size_t i = 0; i < n; ++i) s.z[i] += in_increments ? s.eta[i] : off(i);
  if (!spread_solve()) return false;
  newton_ok = false;
  have_fallback = false;
  rows_road = true;
  return true;
}

// Damping: Newton steps that reverse direction without shrinking by 0.8 three times running
// switch on half steps for the rest of the fit.
template <class XMap>
void Iteration<XMap>::damp() {
  if (cls != Class::NonCanonical || damping) return;
  const Vec& to = target();
  const double n2 = (to - beta).squaredNorm();
  if (n2 > 0.6400000000000001 * last_norm2 && (to - beta).dot(last_step) < 0.0) {
    ++oscillations;
  } else {
    oscillations = 0;
  }
  if (oscillations > 2) damping = true;
  last_step = to - beta;
  last_norm2 = n2;
}

// Update: move beta to the solution (half way under damping) and measure the largest change
// of eta; the old eta is kept in z.
template <class XMap>
void Iteration<XMap>::update() {
  const Vec& to = target();
  beta_prev = beta;
  if (damping) {
    if (newton_ok) cand = beta + (cand - beta) / 2.0;
    beta = beta + (to - beta) / 2.0;
  } else {
    beta = to;
  }
  zv = eta;
  set_eta(eta, beta);
  dstep = (eta - zv).cwiseAbs().maxCoeff();
  if ((newton_line || rows_road) && dstep > kLineStep) {
    // A direction in which only rows far above their responses move (each adding 2 eta,
    // with a curvature of y/mu next to nothing) gets a Newton step that runs every eta
    // past the clamps; the line search starts at kLineStep and extends from there.
    beta = beta_prev + (kLineStep / dstep) * (beta - beta_prev);
    set_eta(eta, beta);
    dstep = kLineStep;
  }
  thr = thr_of();
  ++iterations;
}

#define VELTRA_IRLS_SOLVE(M) \
  template void Iteration<M>::normal_equations(); \
  template void Iteration<M>::refactor_if_ill_conditioned(); \
  template bool Iteration<M>::newton_step(); \
  template bool Iteration<M>::solve(); \
  template bool Iteration<M>::spread_solve(); \
  template bool Iteration<M>::rotated_newton(); \
  template bool Iteration<M>::rows_step(bool); \
  template void Iteration<M>::damp(); \
  template void Iteration<M>::update();
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_SOLVE)
#undef VELTRA_IRLS_SOLVE

}  // namespace veltra::glm::irls
