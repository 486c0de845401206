/*
 * Takes one Newton step on the deviance from finite differences around theta, and keeps the
 * inverse Hessian, widths and truncation estimates for open_width. Every early return leaves theta
 * unchanged and moved unset by this code; theta is written only once all tests have passed.
 */
#include "lmm/newton_finish.h"

#include <algorithm>
#include <cmath>

#include "linalg/cholesky.h"

namespace veltra::lmm {

// Bounds the error of step component i when each deviance value is off by at most e. The two
// gradient differences then err by e/h and e/(2h), and (4*e/h + e/(2h))/3 = 1.5*e/h. It needs
// inverse filled, as it is when moved is true.
double NewtonFinish::open_width(std::size_t i, double e) const {
  const std::size_t k = width.size();
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    sum += std::fabs(inverse[i * k + j]) * (1.5 * e / width[j] + truncation[j]);
  }
  return sum;
}

NewtonFinish newton_finish(LmmKernel& kernel, std::span<double> theta, double d0,
                           std::span<const double> lower, std::span<const double> upper) {
  NewtonFinish out;
  const std::size_t k = theta.size();
  double largest = 0.0;
  for (double t : theta) largest = std::max(largest, std::fabs(t));
  const double unit = std::max(largest, 1.0);
  out.width.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    // The floor keeps h above zero for a component at 0, since h is a divisor below.
    const double h = kFinishWidth * std::max(std::fabs(theta[i]), 0x1p-7 * unit);
    // Probes reach 2h to each side, so a theta too near a bound gets no step.
    if (!(theta[i] - 2.0 * h >= lower[i] && theta[i] + 2.0 * h <= upper[i])) return out;
    out.width[i] = h;
  }
  std::vector<double> x(theta.begin(), theta.end());
  const auto at = [&](std::size_t i, double si, std::size_t j, double sj) {
    std::copy(theta.begin(), theta.end(), x.begin());
    x[i] += si * out.width[i];
    if (sj != 0.0) x[j] += sj * out.width[j];
    return kernel.deviance(x);
  };
  // Gradient (Richardson over h and 2h), the Hessian's diagonal, and the values at +h kept
  // for the mixed differences.
  std::vector<double> grad(k), plus(k), hess(k * k);
  out.truncation.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double h = out.width[i];
    const double up = at(i, 1.0, i, 0.0);
    const double down = at(i, -1.0, i, 0.0);
    const double up2 = at(i, 2.0, i, 0.0);
    const double down2 = at(i, -2.0, i, 0.0);
    if (!(std::isfinite(up) && std::isfinite(down) && std::isfinite(up2) && std::isfinite(down2)))
      return out;
    const double g1 = (up - down) / (2.0 * h);
    const double g2 = (up2 - down2) / (4.0 * h);
    // This cancels the h^2 error. For x^3 at 1 with h = 0.1, g1 = 3.01 and g2 = 3.04 give (12.04 -
    // 3.04)/3 = 3.
    grad[i] = (4.0 * g1 - g2) / 3.0;
    out.truncation[i] = 0x1p-6 * std::fabs(grad[i] - g1);
    plus[i] = up;
    // d0 must be the deviance at the incoming theta, or the curvature is wrong.
    hess[i * k + i] = (up - 2.0 * d0 + down) / (h * h);
  }
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double both = at(i, 1.0, j, 1.0);
      if (!std::isfinite(both)) return out;
      const double v = (both - plus[i] - plus[j] + d0) / (out.width[i] * out.width[j]);
      hess[i * k + j] = v;
      hess[j * k + i] = v;
    }
  }
  // H^-1 from its Cholesky factor, column by column; not positive definite: no step.
  std::vector<double> factor(k * k);
  if (!linalg::chol_lower(std::span<const double>(hess), k, std::span<double>(factor))) return out;
  out.inverse.assign(k * k, 0.0);
  std::vector<double> col(k);
  for (std::size_t c = 0; c < k; ++c) {
    // The factor is column-major: factor[j * k + i] is L(i, j). This loop solves with L, the next
    // with L'.
    for (std::size_t i = 0; i < k; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t j = 0; j < i; ++j) v -= factor[j * k + i] * col[j];
      col[i] = v / factor[i * k + i];
    }
    for (std::size_t i = k; i-- > 0;) {
      double v = col[i];
      for (std::size_t j = i + 1; j < k; ++j) v -= factor[i * k + j] * col[j];
      col[i] = v / factor[i * k + i];
    }
    for (std::size_t i = 0; i < k; ++i) out.inverse[i * k + c] = col[i];
  }
  std::vector<double> step(k);
  for (std::size_t i = 0; i < k; ++i) {
    double v = 0.0;
    for (std::size_t j = 0; j < k; ++j) v -= out.inverse[i * k + j] * grad[j];
    // A step beyond the probed width in one component, or a NaN, rejects the whole step.
    if (!(std::fabs(v) <= out.width[i])) return out;
    step[i] = v;
  }
  for (std::size_t i = 0; i < k; ++i) theta[i] += step[i];
  out.moved = true;
  return out;
}

}  // namespace veltra::lmm
