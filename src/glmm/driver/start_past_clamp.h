#pragma once

#include <span>
#include <vector>

#include "glmm/fit_glmm.h"

namespace veltra::glmm::driver {

// A failed binomial fit whose reason is precision and whose response-0 rows include one with an
// offset that puts its mean at 1 from the default start's linear predictor (eta past
// kClampOffset, and not past kFurthestRetry): the fixed effects to start once more from, the
// intercept lowered by that offset (false where there is none, or no intercept column of ones).
bool start_past_clamp(const GlmmFit& out, const workspace::GlmmWorkspace& ws,
                      linalg::MatView x, std::span<const double> y,
                      std::span<const double> beta_start, std::size_t n,
                      const standardize::ColumnScaling& scaling, std::vector<double>& shifted);

}  // namespace veltra::glmm::driver
