/*
 * Turns the fitted GLMM into standard errors by evaluating the Laplace deviance around the
 * optimum. A joint Hessian over theta and the fixed effects comes first; when it is not finite or
 * does not factor, the Schur complement of the penalised system takes its place. Both routes go
 * through one evaluation helper that resets the starting mode and overwrites the workspace's PIRLS
 * scratch. The Schur route reads the weights, Z Lambda rows and group factors which that
 * evaluation leaves behind, so the evaluation has to run first.
 */
#include "glmm/se_central_difference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>

#include "fault.h"
#include "linalg/cholesky.h"
#include "ols/stats.h"

namespace veltra::glmm::se {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Inner tolerance of the difference evaluations: far below the second differences' scale.
constexpr double kInnerTolerance = 1e-12;
// Relative step: truncation error ~ 1e-6 relative, inner-solve noise ~ 1e-12 |dev| / 1e-6.
constexpr double kStep = 1e-3;

// Restarts the inner solve from the same mode on each call, so that differences between two points
// do not depend on which point was solved before. Callers judge an evaluation by whether the
// returned value is finite.
double deviance_at(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                   std::span<const double> point, std::span<const double> mode) {
  std::copy(mode.begin(), mode.end(), ws.pirls.u.begin());
  std::uint32_t unconverged = 0;
  deviance::DevianceBuffers buffers{linalg::mut_view_of(ws.schur_rows), &ws.exact_profile};
  if (ws.layout == workspace::kLayoutPacked) buffers.packed = &ws.packed;
  buffers.structured = &ws.structured;
  buffers.pattern = &ws.pattern;
  // The negative binomial takes its shape from its own field; the other families are handed the
  // dispersion.
  const double family_param =
      data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial) ? ws.nb_shape
                                                                                    : ws.dispersion;
  return deviance::laplace_deviance(data, ws.nagq, point, ws.beta, ws.pirls, family_param, 1.0,
                                    kInnerTolerance, buffers, ws.weights_work, 0, true,
                                    unconverged);
}

}  // namespace

// Builds X'WX, then subtracts each group's contribution through its own small factor, so no matrix
// larger than p x p is factored here. Only the lower triangle of s is accumulated; the upper one
// stays zero.
std::optional<Eigen::MatrixXd> rx_schur_llt(workspace::GlmmWorkspace& ws,
                                            const deviance::DevianceData& data,
                                            std::span<const double> point,
                                            std::span<const double> mode) {
  // The structured layout has no Schur form of its own here: its standard errors stay NaN.
  if (ws.layout == workspace::kLayoutStructured) return std::nullopt;
  if (ws.layout != workspace::kLayoutBlocked) throw Fault("rx_schur_llt: blocked layout only");
  // Run for its side effects as much as its value: the weights, zl_rows and blocks read below must
  // belong to this point.
  const double dev = deviance_at(ws, data, point, mode);
  if (!std::isfinite(dev)) return std::nullopt;
  const std::size_t n = data.n_rows;
  const std::size_t p = data.n_fixed;
  const std::size_t q = ws.groupings.q;
  const std::size_t g_count = ws.groupings.n_groups;
  const auto pp = static_cast<Eigen::Index>(p);
  // X'WX and, per group, A_g = Lambda'Z_g'W_g X_g (q x p) with the rows' Lambda'z in zl_rows.
  Eigen::MatrixXd s = Eigen::MatrixXd::Zero(pp, pp);
  // One q x p row-major block per group, stacked. With q = 2 and p = 3, row k = 1 of group g = 2
  // starts at (2 * 2 + 1) * 3 = 15.
  std::vector<double> a(g_count * q * p, 0.0);
  std::vector<double> xrow(p);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = ws.pirls.weights[i];
    for (std::size_t j = 0; j < p; ++j) xrow[j] = data.x.at(i, j);
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t l = 0; l <= j; ++l) {
        s(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l)) += w * xrow[j] * xrow[l];
      }
    }
    const std::size_t g = data.group_of_row[i];
    for (std::size_t k = 0; k < q; ++k) {
      const double wz = w * ws.pirls.zl_rows[i * q + k];
      double* row = a.data() + (g * q + k) * p;
      for (std::size_t j = 0; j < p; ++j) row[j] += wz * xrow[j];
    }
  }
  // C_g = L_g^-1 A_g by forward substitution with the group's factor of I + Lambda'Z'WZ Lambda
  // (row-major lower, as the solve leaves it); S -= C_g'C_g.
  for (std::size_t g = 0; g < g_count; ++g) {
    const double* f = ws.pirls.blocks.data() + g * q * q;
    double* c = a.data() + g * q * p;
    for (std::size_t k = 0; k < q; ++k) {
      // Rows above k already hold their solved values, so the substitution works in place only
      // with k ascending and the division by the pivot last.
      for (std::size_t m = 0; m < k; ++m) {
        for (std::size_t j = 0; j < p; ++j) c[k * p + j] -= f[k * q + m] * c[m * p + j];
      }
      for (std::size_t j = 0; j < p; ++j) c[k * p + j] /= f[k * q + k];
    }
    for (std::size_t k = 0; k < q; ++k) {
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t l = 0; l <= j; ++l) {
          s(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l)) -=
              c[k * p + j] * c[k * p + l];
        }
      }
    }
  }
  std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(s));
  if (!llt) return std::nullopt;
  return llt->factor();
}

