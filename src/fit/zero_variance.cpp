/*
 * Gets the deviance, residual variance and triangular factor of the zero-variance point from one
 * triangle of the weighted rows [X y]. The pivots of X supply the log determinant, and the last
 * pivot, that of y, supplies the residual sum of squares.
 */
#include "fit/zero_variance.h"

#include <cmath>
#include <vector>

#include "ols/spread_rows.h"

namespace veltra::fit::zero_variance {

std::optional<LeastSquaresPoint> least_squares_point(linalg::MatView design,
                                                     std::span<const double> y,
                                                     std::span<const double> weights,
                                                     std::size_t n, std::size_t p, bool reml) {
  // Also protects the unsigned n - p below, which would wrap for n < p and be 0 for n = p.
  if (p == 0 || n <= p) return std::nullopt;
  const std::size_t q = p + 1;
  ols::SpreadScratch scratch;
  scratch.size_for(n, p);
  std::vector<double> tri(q * q, 0.0);
  ols::spread_triangle(tri, scratch, design, y.first(n), weights.first(n), true);
  LeastSquaresPoint out;
  out.factor = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(q));
  double half_logdet = 0.0;
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t j = i; j < q; ++j) {
      // Row i of the row-major upper triangle becomes column i of the lower factor.
      out.factor(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = tri[i * q + j];
    }
    // Signs of the rotations' diagonal are the rows', not the fit's: the factor's columns turn
    // with them so that its diagonal is positive, as a Cholesky factor's.
    if (tri[i * q + i] < 0.0) out.factor.col(static_cast<Eigen::Index>(i)) *= -1.0;
    const double d = out.factor(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    // The negated comparison rejects NaN as well as zero, so an exact fit, whose last pivot is 0,
    // ends here.
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
    if (i < p) half_logdet += std::log(d);
  }
  const double divisor = static_cast<double>(reml ? n - p : n);
  const double root = out.factor(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  out.sigma2 = root * root / divisor;
  // Squaring can still underflow or overflow a valid pivot: 1e-200 squared is 0.
  if (!(out.sigma2 > 0.0) || !std::isfinite(out.sigma2)) return std::nullopt;
  // With REML, n = 10, p = 2 and root = 4, the variance is 16 / 8 = 2 and this term is 8 log 2.
  out.deviance = (reml ? 2.0 * half_logdet : 0.0) + divisor * std::log(out.sigma2);
  return out;
}

}  // namespace veltra::fit::zero_variance
