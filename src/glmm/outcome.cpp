/*
 * Builds the NaN-filled estimates of a fit and puts them, with the summary record, into the failed
 * state; NaN marks a value that was not computed, so zero stays a genuine result.
 */
#include "glmm/outcome.h"

#include "fault.h"

namespace veltra::glmm {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

GlmmEstimates GlmmEstimates::for_shape(std::size_t n, std::size_t p, std::size_t n_theta) {
  const auto pp = static_cast<Eigen::Index>(p);
  const auto rr = static_cast<Eigen::Index>(n_theta);
  GlmmEstimates e;
  e.beta_estimate.assign(p, kNaN);
  e.coef_variance.assign(p, kNaN);
  e.coef_wald.assign(p, kNaN);
  e.coef_covariance = Eigen::MatrixXd::Constant(pp, pp, kNaN);
  e.theta_covariance = Eigen::MatrixXd::Constant(rr, rr, kNaN);
  e.wald_factor = Eigen::MatrixXd::Constant(pp, pp, kNaN);
  e.covariance_root = Eigen::MatrixXd::Constant(pp, pp, kNaN);
  e.fitted.assign(n, kNaN);
  return e;
}

void nan_fit(GlmmFit& out, GlmmEstimates& est, std::span<const std::uint32_t> reported,
             std::uint64_t evaluations, std::uint8_t exact_profile_fallback,
             std::uint8_t gradient_search_fallback) {
  // p comes from the length of beta_estimate, so with no fixed effects the covariance is neither
  // checked nor written.
  const std::size_t p = est.beta_estimate.size();
  if (p != 0) {
    std::fill(est.beta_estimate.begin(), est.beta_estimate.end(), kNaN);
    if (static_cast<std::size_t>(est.coef_covariance.rows()) < p ||
        static_cast<std::size_t>(est.coef_covariance.cols()) < p) {
      throw Fault("nan_fit: coefficient covariance smaller than p x p");
    }
    // Only the leading p x p corner is cleared, so a larger matrix keeps its other entries.
    est.coef_covariance.topLeftCorner(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p))
        .setConstant(kNaN);
  }
  est.pivot_ratio = kNaN;
  for (std::uint32_t i : reported) {
    // An index must fit both vectors, since both are written; with p = 3 sizes, index 3 throws.
    if (i >= est.coef_variance.size() || i >= est.coef_wald.size()) {
      throw Fault("nan_fit: reported coefficient beyond the per-coefficient vectors");
    }
    est.coef_variance[i] = kNaN;
    est.coef_wald[i] = kNaN;
  }
  // Resetting the whole record also clears rising_grouping, rows_at_clamp and dispersion_at_bound,
  // so a caller reporting those must set them after this call.
  out = GlmmFit{};
  out.evaluations = evaluations;
  out.exact_profile_fallback = exact_profile_fallback;
  out.gradient_search_fallback = gradient_search_fallback;
}

}  // namespace veltra::glmm