// Needs 2k^2 evaluations for the differences plus two at the centre: r = 2 and p = 3 give k = 5
// and 52 inner solves. The theta covariance and pivot fields are written only on the Hessian path
// and root only on the fallback, so callers must look at the result before reading either.
bool joint_hessian_cov_at(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                          std::span<const double> point, std::span<const double> mode,
                          Eigen::MatrixXd& cov, Eigen::MatrixXd& root) {
  const std::size_t r = ws.n_theta;
  const std::size_t p = data.n_fixed;
  const std::size_t k = r + p;
  const auto pp = static_cast<Eigen::Index>(p);
  const auto kk = static_cast<Eigen::Index>(k);
  // A copy, because each evaluation overwrites ws.pirls.u and the start must stay fixed even if
  // the span views that buffer.
  const std::vector<double> centre_mode(mode.begin(), mode.end());
  // Theta fills the first r entries and the fixed effects the next p; the covariance blocks cut
  // out below rely on this order. The point must hold at least k values.
  std::vector<double> c(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(k));
  std::vector<double> h(k);
  // Steps are relative for large coordinates and absolute for small ones: 0.2 gets 0.001, -40 gets
  // 0.04. The floor keeps a coordinate at zero from getting a zero step and a division by zero.
  for (std::size_t j = 0; j < k; ++j) h[j] = kStep * std::max(std::abs(c[j]), 1.0);
  const double f0 = deviance_at(ws, data, c, centre_mode);
  Eigen::MatrixXd hess = Eigen::MatrixXd::Zero(kk, kk);
  bool finite = std::isfinite(f0);
  std::vector<double> y = c;
  // Rebuilds y from the centre each time, so no rounding from earlier steps builds up. Passing j =
  // i with sj = 0 moves a single coordinate. One non-finite value clears the flag, which ends both
  // loops at their next test.
  const auto at = [&](std::size_t i, double si, std::size_t j, double sj) {
    y = c;
    y[i] += si * h[i];
    y[j] += sj * h[j];
    const double v = deviance_at(ws, data, y, centre_mode);
    finite = finite && std::isfinite(v);
    return v;
  };
  for (std::size_t i = 0; i < k && finite; ++i) {
    const double fp = at(i, 1.0, i, 0.0);
    const double fm = at(i, -1.0, i, 0.0);
    hess(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) =
        (fp - 2.0 * f0 + fm) / (h[i] * h[i]);
    for (std::size_t j = 0; j < i && finite; ++j) {
      const double fpp = at(i, 1.0, j, 1.0);
      const double fpm = at(i, 1.0, j, -1.0);
      const double fmp = at(i, -1.0, j, 1.0);
      const double fmm = at(i, -1.0, j, -1.0);
      // Constant, linear and pure square terms cancel, leaving the mixed derivative. For f = xy at
      // the origin the four values sum to 4 h_i h_j, which gives 1.
      const double v = (fpp - fpm - fmp + fmm) / (4.0 * h[i] * h[j]);
      hess(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      hess(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
  }
  // Leave the scratch at the centre's mode for the callers that read it.
  const double back = deviance_at(ws, data, c, centre_mode);
  (void)back;

  std::optional<linalg::SeqLlt> llt;
  // After an early stop the Hessian is only partly filled, so it is factored only when all the
  // evaluations were finite.
  if (finite) llt = linalg::SeqLlt::make(linalg::view_of(hess));
  if (llt) {
    const auto [col, ratio] = ols::min_pivot_ratio(linalg::view_of(llt->factor()), k);
    // Two triangular solves on the identity give L^-1 and then L^-T L^-1, the inverse of the
    // Hessian.
    Eigen::MatrixXd inv = Eigen::MatrixXd::Identity(kk, kk);
    llt->factor().triangularView<Eigen::Lower>().solveInPlace(inv);
    llt->factor().transpose().triangularView<Eigen::Upper>().solveInPlace(inv);
    // The deviance is twice the negative log-likelihood, so its Hessian is twice the information.
    // A single parameter with curvature 8 has variance 2 / 8 = 0.25.
    inv *= 2.0;
    ws.estimates.theta_covariance = inv.topLeftCorner(static_cast<Eigen::Index>(r),
                                                      static_cast<Eigen::Index>(r));
    ws.estimates.pivot_ratio = ratio;
    ws.estimates.pivot_column = col;
    // Taken from the joint inverse, so the fixed effects' variances include the uncertainty in
    // theta, which the fallback below leaves out.
    cov = inv.bottomRightCorner(pp, pp);
    return false;
  }
  // Fallback: the rx covariance and its factor.
  std::optional<Eigen::MatrixXd> rx = rx_schur_llt(ws, data, c, centre_mode);
  if (!rx) {
    cov = Eigen::MatrixXd::Constant(pp, pp, kNaN);
    root = Eigen::MatrixXd::Constant(pp, pp, kNaN);
    return true;
  }
  Eigen::MatrixXd linv = Eigen::MatrixXd::Identity(pp, pp);
  rx->triangularView<Eigen::Lower>().solveInPlace(linv);
  // With the rx matrix equal to L L', its inverse is L^-T L^-1.
  cov = linv.transpose() * linv;
  std::optional<linalg::SeqLlt> root_llt = linalg::SeqLlt::make(linalg::view_of(cov));
  // This is the lower factor of the covariance, not of the rx matrix. L^-T would also reproduce
  // cov but is upper triangular, hence the second factorisation. If that fails, cov stays valid
  // and only root becomes NaN.
  root = root_llt ? root_llt->factor() : Eigen::MatrixXd::Constant(pp, pp, kNaN);
  return true;
}

}  // namespace veltra::glmm::se
