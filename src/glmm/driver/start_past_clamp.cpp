#include "glmm/driver/start_past_clamp.h"

#include <cmath>

#include "glmm/driver/driver.h"

namespace veltra::glmm::driver {

namespace {

// An offset past which a row's mean sits at the link's end from the default start.
constexpr double kClampOffset = 30.0;
// The furthest offset the search starts once more from. The intercept lowered by more puts
// every other row past the link's clamp at -700 by hundreds: on seeded complementary log-log
// designs the search from +3000 converged once, 2.6 below the best point within the variances'
// limit (in another basin of the intercept), and failed everywhere else; up to +1000 every
// such fit reached the highest point an independent evaluation found from there.
constexpr double kFurthestRetry = 1000.0;

}  // namespace

bool start_past_clamp(const GlmmFit& out, const workspace::GlmmWorkspace& ws,
                      linalg::MatView x, std::span<const double> y,
                      std::span<const double> beta_start, std::size_t n,
                      const standardize::ColumnScaling& scaling, std::vector<double>& shifted) {
  if (out.converged != 0 || std::isfinite(out.objective) || out.precision_limited == 0) return false;
  if (static_cast<spec::FamilyTag>(ws.family) != spec::FamilyTag::Binomial) return false;
  if (!ws.offset || ws.offset->size() < n || !scaling.intercept) return false;
  const std::size_t j = *scaling.intercept;
  if (j >= x.cols || j >= beta_start.size()) return false;
  double largest = kClampOffset;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (x.at(i, j) != 1.0) return false;
    if (ws.has_prior_weights && ws.prior_weights[i] == 0.0) continue;
    if (y[i] == 0.0 && (*ws.offset)[i] > largest) {
      largest = (*ws.offset)[i];
      any = true;
    }
  }
  if (!any || largest > kFurthestRetry) return false;
  shifted.assign(beta_start.begin(), beta_start.end());
  shifted[j] -= largest;
  return std::isfinite(shifted[j]);
}

}  // namespace veltra::glmm::driver
