// The gradient of the gradient search for quadrature fits: the analytic gradient of the adaptive
// Gauss-Hermite deviance (agq_gradient::assemble) at the point of the last value evaluation,
// whose inner solve left the modes and the fixed part of the linear predictor in the workspace's
// PIRLS scratch. Only fits that agq_gradient::covers reach it (one random intercept, Poisson or
// binomial logit or probit), so there is no dispersion coordinate and no Gamma weight scaling.
#include <algorithm>
#include <cmath>

#include "glmm/grad_search.h"

namespace veltra::glmm {

bool GradSearch::quadrature_gradient(std::span<double> g) {
  const std::size_t k = n_theta_ + p_;
  std::span<double> out = g.first(k);
  // point_ holds theta and the fixed effects in design coordinates, as the evaluation saw them.
  const bool ok = agq_gradient::assemble(
      ws_.family, ws_.link, ws_.groupings.n_groups, ws_.pirls,
      data_.prior_weights.first(data_.n_rows), data_.x, data_.response.first(data_.n_rows),
      agq_->index, point_, agq_->scratch, out);
  if (!ok) return false;
  if (!std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); })) return false;
  to_search_coordinates(g);
  return true;
}

}  // namespace veltra::glmm
