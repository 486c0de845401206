#include "lmm/deviance_noise.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lmm/satterthwaite.h"

namespace veltra::lmm {

DevianceNoise deviance_noise(LmmKernel& kernel, std::span<const double> theta, double d0,
                             std::span<const double> reach, std::vector<double>& work) {
  DevianceNoise out;
  const std::size_t k = theta.size();
  out.curvature.assign(k, 0.0);
  out.size.assign(k, 1.0);
  work.assign(theta.begin(), theta.end());
  double largest = 0.0;
  for (double t : theta) largest = std::max(largest, std::fabs(t));
  out.finite = std::isfinite(d0);
  // Rounding: four points a few ulps of theta's 2^36th part away.
  // An entry at 0 moves by as much of the largest (the criterion is even in it there, so flat).
  const double unit = std::max(largest, 1.0);
  for (int s = 1; s <= 4 && out.finite; ++s) {
    const double rel = std::ldexp(static_cast<double>(s), -36) * (s % 2 == 0 ? -1.0 : 1.0);
    for (std::size_t i = 0; i < k; ++i) {
      work[i] = theta[i] == 0.0 ? std::fabs(rel) * unit : theta[i] * (1.0 + rel);
    }
    const double d = kernel.deviance(work);
    out.finite = std::isfinite(d);
    out.noise = std::max(out.noise, std::fabs(d - d0));
  }
  // Curvature per nonzero entry, and what the noise leaves of it.
  for (std::size_t i = 0; i < k && out.finite; ++i) {
    const double size = std::max(std::fabs(theta[i]), 0x1p-7 * unit);
    const double h = 0x1p-5 * size;
    std::copy(theta.begin(), theta.end(), work.begin());
    work[i] = theta[i] + h;
    const double up = kernel.deviance(work);
    // At 0 the criterion is even in the entry: the other side mirrors this one.
    work[i] = theta[i] - h;
    const double down = theta[i] == 0.0 ? up : kernel.deviance(work);
    out.finite = std::isfinite(up) && std::isfinite(down);
    const double curvature = (up - 2.0 * d0 + down) / (h * h);
    // At an optimum, also on the boundary (where the criterion is even), the curvature is
    // positive: one the rounding leaves flat or negative resolves nothing.
    out.curvature[i] = curvature > 0.0 ? curvature : 0.0;
    out.size[i] = size;
    if (!(curvature > 0.0)) continue;
    const double step = satterthwaite::stencil_step(theta[i], i < reach.size() ? reach[i] : 0.0,
                                                    satterthwaite::kDevianceStep, 1.0);
    out.stencil_open = std::max(out.stencil_open, out.noise / (step * step * curvature));
  }
  // Entries at 0 (a variance on its bound): the deviance where they are as large as the
  // largest entry, or 1, must rise above its rounding there, or the search could not have told
  // the bound from the interior.
  const bool any_zero = std::any_of(theta.begin(), theta.end(), [](double t) { return t == 0.0; });
  if (any_zero && out.finite) {
    for (std::size_t i = 0; i < k; ++i) work[i] = theta[i] == 0.0 ? unit : theta[i];
    const double far = kernel.deviance(work);
    double far_noise = 0.0;
    std::vector<double> base(work.begin(), work.end());
    for (int s = 1; s <= 4 && std::isfinite(far); ++s) {
      const double rel = std::ldexp(static_cast<double>(s), -36) * (s % 2 == 0 ? -1.0 : 1.0);
      for (std::size_t i = 0; i < k; ++i) work[i] = base[i] * (1.0 + rel);
      const double d = kernel.deviance(work);
      far_noise = std::isfinite(d) ? std::max(far_noise, std::fabs(d - far))
                                   : std::numeric_limits<double>::infinity();
    }
    const double rise = far - d0;
    out.bound_open = rise > 0.0 && std::isfinite(far) ? far_noise / rise
                                                      : std::numeric_limits<double>::infinity();
  }
  // Leave the kernel as the evaluation at theta left it.
  kernel.deviance(theta);
  return out;
}

}  // namespace veltra::lmm
